#!/usr/bin/env bash
# The program's Win32 platform layer: cross-compiled with mingw-w64 together
# (posix threads) with the core sources it needs, then run under Wine (no capture driver
# there: the link must answer 4). Skips only when Wine cannot start at all.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
out=$(mktemp -d /tmp/varnolt-win32-XXXXXX)
wine_pid=
. "$top/scripts/test.d/wine-driver.bash"
cleanup() {
  # The server is waited for: a new prefix may get the inode of this one,
  # and with it the name of this server's socket.
  wine_prefix_down
  rm -rf "$out"
}
trap cleanup EXIT

cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  echo "link-win32: $cxx is missing (scripts/setup installs it)" >&2
  exit 1
fi

echo "link-win32: compiling"
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -DUNICODE -D_UNICODE \
  -I"$top/app" -I"$top" -I"$top/driver" -I"$top/platform/common" -I"$top/platform/win32" \
  "$top/app/engine/DriverCom.cpp" "$top/app/engine/Platform.cpp" \
  "$top/app/readers/SCDevice.cpp" "$top/app/base/CodePage.cpp" \
  "$top"/platform/win32/*.cpp "$top/tests/link/win32/win32_smoke.cpp" \
  -o "$out/win32_smoke.exe" -static -lsetupapi 2>&1

if ! command -v wine >/dev/null; then
  echo "link-win32: wine is not installed; compiled only (skipped the run)"
  exit 0
fi
export WINEPREFIX="$out/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
if ! timeout 120 wineboot -i >"$out/wineboot.log" 2>&1; then
  echo "link-win32: wine cannot start here; compiled only (skipped the run)"
  tail -5 "$out/wineboot.log" || true
  exit 0
fi
timeout 60 wineserver -w || true
echo "link-win32: running under wine (no driver)"
timeout 120 wine "$out/win32_smoke.exe" </dev/null

# With the capture driver loaded as a kernel service in the same session:
# the link must reach it ("1.5.0.0"). Only where Wine can host it.
if [ ! -f "$top/scripts/test.d/20-mingw-driver.sh" ]; then
  echo "link-win32: no driver build here; skipped the run with the driver"
  exit 0
fi
QW_MINGW_OUT="$out" bash "$top/scripts/test.d/20-mingw-driver.sh" >"$out/mingw.log" 2>&1 \
  || { cat "$out/mingw.log" >&2; exit 1; }
drivers="$WINEPREFIX/drive_c/windows/system32/drivers"
if [ ! -d "$drivers" ]; then
  echo "link-win32: the prefix has no drivers folder; skipped the run with the driver"
  exit 0
fi
timeout 30 wineserver -p >/dev/null 2>&1 </dev/null || true
drc=0
wine_driver_start "$out" "$out/QuenwickFilt.sys" at-load || drc=$?
if [ "$drc" != 0 ]; then
  case $drc in
  2) echo "link-win32: wine cannot create kernel services here; skipped the run with the driver"
     exit 0 ;;
  3) cat "$out/param.log" >&2 || true
     echo "link-win32: the service parameter ControlDeviceAtLoad could not be set" >&2
     exit 1 ;;
  esac
  # Loading the driver under Wine is the driver build's own check; here it
  # only decides whether the link can be tried against it.
  echo "link-win32: the driver does not start under this wine; skipped the run with the driver"
  tail -3 "$out/start.log" || true
  exit 0
fi
echo "link-win32: running under wine (driver loaded)"
rc=0
timeout 60 wine "$out/win32_smoke.exe" --driver >"$out/smoke.log" 2>&1 </dev/null || rc=$?
cat "$out/smoke.log"
if [ "$rc" -ne 0 ]; then
  # What Wine says of the service and its parameter, for the reader of a failed run.
  timeout 60 wine sc query QuenwickFilt </dev/null 2>&1 | tr -d '\r' || true
  timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Services\QuenwickFilt\Parameters' </dev/null 2>&1 \
    | tr -d '\r' || true
fi
wine_driver_stop "$out"
exit "$rc"
