#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "pair_command.hpp"
#include "phone.hpp"
#include "test_support/temp_dir.hpp"

// What the scenarios in the Bluetooth LE guest share: the guest's radio, its time limits, and
// one workstation paired once, by the real `vemrid pair`, with the phone served on its own
// controller; a third controller serves "other", a stranger, an impostor or another user's
// phone, as a scenario makes it.
namespace bluez_guest {

// Time limits, from what each waits for rather than from how fast the machine is: the daemon's
// own searches and back-off, the phone client's time limit for a signature, `vemrid pair`'s own
// limits, and for a program that a scenario starts, the program itself. The environment may set
// the first three (in seconds).
struct Limits {
  // Until the daemon is linked to the phone: two of its searches, each ending with a
  // handshake, and the back-off between them (the first search may miss the phone).
  std::chrono::seconds link;
  // Until a failure that must show at once (the link going) reaches the user: a quarter of the
  // phone client's own time limit for a signature, which would end the request otherwise.
  std::chrono::seconds prompt;
  // A whole `vemrid pair` run: its discovery window and its longest wait for a frame.
  std::chrono::seconds pairing;
  // Until a program that a scenario starts (the phone simulator, sshd, a scanner, the radio
  // script) is ready or done: as long as it runs, within the guest's whole run (its limit,
  // VEMRI_BLUEZ_VM_SECONDS, comes from tests/bluez/run-vm). Under emulation, an RSA key of 4096
  // bits alone may take minutes.
  std::chrono::seconds startup;
};
const Limits& limits();
// How long a daemon whose searches all fail takes until its back-off reaches `pause`: a search
// window for each search, the back-offs between them, and two searches to spare.
std::chrono::seconds back_off_reaches(std::chrono::seconds pause);

// tests/bluez/radio with these arguments ("restart-bluetoothd", "power hci1 off"); true on
// success.
bool radio(const std::string& arguments);
// The object path of the controller's adapter now; empty when it is not there.
std::string adapter_path(const char* controller);

// Prints how long the daemon took to serve the phone's keys, and records it in the test's
// properties (time_to_keys_s).
void report_time_to_keys(std::string_view what, std::chrono::steady_clock::duration took);

// A bluetoothd that ended during a scenario (a crash of its own: its status is in
// bluetoothd.log) fails that scenario, and is started again so that the scenarios after it do
// not fail for it.
void bluetoothd_lived_through_the_scenario();

// Stops the daemon as systemd would (SIGTERM), so that it lets its phone link go; a daemon
// killed outright leaves the link up, and the next one finds the phone connected.
void stop(std::optional<e2e::Daemon>& daemon);

// The controllers by address: their indexes change when they are plugged in again.
inline constexpr const char* kWorkstationRadio = "00:AA:01:00:00:00";
inline constexpr const char* kPhoneRadio = "00:AA:01:01:00:01";
inline constexpr const char* kOtherRadio = "00:AA:01:02:00:02";
// The text that names a controller's device in object paths below any adapter.
inline constexpr std::string_view kPhoneDevice = "dev_00_AA_01_01_00_01";
inline constexpr std::string_view kOtherDevice = "dev_00_AA_01_02_00_02";
// What bluetoothd keeps of the phone for the workstation's controller.
inline constexpr const char* kStorage = "/var/lib/bluetooth/00:AA:01:00:00:00/00:AA:01:01:00:01";

// As if the user's daemon had last linked to the device through the workstation's adapter:
// the phones' own controllers are adapters of the same bluetoothd, and a daemon that used one
// of them as the workstation's would meet what no real room has (one controller in two roles),
// and scenarios about the workstation's adapter would be about another one.
void linked_last_through_the_workstation(const e2e::Workstation& user, std::string_view device);

// The phone app behind the real bluetoothd, and a workstation it is paired with.
class PairedGuest {
 public:
  // The shared pairing, made on first use; none (with the failure recorded) when the pairing
  // did not complete.
  static PairedGuest* get();

  const e2e::Workstation& workstation() const { return workstation_; }
  e2e::Simulator& phone() { return *phone_; }
  // What `vemrid pair` printed, and the code the phone showed.
  const std::string& pair_output() const { return pair_output_; }
  const std::string& phone_code() const { return phone_code_; }

  // Runs `vemrid pair` again with the phone in pairing mode and these settings as well (JSON);
  // true when the codes matched and the pairing was stored on both sides.
  bool pair_again(const std::string& settings);

  // Starts vemrid on the paired state, the phone last linked through the workstation's
  // adapter, and waits until it is linked to the phone.
  std::optional<e2e::Daemon> start_daemon();
  // The environment vemrid runs with in the guest: the whole log at DEBUG.
  static e2e::Env daemon_env();
  // Whether the daemon's link is up, as `vemri-cli` would see it.
  bool linked() const;
  // The agent's listing and the phone's keys, as "type base64" lines.
  std::string listed() const;
  std::string phone_keys() const;
  bool serves_phone_keys() const { return listed() == phone_keys(); }

 private:
  PairedGuest() = default;
  void start_phone();
  bool pair();

  e2e::Workstation workstation_;
  test_support::TempDir tmpdir_{"vemri-bluez-tmp"};
  std::optional<e2e::Simulator> phone_;
  std::string pair_output_;
  std::string phone_code_;
};

}  // namespace bluez_guest
