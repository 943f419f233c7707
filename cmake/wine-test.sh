#!/bin/sh
# Runs a test program under wine for ctest (the win32 build's emulator).
# Every wine process keeps the output it was started with, and one that
# outlives its test (a console host left behind when the test kills a
# process) would keep ctest's pipe open, so that ctest waits for it until the
# test's timeout and fails the test. The program writes to a file instead,
# which is shown when it ends; a process left behind holds only that file.
log=$(mktemp "${TMPDIR:-/tmp}/wine-test.XXXXXX") || exit 1
sh "$(dirname "$0")/wine-run.sh" "$@" >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
exit $status
