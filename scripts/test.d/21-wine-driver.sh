#!/usr/bin/env bash
# The capture driver as a kernel service under Wine: QuenwickFilt.sys (built
# by 20-mingw-driver.sh's recipe) is created and started with sc, and a
# Win32 program talks to its control device (made at load by the service
# parameter, since Wine has no readers; absent without it and after sc stop
# unloads the driver): version "1.5.0.0", 4-byte
# answers from the timing request (the driver found its clocks), start and
# stop, a 20-byte end marker (no time block) from a read. Wine has no smart
# card readers, so only the control device is exercised: the time block of
# captured records is checked by the driver and host tests. Skips
# when Wine is missing or cannot start here.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
out=$(mktemp -d /tmp/quenwick-wine-XXXXXX)
cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "${WINEPREFIX:-}" ]; then
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
  fi
  rm -rf "$out"
}
trap cleanup EXIT

QW_MINGW_OUT="$out" bash "$top/scripts/test.d/20-mingw-driver.sh"
x86_64-w64-mingw32-gcc -O1 -Wall -Wextra -Werror -o "$out/control_smoke.exe" \
  "$top/tests/driver/win32/control_smoke.c"

if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  echo "wine-driver: wine is not installed; built only (skipped the run)"
  exit 0
fi
. "$top/scripts/test.d/wine-driver.bash"
if ! wine_prefix_up "$out"; then
  echo "wine-driver: built only (skipped the run)"
  exit 0
fi
drc=0
wine_driver_start "$out" "$out/QuenwickFilt.sys" || drc=$?
if [ "$drc" = 2 ]; then
  echo "wine-driver: wine cannot create kernel services here; built only (skipped the run)"
  cat "$out/create.log" || true
  exit 0
elif [ "$drc" != 0 ]; then
  echo "wine-driver: the driver did not start" >&2
  cat "$out/start.log" >&2 || true
  exit 1
fi
# absent WHY: the control device cannot be opened (polled for a while:
# the stop of a service is asynchronous).
absent() {
  local i
  for i in $(seq 1 50); do
    if timeout 60 wine "$out/control_smoke.exe" absent >"$out/absent.log" 2>&1 </dev/null; then
      return 0
    fi
    sleep 0.2
  done
  cat "$out/absent.log"
  echo "wine-driver: the control device is still there $1" >&2
  exit 1
}
# Without readers the control device is not made (it comes with the first one).
absent "with no reader"
wine_driver_stop "$out"
# With the service parameter it is there from load to unload.
wine_driver_control_at_load 1
timeout 60 wine sc start QuenwickFilt >"$out/start.log" 2>&1 </dev/null || {
  cat "$out/start.log" >&2; echo "wine-driver: the driver did not start again" >&2; exit 1; }
rc=0
timeout 60 wine "$out/control_smoke.exe" >"$out/smoke.log" 2>&1 </dev/null || rc=$?
cat "$out/smoke.log"
if [ "$rc" -ne 0 ]; then
  echo "wine-driver: the control device did not answer as expected (exit $rc)" >&2
  exit 1
fi
# sc stop unloads the driver, and its control device goes with it.
wine_driver_stop "$out"
grep -q "STOP" "$out/stop.log" || { cat "$out/stop.log"; echo "wine-driver: sc stop did not stop it" >&2; exit 1; }
absent "after sc stop"
echo "wine-driver: ok (the control device only with the parameter; sc stop unloads it)"
