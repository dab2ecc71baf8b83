# Sourced by the Wine steps of scripts/test.d (not a step itself): a private
# Wine prefix, and QuenwickFilt.sys started in it as a kernel service.
# Wine's helpers inherit open descriptors: nothing of theirs goes to a pipe.

# wine_prefix_up DIR: a new prefix in DIR/prefix (WINEPREFIX and the
# environment of a quiet, windowless Wine are exported), the server kept up
# between commands. Returns 1 (with a message) when Wine cannot start here.
wine_prefix_up() {
  local dir=$1
  export WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  if ! timeout 120 wineboot -i >"$dir/wineboot.log" 2>&1 </dev/null; then
    echo "wine cannot start here:"
    tail -5 "$dir/wineboot.log" || true
    return 1
  fi
  timeout 60 wineserver -w || true
  timeout 30 wineserver -p >/dev/null 2>&1 </dev/null || true
}

# wine_prefix_down: ends the server of the prefix (and what it hosts).
wine_prefix_down() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "${WINEPREFIX:-}" ]; then
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
  fi
}

# wine_driver_start DIR SYS [at-load]: SYS copied into the prefix's drivers
# folder, created and started as the kernel service QuenwickFilt (with
# at-load, the service parameter ControlDeviceAtLoad set and read back before
# the start). Returns 0 when it runs, 2 when this Wine cannot create kernel
# services (a skip), 1 when the driver did not start, 3 when the parameter
# could not be set (messages in DIR/create.log, DIR/start.log, DIR/param.log).
wine_driver_start() {
  local dir=$1 sys=$2 at_load=${3:-}
  local drivers="$WINEPREFIX/drive_c/windows/system32/drivers"
  local key='HKLM\System\CurrentControlSet\Services\QuenwickFilt\Parameters'
  [ -d "$drivers" ] || { echo "the prefix has no drivers folder" >"$dir/create.log"; return 2; }
  cp "$sys" "$drivers/"
  if ! timeout 60 wine sc create QuenwickFilt 'binPath=' 'C:\windows\system32\drivers\QuenwickFilt.sys' \
       'type=' kernel >"$dir/create.log" 2>&1 </dev/null; then
    return 2
  fi
  if [ "$at_load" = at-load ]; then
    wine_driver_control_at_load 1 || true
    timeout 60 wine reg query "$key" /v ControlDeviceAtLoad >"$dir/param.log" 2>&1 </dev/null || return 3
    grep -q "0x1" "$dir/param.log" || return 3
  fi
  timeout 60 wine sc start QuenwickFilt >"$dir/start.log" 2>&1 </dev/null || return 1
}

# wine_driver_stop DIR: stops (unloads) the service.
wine_driver_stop() {
  timeout 60 wine sc stop QuenwickFilt >"$1/stop.log" 2>&1 </dev/null || true
}

# wine_driver_control_at_load 0|1: the service parameter that makes the
# driver create its control device at load. Wine has no reader stack, and
# without it the control device (which comes with the first reader) never
# appears. Read by the driver when it loads.
wine_driver_control_at_load() {
  timeout 60 wine reg add 'HKLM\System\CurrentControlSet\Services\QuenwickFilt\Parameters' \
    /v ControlDeviceAtLoad /t REG_DWORD /d "$1" /f >/dev/null 2>&1 </dev/null
}

