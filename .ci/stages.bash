# The stages of a CI run, timed: `stage NAME COMMAND [ARG...]` runs the command and then prints
# "ci: NAME: <wall time>" (with its exit status when it failed, which it returns); when the
# shell exits, for whatever reason, "ci: total: <wall time>" follows, with the stages again.
ci_started=$SECONDS
ci_times=()

ci_duration() {
  local seconds=$1
  printf '%dm %02ds' $((seconds / 60)) $((seconds % 60))
}

stage() {
  local name=$1 began=$SECONDS status=0
  shift
  echo "ci: $name: starting"
  "$@" || status=$?
  local line
  line="ci: $name: $(ci_duration $((SECONDS - began)))"
  [ "$status" -eq 0 ] || line+=" (failed with status $status)"
  ci_times+=("$line")
  echo "$line"
  return "$status"
}

ci_summary() {
  local line
  echo "ci: the stages' wall times"
  for line in "${ci_times[@]}"; do echo "  $line"; done
  echo "ci: total: $(ci_duration $((SECONDS - ci_started)))"
}
trap ci_summary EXIT
