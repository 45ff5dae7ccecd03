# Shared by the ferrocli checks: each runs ferrocli.exe under Wine beside Debian's openssl
# command on the same inputs, in a scratch folder. Wine costs about two seconds a process, so
# a group's commands go to one ferrocli process (commands on standard input, one per line)
# wherever the check is not about a single process's exit status.
#   usage: check-NAME path/to/ferrocli.exe
set -uo pipefail
EXE=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
WINE_RUN=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../tests" && pwd)/wine-run
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/ferrocli-check-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
checked=0
failures=0

ok() { checked=$((checked + 1)); }
bad() {
  echo "FAIL: $*"
  checked=$((checked + 1))
  failures=$((failures + 1))
}
# same NAME FILE1 FILE2: the two files hold the same bytes.
same() {
  if [ -f "$2" ] && [ -f "$3" ] && cmp -s "$2" "$3"; then ok; else bad "$1: $2 and $3 differ"; fi
}
# One ferrocli process for one command line.
cli() { "$WINE_RUN" "$EXE" "$@"; }
# Queues a command for the next batch.
queue() { printf '%s\n' "$*" >>batch.txt; }
# Runs the queued commands in one ferrocli process; its standard error stays in batch.err.
run_batch() {
  local started=$SECONDS
  "$WINE_RUN" "$EXE" <batch.txt >batch.out 2>batch.err
  local status=$?
  rm -f batch.txt
  echo "batch: $((SECONDS - started)) s" >&2
  return $status
}
finish() {
  echo "$(basename "$0"): $checked checks, $failures failed"
  [ "$failures" -eq 0 ]
}
