#!/usr/bin/env bash
# The program's Win32 platform layer: cross-compiled with mingw-w64 together
# (posix threads) with the core sources it needs, then run under Wine (no capture driver
# there: the link must answer 4). Skips only when Wine cannot start at all.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
out=$(mktemp -d /tmp/varnolt-win32-XXXXXX)
wine_pid=
cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
  fi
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
  "$top/app/readers/SCDevice.cpp" "$top/app/files/CodePage.cpp" \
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
echo "link-win32: running under wine"
timeout 120 wine "$out/win32_smoke.exe"
