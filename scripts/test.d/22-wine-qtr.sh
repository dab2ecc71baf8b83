#!/usr/bin/env bash
# qtr.exe, cross-built with mingw-w64 (cmake/mingw-w64.cmake), against the
# Linux build's qtr: the same trace files (every version, a cut file,
# reader names and message lines outside ASCII) give the same bytes on
# standard output and error and the same exit status under Wine for rows,
# detail, log, readers, info, xml and decode; convert, paste and export
# write the same files. The traffic is recorded from quenwickd with the
# Linux qtr.
# Then Register, qtr.exe version against the started driver, Unregister.
# And the window code includes no POSIX header (it is to build on Windows).
# Skips with a message when mingw-w64, Wine or the Linux build is missing.
#   VARNOLT_BUILD_DIR      the Linux build (default: build)
#   VARNOLT_MINGW_DIR      the cross-build (default: build-test-mingw; kept)
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
native=${VARNOLT_BUILD_DIR:-$top/build}
mingw=${VARNOLT_MINGW_DIR:-$top/build-test-mingw}
out=$(mktemp -d /tmp/varnolt-wine-qtr-XXXXXX)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  wine_prefix_down
  rm -rf "$out"
}
. "$top/scripts/test.d/wine-driver.bash"
trap cleanup EXIT
say() { echo "wine-qtr: $*"; }

# The window code would build on Windows: no POSIX header in it.
posix='#[[:space:]]*include[[:space:]]*<(unistd|fcntl|poll|pthread|dirent|termios|dlfcn|pwd|grp|signal)\.h>|#[[:space:]]*include[[:space:]]*<(sys|arpa|netinet)/'
if hits=$(grep -rnE "$posix" "$top/app/shell" "$top/app/ui" "$top/app/views" "$top"/app/*/gui 2>/dev/null); then
  say "the window code includes POSIX headers:" >&2
  echo "$hits" >&2
  exit 1
fi

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  say "mingw-w64 (g++-mingw-w64-x86-64-posix) is not installed; skipped"
  exit 0
fi
for f in "$native/tools/qtr" "$native/platform/kernel/host/quenwickd"; do
  if [ ! -x "$f" ]; then
    say "the Linux build has no $(basename "$f") ($native); skipped"
    exit 0
  fi
done
qtr="$native/tools/qtr"

# The cross-build, with the gSOAP runtime from Debian's gsoap sources.
gsoap=$(bash "$top/scripts/gsoap-source.sh" "$mingw/gsoap-source") || { say "no gSOAP runtime sources" >&2; exit 1; }
say "cross-building qtr.exe in $mingw (gSOAP runtime from $gsoap)"
if ! cmake -S "$top" -B "$mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOLT_WERROR=ON -DVARNOLT_GSOAP_SOURCE="$gsoap" \
     -DVARNOLT_BUILD_GUI=OFF -DVARNOLT_BUILD_TESTS=OFF -DVARNOLT_BUILD_BENCH=OFF >"$out/configure.log" 2>&1; then
  cat "$out/configure.log" >&2
  exit 1
fi
cmake --build "$mingw" -j "$(nproc 2>/dev/null || echo 2)" --target qtr >"$out/build.log" 2>&1 \
  || { tail -40 "$out/build.log" >&2; say "the cross-build failed" >&2; exit 1; }
exe="$mingw/tools/qtr.exe"
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | sort -u | tr '\n' ' ')
say "qtr.exe built, imports $dlls"
case " $dlls" in *" lib"*) say "qtr.exe needs DLLs of the compiler: $dlls" >&2; exit 1 ;; esac

if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
  say "wine is not installed; built only (skipped the comparison)"
  exit 0
fi

# A recording of real traffic: quenwickd with one virtual reader and card.
export XDG_RUNTIME_DIR="$out/xdg" QUENWICK_DIR="$out/host"
mkdir -p "$XDG_RUNTIME_DIR" "$QUENWICK_DIR" && chmod 700 "$XDG_RUNTIME_DIR" "$QUENWICK_DIR"
"$native/platform/kernel/host/quenwickd" --dir "$QUENWICK_DIR" --readers 1 >"$out/host.out" 2>"$out/host.log" &
host_pid=$!
for _ in $(seq 1 100); do grep -q '^ready' "$out/host.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready' "$out/host.out" || { cat "$out/host.log" >&2; say "quenwickd did not start" >&2; exit 1; }
"$qtr" record --reader 0 -o "$out/recorded.qtr" --seconds 3 >"$out/record.log" 2>&1 &
rec_pid=$!
sleep 0.5
for _ in 1 2; do
  "$qtr" send --reader 0 power cold attr vendor-name attr atr protocol T1 \
    transmit 00A4040007A0000009990101 transmit 00B0000010 transmit 0020008108313233343536FFFF \
    transmit 0084000008 power down >/dev/null 2>&1 || true
  "$qtr" admin extract 0 >/dev/null 2>&1 || true
  "$qtr" admin insert 0 >/dev/null 2>&1 || true
done
wait "$rec_pid" || { cat "$out/record.log" >&2; say "the recording failed" >&2; exit 1; }
kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; host_pid=

files="$out/files"
python3 "$top/tests/win32/trace_variants.py" "$out/recorded.qtr" "$files"
"$qtr" xml "$files/v160.qtr" >"$files/clip.xml"
"$qtr" xml "$files/v150.qtr" 0 2 >"$files/clip2.xml"
rows=$("$qtr" info "$files/v150.qtr" | awk '/^items:/ {print $2}')
say "$rows items recorded; files: $(cd "$files" && ls | tr '\n' ' ')"

# Wine reads the command line in the locale's character set.
export TZ=UTC LC_ALL=C.UTF-8
if ! wine_prefix_up "$out"; then
  say "built only (skipped the comparison)"
  exit 0
fi

# Each command runs in the files' folder with relative names, so that the
# messages name the files alike. A version 100 file has no times: its items
# get the time of reading, which is masked in both outputs.
failed=0
compared=0
mask() { sed -E 's/[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?/TIME/g; s/[0-9]{4}-[0-9]{2}-[0-9]{2}/DATE/g'; }
compare() {  # compare NAME ARGS...: the same stdout, stderr and status
  local name=$1; shift
  local lrc=0 wrc=0
  (cd "$files" && "$qtr" "$@") >"$out/l.out" 2>"$out/l.err" </dev/null || lrc=$?
  (cd "$files" && timeout 120 wine "$exe" "$@") >"$out/w.out" 2>"$out/w.err" </dev/null || wrc=$?
  case "$*" in
    *v100.qtr*) for f in l.out l.err w.out w.err; do mask <"$out/$f" >"$out/$f.m"; mv "$out/$f.m" "$out/$f"; done ;;
  esac
  compared=$((compared + 1))
  if [ "$lrc" != "$wrc" ] || ! cmp -s "$out/l.out" "$out/w.out" || ! cmp -s "$out/l.err" "$out/w.err"; then
    say "DIFFERS: $name (qtr $*): status $lrc / $wrc" >&2
    diff <(od -c "$out/l.out") <(od -c "$out/w.out") | head -10 >&2 || true
    diff "$out/l.err" "$out/w.err" | head -5 >&2 || true
    failed=1
  fi
}
compare_files() {  # compare_files NAME OUT ARGS...: the same status and file
  local name=$1 file=$2; shift 2
  local lrc=0 wrc=0 a
  local args=()
  for a in "$@"; do args+=("${a//@OUT@/$file}"); done
  (cd "$files" && rm -f "$file" && "$qtr" "${args[@]}" >/dev/null 2>&1 && mv "$file" "$out/l.file") </dev/null || lrc=$?
  (cd "$files" && rm -f "$file" && timeout 120 wine "$exe" "${args[@]}" >/dev/null 2>&1 && mv "$file" "$out/w.file") </dev/null || wrc=$?
  compared=$((compared + 1))
  if [ "$lrc" != 0 ] || [ "$wrc" != 0 ] || ! cmp "$out/l.file" "$out/w.file" >&2; then
    say "DIFFERS: $name (qtr ${args[*]}): status $lrc / $wrc" >&2
    failed=1
  fi
  rm -f "$out/l.file" "$out/w.file"
}

last=$((rows - 1))
for f in v160 v150 v106 v105 v100 cut; do
  [ -f "$files/$f.qtr" ] || continue
  for cmd in rows log readers info xml decode; do
    compare "$f $cmd" "$cmd" "$f.qtr"
  done
  compare "$f rows --duration" rows "$f.qtr" --duration
  compare "$f detail" detail "$f.qtr" 0
  compare "$f detail last" detail "$f.qtr" "$last"
  compare "$f xml rows" xml "$f.qtr" 1 "$last"
done
compare "rows --filter" rows v150.qtr --filter 'ins == VERIFY or failed'
# File names outside ASCII, in the 8-bit code page and beyond it: opened,
# and named in messages in UTF-8.
cp "$files/v160.qtr" "$files/Größe 読取.qtr"
head -c 700 "$files/v160.qtr" >"$files/kürzer.qtr"
compare "non-ASCII name" rows "Größe 読取.qtr"
compare "non-ASCII name, cut" info "kürzer.qtr"
compare "non-ASCII name, missing" log "fehlt ä 読.qtr"
compare_files "non-ASCII name, convert" "Ausgabe ü 読.qtr" convert "Größe 読取.qtr" -o @OUT@
compare_files "non-ASCII name, export" "é 読.csv" export "Größe 読取.qtr" --format csv -o @OUT@
cp "$files/clip.xml" "$files/Zwischenablage ö 読.xml"
compare_files "non-ASCII name, paste" "eingefügt 読.qtr" paste "Zwischenablage ö 読.xml" -o @OUT@
compare "missing file" rows missing.qtr
compare "row out of range" detail v150.qtr 100000
for f in v160 v150 v106 v105; do
  compare_files "$f convert" conv.qtr convert "$f.qtr" -o @OUT@
done
compare_files "v160 convert --version 150" conv.qtr convert v160.qtr -o @OUT@ --version 150
for fmt in pcapng jsonl csv text; do
  compare_files "export $fmt" "exported.$fmt" export v160.qtr --format "$fmt" -o @OUT@
done
compare_files "paste" pasted.qtr paste clip.xml -o @OUT@
compare_files "paste --into" pasted.qtr paste clip2.xml --into v150.qtr -o @OUT@

if [ "$failed" -ne 0 ]; then
  say "qtr.exe under wine differs from the Linux build" >&2
  exit 1
fi
say "ok: $compared commands give the same bytes under wine as on Linux"

# The driver link of qtr.exe: absent, then QuenwickFilt.sys registered
# through its INF and started as a kernel service in this prefix. Wine has no smart card readers (no reader
# stack for the filter to sit on), so the live list is empty and a
# recording ends at once with its clear status.
expect() {  # expect NAME STATUS OUTPUT-PART ARGS...
  local name=$1 want=$2 part=$3; shift 3
  local rc=0
  (cd "$files" && timeout 120 wine "$exe" "$@") >"$out/d.out" 2>"$out/d.err" </dev/null || rc=$?
  if [ "$rc" != "$want" ] || ! grep -qF -- "$part" "$out/d.out" "$out/d.err"; then
    say "FAILED: $name (qtr $*): status $rc, expected $want and '$part'" >&2
    cat "$out/d.out" "$out/d.err" >&2
    failed=1
  else
    say "$name: status $rc, $(head -1 "$out/d.out" "$out/d.err" 2>/dev/null | grep -v '^==>' | grep . | head -1)"
  fi
}
expect "no driver" 4 "Varnolt driver not found !" version
QW_MINGW_OUT="$out" bash "$top/scripts/test.d/20-mingw-driver.sh" >"$out/mingw.log" 2>&1 \
  || { cat "$out/mingw.log" >&2; say "the driver did not build" >&2; exit 1; }
# Installed as /Register installs it: the INF and the .sys beside the
# program, InstallHinfSectionW through the Win32 platform layer.
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -Werror -DUNICODE -D_UNICODE \
  -I"$top/app" -I"$top" -I"$top/driver" -I"$top/platform/common" -I"$top/platform/win32" \
  "$top/app/engine/Platform.cpp" "$top/platform/win32/Win32Platform.cpp" \
  "$top/tests/link/win32/register_smoke.cpp" -o "$out/register_smoke.exe" -static -lsetupapi
inst="$WINEPREFIX/drive_c/Program Files/Varnolt"
mkdir -p "$inst"
cp "$out/register_smoke.exe" "$top/driver/QuenwickFilt.inf" "$out/QuenwickFilt.sys" "$exe" "$inst/"
register() {  # register prepare|install|uninstall
  local rc=0
  (cd "$inst" && timeout 120 wine register_smoke.exe "$1") >"$out/register.log" 2>&1 </dev/null || rc=$?
  sed 's/^/wine-qtr: register: /' "$out/register.log"
  [ "$rc" = 0 ] || { say "FAILED: register_smoke $1 (status $rc)" >&2; exit 1; }
}
register prepare
register install
# No reader stack here: the control device is made at load.
wine_driver_control_at_load 1
if ! timeout 60 wine sc start QuenwickFilt >"$out/start.log" 2>&1 </dev/null; then
  cat "$out/start.log" >&2 || true
  say "the installed driver did not start" >&2
  exit 1
fi
exe="$inst/qtr.exe"
expect "driver" 0 "Varnolt driver found ! (Version: 1.5.0.0)" version
if [ "$(cat "$out/d.out")" != "Varnolt driver found ! (Version: 1.5.0.0)" ]; then
  say "FAILED: the version line is not exactly the program's own" >&2
  failed=1
fi
expect "live readers" 0 "" readers --live
expect "record without a reader" 2 "no reader at position 0" record --reader 0 --seconds 1 -o rec.qtr
wine_driver_stop "$out"
register uninstall
if [ "$failed" -ne 0 ]; then
  exit 1
fi
say "ok: Register, the driver link of qtr.exe and Unregister under wine"
