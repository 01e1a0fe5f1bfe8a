#!/bin/sh
# Runs the suite of the tree in the current folder with Debian's interpreter,
# in one pass on TAVRINO_TEST_WORKERS parallel workers (by default one per
# usable CPU). Tests marked serial (none is today; one would measure something
# another test beside it disturbs) are left out of that pass and, only when
# there are any, run after it one at a time. TAVRINO_TEST_WORKERS=1 runs
# everything in one process, in order. Each test has a time limit and fails
# when it leaves a process or a non-daemon thread running (tests/conftest.py,
# tests/leftovers.py), and a pass whose process ends before it has reported
# every test it was given fails the run. Arguments pass through to pytest.
# POSIX sh: the emulated root has no bash.
set -u
workers=${TAVRINO_TEST_WORKERS:-$(nproc)}
# The whole suite, unless the arguments name files or tests of their own.
suite=tests
for arg in "$@"; do
  case $arg in -*) ;; *) [ -e "${arg%%::*}" ] && suite= ;; esac
done
account=$(mktemp)
trap 'rm -f "$account"' EXIT

# The account the pass left (see tests/conftest.py): whether it reached its
# end with every test it was given reported, and the serial tests it left out.
ended= last= left_out=
read_account() {
  ended= last= left_out=
  while read -r word rest; do
    case $word in
      end) ended=$rest ;;
      running) last=$rest ;;
      serial) left_out=$rest ;;
    esac
  done < "$account"
}

# One pass; its status is pytest's, or 1 where pytest's would pass a run whose
# tests were not all reported.
run() {
  : > "$account"
  TAVRINO_TEST_ACCOUNT=$account /usr/bin/python3 -m pytest -q -p no:cacheprovider -p timeout "$@"
  status=$?
  read_account
  case $ended in
    complete) return $status ;;
    short*) set -- $ended
            echo "run-suite: the pass reported $2 of the $3 tests it was given" >&2 ;;
    *) echo "run-suite: the pass ended before its end, in or after ${last:-its collection}" >&2 ;;
  esac
  [ $status -eq 0 ] || [ $status -eq 5 ] && status=1
  return $status
}

if [ "$workers" -le 1 ]; then
  run $suite "$@"
  exit $?
fi
run -n "$workers" -m "not serial" $suite "$@"
parallel=$?
# No collection for a serial pass without tests; one when it is not known.
if [ "$left_out" = 0 ]; then
  exit $parallel
fi
run -m serial $suite "$@"
serial=$?
# 5 is pytest's "no test selected": fine for one pass (a -k, a file without
# serial tests), not for both.
[ $parallel -eq 5 ] && [ $serial -eq 5 ] && exit 5
[ $parallel -eq 5 ] && parallel=0
[ $serial -eq 5 ] && serial=0
[ $parallel -ne 0 ] && exit $parallel
exit $serial
