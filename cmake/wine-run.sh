#!/bin/sh
# Runs a Windows program under wine in a prefix of the project's own, quietly
# and without the dialogs that offer to install .NET and HTML support.
: "${WINEPREFIX:=${MODHOST_WINEPREFIX:-${HOME:-/tmp}/.cache/modhost-wine}}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
# A report path given the Unix way must reach the program the Windows way.
case "${GTEST_OUTPUT:-}" in
  xml:/*)
    dir=${GTEST_OUTPUT#xml:}
    mkdir -p "$dir"
    GTEST_OUTPUT="xml:$(winepath -w "$dir" 2>/dev/null)\\"
    export GTEST_OUTPUT
    ;;
esac
exec wine "$@"
