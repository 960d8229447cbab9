# shellcheck shell=bash
# Shared body of the fake system programs in tests/fakes/bin. Each fake
# sources this file and calls `fake_main <its name> "$@"`.
#
# Convention (tests/fakes/README.md has the full text):
#   $FAKE_STATE              directory of the fake's state; unset -> exit 0 silently
#   <prog>.calls             one line appended per call: the arguments joined by single spaces
#   <prog>.stdout            printed on standard output when present
#   <prog>.stderr            printed on standard error when present
#   <prog>.exit              exit code (default 0)
#   <prog>.exits             exit codes per call, one per line: call N uses line N;
#                            past the last line <prog>.exit applies
#   <prog>.sleep             seconds (fractions allowed) to sleep before answering
#   <prog>.<arg1>.<kind>     same as above for calls whose first argument is <arg1>;
#                            wins over <prog>.<kind> (e.g. systemctl.restart.exit)
#   show/<unit>              systemctl only: the block `systemctl show` prints for <unit>
#                            when no systemctl[.show].stdout exists; units without a file
#                            get the block of a unit systemd does not know

fake_pick() {
  # Sets fake_file to the answer file of the given kind, the per-subcommand
  # one first, or to empty. Builtins only: fakes run often and must be cheap.
  local kind="$1"
  fake_file=
  if [ -n "$fake_sub" ] && [ -e "$FAKE_STATE/$fake_prog.$fake_sub.$kind" ]; then
    fake_file="$FAKE_STATE/$fake_prog.$fake_sub.$kind"
  elif [ -e "$FAKE_STATE/$fake_prog.$kind" ]; then
    fake_file="$FAKE_STATE/$fake_prog.$kind"
  fi
}

fake_show_blocks() {
  # Real systemctl prints one block per unit, in the order asked, with an
  # empty line between blocks, and a block even for units it does not know.
  local first=1 arg line
  shift
  for arg in "$@"; do
    case "$arg" in -*) continue ;; esac
    [ "$first" = 1 ] || printf '\n'
    first=0
    if [ -e "$FAKE_STATE/show/$arg" ]; then
      # read, not cat: a batched call over hundreds of units stays one process
      while IFS= read -r line || [ -n "$line" ]; do
        printf '%s\n' "$line"
      done <"$FAKE_STATE/show/$arg"
    else
      printf 'ActiveState=inactive\nSubState=dead\nUnitFileState=\nActiveEnterTimestamp=\n'
    fi
  done
}

fake_main() {
  fake_prog="$1"
  shift
  [ -n "${FAKE_STATE:-}" ] || exit 0
  fake_sub="${1:-}"
  local IFS=' '
  printf '%s\n' "$*" >>"$FAKE_STATE/$fake_prog.calls"

  local code=0 seconds calls codes
  fake_pick sleep
  if [ -n "$fake_file" ]; then
    read -r seconds <"$fake_file"
    sleep "$seconds"
  fi

  fake_pick stdout
  if [ -n "$fake_file" ]; then
    cat "$fake_file"
  elif [ "$fake_prog" = systemctl ] && [ "$fake_sub" = show ]; then
    fake_show_blocks "$@"
  fi
  fake_pick stderr
  [ -z "$fake_file" ] || cat "$fake_file" >&2

  fake_pick exit
  [ -z "$fake_file" ] || read -r code <"$fake_file"
  fake_pick exits
  if [ -n "$fake_file" ]; then
    mapfile -t calls <"$FAKE_STATE/$fake_prog.calls"
    mapfile -t codes <"$fake_file"
    if [ "${#calls[@]}" -le "${#codes[@]}" ]; then
      code="${codes[${#calls[@]} - 1]}"
    fi
  fi
  exit "$code"
}
