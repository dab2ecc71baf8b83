#!/usr/bin/env bash
# The capture driver's sources built as a native Windows kernel driver
# (QuenwickFilt.sys) with mingw-w64 against its WDM headers, and checked:
# a native-subsystem PE whose only import is the kernel, with its INF beside.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
out=${QW_MINGW_OUT:-$(mktemp -d /tmp/quenwick-mingw-XXXXXX)}
keep=${QW_MINGW_OUT:+1}
cleanup() { [ -n "$keep" ] || rm -rf "$out"; }
trap cleanup EXIT

cc=x86_64-w64-mingw32-gcc
ddk=/usr/x86_64-w64-mingw32/include/ddk
if ! command -v "$cc" >/dev/null || [ ! -f "$ddk/wdm.h" ]; then
  echo "mingw-driver: $cc or its ddk headers are missing (scripts/setup installs them)" >&2
  exit 1
fi

echo "mingw-driver: compiling driver/Quenwick.c"
"$cc" -std=c11 -O2 -Wall -Wextra -Werror -fno-builtin -I"$ddk" -I"$top/driver" \
  -c "$top/driver/Quenwick.c" -o "$out/Quenwick.o"
"$cc" -shared -nostdlib -Wl,--subsystem,native -Wl,--entry,DriverEntry \
  -o "$out/QuenwickFilt.sys" "$out/Quenwick.o" -lntoskrnl

info=$(x86_64-w64-mingw32-objdump -p "$out/QuenwickFilt.sys")
grep -q "^Subsystem[[:space:]]*00000001" <<<"$info" || { echo "mingw-driver: not a native image" >&2; exit 1; }
dlls=$(grep "DLL Name:" <<<"$info" | awk '{print $3}' | sort -u | tr '\n' ' ')
if [ "$dlls" != "ntoskrnl.exe " ]; then
  echo "mingw-driver: unexpected imports: $dlls" >&2
  exit 1
fi
for sym in IoCreateDevice IoCreateSymbolicLink ZwSetSecurityObject IoAttachDeviceToDeviceStack \
           IoBuildDeviceIoControlRequest IofCompleteRequest IoReleaseRemoveLockAndWaitEx DbgPrintEx \
           IoSetCompletionRoutineEx ExInitializeNPagedLookasideList MmGetSystemRoutineAddress \
           IoReleaseCancelSpinLock; do
  grep -q "[[:space:]]$sym\$" <<<"$info" || { echo "mingw-driver: $sym not imported" >&2; exit 1; }
done
# The clocks of the time block are looked up by name when the driver loads.
for name in KeQuerySystemTimePrecise KeQueryPerformanceCounter; do
  wide=$(printf '%s' "$name" | iconv -f ascii -t utf-16le | od -An -tx1 | tr -d ' \n')
  od -An -tx1 -v "$out/QuenwickFilt.sys" | tr -d ' \n' | grep -q "$wide" ||
    { echo "mingw-driver: $name is not looked up" >&2; exit 1; }
done
if grep -q "IoCreateUnprotectedSymbolicLink" <<<"$info"; then
  echo "mingw-driver: the control device link must be protected" >&2
  exit 1
fi

inf="$top/driver/QuenwickFilt.inf"
for section in Version DefaultInstall DefaultInstall.Services Uninstall Uninstall.Services; do
  grep -q "^\[$section\]" "$inf" || { echo "mingw-driver: INF lacks [$section]" >&2; exit 1; }
done
grep -q "QuenwickFilt.sys" "$inf"
echo "mingw-driver: QuenwickFilt.sys built ($(stat -c %s "$out/QuenwickFilt.sys") bytes), imports $dlls"
