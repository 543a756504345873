# Sourced by the scripts: runs one named step of a script and, when it fails, says on the terminal which step it
# was and why, before the script stops with the step's exit status.
# Usage: step "what the step does" COMMAND [ARGUMENT...]
step() {
  local what=$1; shift
  local status=0
  "$@" || status=$?
  if (( status != 0 )); then
    echo "$(basename "$0"): failed while ${what} (exit status ${status}); the messages above say why." >&2
    exit "$status"
  fi
}
