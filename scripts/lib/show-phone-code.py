"""Copies `vemrid pair`'s output (standard input) to standard output as it comes and, just
before the question whether the codes match, shows the code on the simulated phone's screen.
The phone simulator's control interface is on the bus that DBUS_SYSTEM_BUS_ADDRESS names."""

import os
import signal

import dbus

QUESTION = b"Do the codes match? [y/N] "


def phone_code():
    try:
        bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
        simulator = bus.get_object("org.vemri.PhoneSimulator", "/org/vemri/PhoneSimulator")
        code = simulator.Get("phone1.pairing_code", dbus_interface="org.vemri.PhoneSimulator")
    except (KeyError, dbus.DBusException) as e:
        return "(unknown: %s)" % e
    return str(code) or "(none)"


def write(data):
    while data:
        data = data[os.write(1, data):]


def held_back(data):
    """How many bytes at the end of data could begin the question: they wait for the rest."""
    for length in range(min(len(data), len(QUESTION) - 1), 0, -1):
        if QUESTION.startswith(data[-length:]):
            return length
    return 0


def main():
    # Ctrl-C ends vemrid pair; what it wrote until then is still copied, to the end.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    pending = b""
    shown = False
    while chunk := os.read(0, 65536):
        data = pending + chunk
        at = -1 if shown else data.find(QUESTION)
        if at >= 0:
            shown = True
            write(data[:at])
            write(("The simulated phone shows:  %s\n\n" % phone_code()).encode())
            data = data[at:]
        keep = 0 if shown else held_back(data)
        write(data[: len(data) - keep])
        pending = data[len(data) - keep :]
    write(pending)


if __name__ == "__main__":
    main()
