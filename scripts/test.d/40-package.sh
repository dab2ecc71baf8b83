#!/usr/bin/env bash
# The Debian packages: lintian on each, the desktop entry, the AppStream
# metainfo and every manual page validated, then an install test in a clean
# Debian 12 root made by mmdebstrap from this machine's own package sources
# (package-inside.bash). Uses the packages of scripts/test's Release stage
# (VARNOLT_PACKAGE_DIR, default build-packages) when they are there, else
# builds them with scripts/package.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$(pwd)
pkgdir=${VARNOLT_PACKAGE_DIR:-$top/build-packages}
fail=0
bad() { echo "package: $*" >&2; fail=1; }
t0=$SECONDS

if ! ls "$pkgdir"/varnolt_*.deb "$pkgdir"/quenwick-pcsc_*.deb >/dev/null 2>&1; then
  bash scripts/package --out "$pkgdir"
fi
debs=("$pkgdir"/*.deb)

echo "package: lintian"
# Warnings are fixed or overridden with a reason (debian/*.lintian-overrides).
if ! lintian --allow-root --fail-on error,warning --display-info --tag-display-limit 0 "${debs[@]}"; then
  bad "lintian found errors or warnings"
fi

tmp=$(mktemp -d /tmp/varnolt-package-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$tmp/root"; done

echo "package: desktop-file-validate, appstreamcli validate, man --warnings"
for f in "$tmp"/root/usr/share/applications/*.desktop; do
  out=$(desktop-file-validate "$f" 2>&1) || bad "desktop-file-validate $f: $out"
  [ -z "$out" ] || bad "desktop-file-validate $f: $out"
done
for f in "$tmp"/root/usr/share/metainfo/*.xml; do
  appstreamcli validate --no-net --explain "$f" || bad "appstreamcli validate $f"
done
pages=$(find "$tmp/root/usr/share/man" -type f | sort)
[ -n "$pages" ] || bad "no manual pages in the packages"
for f in $pages; do
  out=$(MANWIDTH=80 man --warnings -l "$f" 2>&1 >/dev/null) || bad "man -l $f failed"
  [ -z "$out" ] || bad "man --warnings -l $f: $out"
done
for p in varnolt.1 qtr.1 quenwickd.8 varnolt-pcsc-install.8; do
  grep -q "/$p.gz\$" <<<"$pages" || bad "manual page $p is missing"
done
# qtr(1) has every command of qtr --help and every option of each command.
qtr="$tmp/root/usr/bin/qtr"
page=$(MANWIDTH=200 man --nh --nj -l "$tmp/root/usr/share/man/man1/qtr.1.gz" 2>/dev/null | col -b)
commands=$("$qtr" --help | sed -n 's/^  qtr \([a-z][a-z0-9-]*\).*/\1/p' | grep -vx help | sort -u)
[ -n "$commands" ] || bad "qtr --help lists no commands"
for c in $commands; do
  grep -q "^   qtr $c\b" <<<"$page" || bad "qtr(1) has no section for 'qtr $c'"
  for o in $("$qtr" help "$c" | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
    grep -qF -- "$o" <<<"$page" || bad "qtr(1) does not name option $o of 'qtr $c'"
  done
done
for w in "EXIT STATUS" "FILTER EXPRESSIONS"; do
  grep -q "^$w" <<<"$page" || bad "qtr(1) has no $w section"
done

echo "package: hardening, and no path of the build machine"
for f in $(find "$tmp/root" -type f \( -perm -u+x -o -name '*.so' \) | sort); do
  file -b "$f" | grep -q '^ELF' || continue
  name=${f#"$tmp/root"}
  hdr=$(readelf -h -l -d -s --wide "$f" 2>/dev/null)
  grep -q 'Type: *DYN' <<<"$hdr" || bad "$name: not position independent"
  grep -q 'GNU_RELRO' <<<"$hdr" || bad "$name: no RELRO"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$hdr" || bad "$name: not linked with -z now"
  grep -Eq 'R(UN)?PATH' <<<"$hdr" && bad "$name: has an RPATH/RUNPATH"
  grep -q '__stack_chk_fail' <<<"$hdr" || echo "package: note: $name calls no stack protector (no arrays on its stack)"
done
# Nothing installed names the tree it was built in.
if left=$(grep -rlF "$top/" "$tmp/root"); then
  bad "files that name the build tree $top: $left"
fi
echo "package: checks took $((SECONDS - t0)) s"

echo "package: install test in a clean Debian 12 root"
if [ "$(id -u)" -ne 0 ]; then
  echo "package: skipped: the install test needs root (mmdebstrap)"
elif ! command -v mmdebstrap >/dev/null; then
  bad "mmdebstrap is missing (bash scripts/setup installs it)"
else
  # This machine's own package sources, as apt reads them.
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources+=("$f")
  done
  mkdir -p "$tmp/pkgs"
  cp "${debs[@]}" scripts/test.d/package-inside.bash "$tmp/pkgs/"
  # The packages this machine has already downloaded are offered to the
  # root's apt (hard links, nothing copied); the rest comes from the sources.
  if ! mmdebstrap --variant=apt --mode=root --skip=essential/unlink --quiet \
      --aptopt='APT::Install-Recommends "false"' \
      --setup-hook='mkdir -p "$1/var/cache/apt/archives"; cp -al /var/cache/apt/archives/*.deb "$1/var/cache/apt/archives/" 2>/dev/null || true' \
      --customize-hook="copy-in $tmp/pkgs /tmp" \
      --customize-hook='chroot "$1" bash /tmp/pkgs/package-inside.bash' \
      bookworm /dev/null "${sources[@]}"; then
    bad "the install test failed"
  fi
fi
echo "package: took $((SECONDS - t0)) s"
[ "$fail" -eq 0 ] || exit 1
echo "package: all passed"
