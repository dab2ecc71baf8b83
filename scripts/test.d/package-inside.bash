#!/usr/bin/env bash
# Runs inside a fresh Debian root (40-package.sh makes it with mmdebstrap):
# installs the packages in /tmp/pkgs with their dependencies, uses what they
# installed, registers the pcscd bridge, then purges both packages and checks
# that pcscd's files are back byte for byte and that nothing of ours is left.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
cd /tmp/pkgs
fail() { echo "install test: FAILED: $*" >&2; exit 1; }
trap 'echo "install test: stopped at line $LINENO" >&2' ERR
step() { echo "install test: $*"; }

apt_get() { apt-get -q -y -o Dpkg::Use-Pty=0 --no-install-recommends "$@"; }

# An environment of the root's own: the caller's runtime folder and home are
# not there (a program would make them).
run=$(mktemp -d /tmp/inst-run-XXXXXX)
chmod 700 "$run"
export XDG_RUNTIME_DIR="$run" HOME=/root
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME QUENWICK_DIR

# What a user of the packages has anyway: a reader driver for pcscd to load
# (for Register to wrap), man and bash completion.
step "helper packages"
apt_get install libccid man-db bash-completion >/tmp/apt-helpers.log 2>&1 || { cat /tmp/apt-helpers.log; fail "helper packages"; }

# The state before our packages: every path of the root, and pcscd's files.
snapshot_files() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
       -o -path /var/cache -o -path /var/log -o -path /var/lib/dpkg -o -path /var/lib/apt \) -prune \
       -o -print | LC_ALL=C sort
}
snapshot_pcscd() {  # every path, kind, mode, owner, time, size, link target and bytes
  local p paths=()
  for p in /etc/reader.conf.d /etc/libccid_Info.plist /usr/lib/pcsc /usr/lib/varnolt /var/lib/varnolt; do
    [ -e "$p" ] || [ -L "$p" ] && paths+=("$p")
  done
  # A folder's own time changes with the files Register adds and removes in
  # it; its mode and owner are kept.
  find "${paths[@]}" \( -type d -printf '%p %y %m %U %G\n' \) -o -printf '%p %y %m %U %G %T@ %s %l\n' |
    LC_ALL=C sort
  find "${paths[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
}
snapshot_files >/tmp/files-before

step "apt-get install ./varnolt_*.deb ./quenwick-pcsc_*.deb"
apt_get install ./varnolt_*.deb ./quenwick-pcsc_*.deb >/tmp/apt-ours.log 2>&1 || { cat /tmp/apt-ours.log; fail "installing the packages"; }
grep -q "varnolt-pcsc-install register" /tmp/apt-ours.log || fail "installing quenwick-pcsc did not say how to register"
[ -z "$(find /var/lib/varnolt -type f 2>/dev/null)" ] || fail "installing quenwick-pcsc registered something"

step "qtr --version"
qtr --version | grep -q "^qtr " || fail "qtr --version"

# A recording of a virtual reader.
step "quenwickd + qtr record"
work=$(mktemp -d /tmp/inst-XXXXXX)
mkfifo "$work/ready"
quenwickd --dir "$work/qw" >"$work/ready" 2>"$work/quenwickd.log" &
qwpid=$!
read -r -t 20 line <"$work/ready" || true
[ "${line:-}" = ready ] || { cat "$work/quenwickd.log"; fail "quenwickd did not start"; }
qtr readers --live --dir "$work/qw" >"$work/readers" || fail "qtr readers --live"
( qtr record --dir "$work/qw" --reader 0 --seconds 3 -o "$work/t.qtr" ) &
recpid=$!
sleep 1
qtr send --dir "$work/qw" --reader 0 power cold protocol T1 transmit 00A4040000 >/dev/null || fail "qtr send"
wait "$recpid" || fail "qtr record"
kill -TERM "$qwpid"
wait "$qwpid" || { cat "$work/quenwickd.log"; fail "quenwickd did not end cleanly"; }

step "qtr rows"
qtr rows "$work/t.qtr" >"$work/rows" || fail "qtr rows"
grep -q "Smartcard transmit" "$work/rows" || { cat "$work/rows"; fail "the recording has no transmit"; }

# qtr's Qt helper program, where the build has one.
if [ -x /usr/lib/varnolt/qtr-render ]; then
  step "qtr print --pdf (qtr-render)"
  qtr print "$work/t.qtr" --pdf "$work/t.pdf" || fail "qtr print --pdf"
  head -c 5 "$work/t.pdf" | grep -q '^%PDF-' || fail "qtr print wrote no PDF"
fi

# The window: it opens the trace (the recent-file list then names it) and is
# ended by us.
step "varnolt -platform offscreen"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" HOME="$work"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
varnolt -platform offscreen "$work/t.qtr" >"$work/varnolt.log" 2>&1 &
vpid=$!
ini="$XDG_CONFIG_HOME/Local AppWizard-Generated Applications/Varnolt.ini"
for _ in $(seq 1 100); do
  grep -qs "t.qtr" "$ini" && break
  kill -0 "$vpid" 2>/dev/null || break
  sleep 0.2
done
grep -qs "t.qtr" "$ini" || { cat "$work/varnolt.log"; kill "$vpid" 2>/dev/null || true; fail "varnolt did not open the trace"; }
kill -TERM "$vpid"
rc=0; wait "$vpid" || rc=$?
[ "$rc" -eq 143 ] || { cat "$work/varnolt.log"; fail "varnolt ended with status $rc, not by our signal"; }
unset XDG_CONFIG_HOME
export XDG_RUNTIME_DIR="$run" HOME=/root

step "man qtr"
MANWIDTH=80 man qtr 2>"$work/man.err" | grep -q "FILTER EXPRESSIONS" || { cat "$work/man.err"; fail "man qtr"; }
for page in varnolt quenwickd varnolt-pcsc-install; do
  man -w "$page" >/dev/null || fail "man $page"
done

step "bash completion of qtr ex<TAB>"
got=$(bash -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader qtr
  COMP_WORDS=(qtr ex); COMP_CWORD=1; COMP_LINE="qtr ex"; COMP_POINT=6
  f=$(complete -p qtr | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
  "$f" qtr ex qtr
  echo "${COMPREPLY[*]}"')
[ "$got" = export ] || fail "completion of 'qtr ex' gave '$got'"

step "varnolt-pcsc-install register, then apt-get purge quenwick-pcsc"
snapshot_pcscd >/tmp/pcscd-before
rc=0; varnolt-pcsc-install status >/dev/null || rc=$?
[ "$rc" -eq 4 ] || fail "status before register: $rc (not 4)"
varnolt-pcsc-install register --no-restart >"$work/register.log" 2>&1 || { cat "$work/register.log"; fail "register"; }
grep -q libquenwick-ifd /etc/libccid_Info.plist || { cat "$work/register.log"; fail "register did not wrap libccid"; }
varnolt-pcsc-install status >/dev/null || fail "status after register"
snapshot_pcscd >/tmp/pcscd-registered
! cmp -s /tmp/pcscd-before /tmp/pcscd-registered || fail "register changed nothing"
# An upgrade (here: the same version again) keeps the bridge registered.
apt_get install --reinstall ./quenwick-pcsc_*.deb >/tmp/apt-reinstall.log 2>&1 || { cat /tmp/apt-reinstall.log; fail "reinstall"; }
varnolt-pcsc-install status >/dev/null || { cat /tmp/apt-reinstall.log; fail "not registered after an upgrade"; }
grep -q libquenwick-ifd /etc/libccid_Info.plist || fail "libccid not wrapped after an upgrade"
apt_get purge quenwick-pcsc >/tmp/apt-purge1.log 2>&1 || { cat /tmp/apt-purge1.log; fail "purge quenwick-pcsc"; }
snapshot_pcscd >/tmp/pcscd-after
diff /tmp/pcscd-before /tmp/pcscd-after || fail "pcscd's files differ after the purge"

step "apt-get purge varnolt"
apt_get purge varnolt >/tmp/apt-purge2.log 2>&1 || { cat /tmp/apt-purge2.log; fail "purge varnolt"; }
rm -rf "$work" "$run"
# (man-db keeps the pages that `man qtr` formatted in its own cache.)
ours=$(find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp/pkgs -o -path /var/cache/man \) -prune -o \
       \( -iname '*varnolt*' -o -iname '*quenwick*' -o -name qtr -o -name 'qtr.*' -o -name 'qtr-*' \) -print)
[ -z "$ours" ] || fail "left behind: $ours"
# Whatever else appeared belongs to a dependency: once they are purged too,
# the root is as before, but for caches that the system rebuilds.
apt_get autoremove --purge >/tmp/apt-autoremove.log 2>&1 || { cat /tmp/apt-autoremove.log; fail "autoremove"; }
snapshot_files >/tmp/files-after
left=""
while IFS= read -r p; do
  dpkg-query -S "$p" >/dev/null 2>&1 || left="$left $p"
done < <(LC_ALL=C comm -13 /tmp/files-before /tmp/files-after)
for p in $left; do
  case "$p" in
    /etc/ld.so.cache|/usr/share/mime/*|/usr/share/icons/*/icon-theme.cache|/etc/fonts/*|/usr/lib/*/gdk-pixbuf-*/*|/var/lib/*) ;;
    *) fail "left behind, owned by no package: $p" ;;
  esac
done
step "passed"
