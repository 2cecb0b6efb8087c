# The phone simulator on a private D-Bus daemon, standing in for BlueZ and the phone app; sourced
# by bash scripts that run vemrid against it.
#   simulated_phone_start DIR [simulator options...]  starts both, their files in DIR, exports
#                                                     DBUS_SYSTEM_BUS_ADDRESS; DIR/phone.txt
#                                                     holds the simulator's info (flat keys)
#   simulated_phone_get KEY                           one value of the simulator's info now
#   simulated_phone_stop                              ends both (also when they never started)
#   wait_for SECONDS COMMAND...                       polls COMMAND until it succeeds; false
#                                                     once SECONDS passed

vemri_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
simulated_phone_bus_pid=
simulated_phone_pid=

wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# A D-Bus address value: bytes other than these few are written as %XX.
simulated_phone_address_value() {
  local LC_ALL=C text=$1 escaped='' c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [-0-9A-Za-z_/.]) escaped+=$c ;;
      *) printf -v c '%%%02X' "'$c"; escaped+=$c ;;
    esac
  done
  printf '%s' "$escaped"
}

simulated_phone_started() {
  grep -qx READY "$1/phone.out" 2>/dev/null || ! kill -0 "$simulated_phone_pid" 2>/dev/null
}

simulated_phone_start() {
  local dir=$1
  shift
  # The bus's socket lives in DIR, so that it goes with it.
  /usr/bin/dbus-daemon --config-file="$vemri_source_dir/tests/fixtures/dbus/system-bus.conf" \
    --address="unix:dir=$(simulated_phone_address_value "$dir")" --nofork --print-address=1 \
    >"$dir/bus.address" 2>"$dir/bus.err" &
  simulated_phone_bus_pid=$!
  if ! wait_for 20 test -s "$dir/bus.address"; then
    echo "the private bus did not start:" >&2
    cat "$dir/bus.err" >&2
    return 1
  fi
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$dir/bus.address")
  export DBUS_SYSTEM_BUS_ADDRESS
  /usr/bin/python3 "$vemri_source_dir/tests/fixtures/phone_simulator/phone_sim.py" \
    --info-flat "$dir/phone.txt" "$@" >"$dir/phone.out" 2>"$dir/phone.err" &
  simulated_phone_pid=$!
  if ! wait_for 60 simulated_phone_started "$dir" || ! grep -qx READY "$dir/phone.out"; then
    echo "the phone simulator did not start:" >&2
    cat "$dir/phone.err" >&2
    return 1
  fi
}

simulated_phone_get() {
  local reply
  reply=$(/usr/bin/dbus-send --system --print-reply=literal --dest=org.vemri.PhoneSimulator \
    /org/vemri/PhoneSimulator org.vemri.PhoneSimulator.Get "string:$1") || return 1
  # The literal reply is the string, indented.
  printf '%s\n' "${reply#"${reply%%[![:space:]]*}"}"
}

simulated_phone_stop() {
  local pid
  for pid in "$simulated_phone_pid" "$simulated_phone_bus_pid"; do
    [ -n "$pid" ] || continue
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  simulated_phone_pid=
  simulated_phone_bus_pid=
}
