#!/bin/sh
# start: boots the project's wine prefix and keeps one wine server running for
# a whole test run; stop: ends it with every program still left in it.
# Started apart from any test's output, the server and the programs it keeps
# running at boot hold no test's output open (a process a test leaves behind
# holds only that test's file: cmake/wine-test.sh); and a run cannot leave a
# spinning program behind.
: "${WINEPREFIX:=${MODHOST_WINEPREFIX:-${HOME:-/tmp}/.cache/modhost-wine}}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i </dev/null >/dev/null 2>&1 || true
    else
      wineboot </dev/null >/dev/null 2>&1 || true
    fi
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-session.sh start|stop" >&2
    exit 2
    ;;
esac
