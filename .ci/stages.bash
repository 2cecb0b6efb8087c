# The stages of a CI run, timed: `stage NAME COMMAND [ARG...]` runs the command and then prints
# "ci: NAME: <wall time>" (with its exit status when it failed, which it returns); when the
# shell exits, for whatever reason, "ci: total: <wall time>" follows, with the stages again.
# `beside NAME COMMAND [ARG...]` starts a command at the lowest priority, to run beside the
# stages that follow on the processor time they leave; `awaited NAME` waits for it, prints its
# output and its times, and returns its status. One still running when the shell exits is
# stopped.
ci_started=$SECONDS
ci_times=()
declare -A ci_beside_pid ci_beside_log ci_beside_began

ci_duration() {
  local seconds=$1
  printf '%dm %02ds' $((seconds / 60)) $((seconds % 60))
}

# Records and prints one stage's line.
ci_record() {
  ci_times+=("$1")
  echo "$1"
}

stage() {
  local name=$1 began=$SECONDS status=0
  shift
  echo "ci: $name: starting"
  "$@" || status=$?
  local line
  line="ci: $name: $(ci_duration $((SECONDS - began)))"
  [ "$status" -eq 0 ] || line+=" (failed with status $status)"
  ci_record "$line"
  return "$status"
}

# SCHED_IDLE: the command gets a processor only when nothing else wants it, so the stages in
# front keep their timings; nice 19 where the scheduler does not offer it. Where the kernel
# shares the processors between sessions first (autogroup), the session of its own that it runs
# in would have an equal share with the stages' whatever its priority within: that session is
# given the lowest weight as well.
ci_lowest_priority() {
  if [ -w /proc/self/autogroup ]; then echo 19 2>/dev/null > /proc/self/autogroup || true; fi
  if chrt --idle 0 true 2>/dev/null; then
    chrt --idle 0 "$@"
  else
    nice -n 19 "$@"
  fi
}

beside() {
  local name=$1
  shift
  ci_beside_log[$name]=$(mktemp "${TMPDIR:-/tmp}/vemri-ci.XXXXXX")
  ci_beside_began[$name]=$SECONDS
  echo "ci: $name: starting, beside the stages that follow, at the lowest priority"
  # A session of its own, so that stopping it stops everything it started; it writes down how
  # long it ran, which may be less than the time until it is awaited.
  local took="${ci_beside_log[$name]}.took"
  (
    # The shell's summary at its exit is not this copy's to print, should it be stopped early.
    trap - EXIT
    exec setsid bash -c "$(declare -f ci_lowest_priority)
      ci_lowest_priority \"\$@\"; status=\$?; echo \$SECONDS > $(printf %q "$took"); exit \$status" \
      ci "$@" < /dev/null > "${ci_beside_log[$name]}" 2>&1
  ) &
  ci_beside_pid[$name]=$!
}

awaited() {
  local name=$1 waited=$SECONDS status=0
  local began=${ci_beside_began[$name]}
  echo "ci: $name: waiting for it"
  wait "${ci_beside_pid[$name]}" || status=$?
  unset "ci_beside_pid[$name]"
  cat "${ci_beside_log[$name]}"
  local took
  took=$(cat "${ci_beside_log[$name]}.took" 2>/dev/null || echo $((SECONDS - began)))
  rm -f "${ci_beside_log[$name]}" "${ci_beside_log[$name]}.took"
  local line
  line="ci: $name: $(ci_duration "$took") beside the stages before,"
  line+=" $(ci_duration $((SECONDS - waited))) of them waited for"
  [ "$status" -eq 0 ] || line+=" (failed with status $status)"
  ci_record "$line"
  return "$status"
}

ci_summary() {
  local name line
  for name in "${!ci_beside_pid[@]}"; do
    echo "ci: $name: stopped, unfinished"
    # Its group, or the process alone when it has not made its session yet.
    kill -TERM -- "-${ci_beside_pid[$name]}" 2>/dev/null ||
      kill -TERM "${ci_beside_pid[$name]}" 2>/dev/null || true
    rm -f "${ci_beside_log[$name]}" "${ci_beside_log[$name]}.took"
  done
  echo "ci: the stages' wall times"
  for line in "${ci_times[@]}"; do echo "  $line"; done
  echo "ci: total: $(ci_duration $((SECONDS - ci_started)))"
}
trap ci_summary EXIT
