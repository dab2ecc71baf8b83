#!/usr/bin/env bash
# The gSOAP runtime's sources (stdsoap2.cpp and stdsoap2.h) of the same
# version as the installed soapcpp2, from Debian's gsoap source package, for
# builds that have no Debian library to link (the mingw-w64 cross-build).
#   scripts/gsoap-source.sh DIR    prints DIR/gsoap-VERSION/gsoap when ready
# The source package is fetched with apt through a private state folder in
# DIR (the machine's own Debian archive entries, as deb-src): the system's
# apt configuration is not changed. apt checks the files against the signed
# index; only the two runtime files are taken from the tarball.
set -euo pipefail
dir=${1:?usage: gsoap-source.sh DIR}
version=$(dpkg-query -W -f '${Version}' gsoap 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "gsoap-source: the gsoap package is not installed" >&2
  exit 1
fi
upstream=${version%%-*}
upstream=${upstream#*:}
dest="$dir/gsoap-$upstream/gsoap"
if [ -f "$dest/stdsoap2.cpp" ] && [ -f "$dest/stdsoap2.h" ]; then
  echo "$dest"
  exit 0
fi
mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/apt/sources.list.d" "$dir/download"
# Every Debian archive entry of the machine, the same archive as source.
rm -f "$dir/apt/sources.list.d/"*
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  grep -q 'debian-archive-keyring' "$f" || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$dir/apt/sources.list.d/$(basename "$f")"
done
: >"$dir/apt/sources.list"
if [ -f /etc/apt/sources.list ]; then
  { grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -i debian | sed 's/^deb[[:space:]]/deb-src /'; } \
    >"$dir/apt/sources.list" || true
fi
opts=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o "Dir::Etc::SourceParts=$dir/apt/sources.list.d"
      -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache" -o "APT::Sandbox::User=root")
if ! apt-get "${opts[@]}" -q update >"$dir/apt/update.log" 2>&1 &&
   ! { sleep 5; apt-get "${opts[@]}" -q update >"$dir/apt/update.log" 2>&1; }; then
  echo "gsoap-source: the source index could not be fetched" >&2
  tail -5 "$dir/apt/update.log" >&2
  exit 1
fi
if ! (cd "$dir/download" && apt-get "${opts[@]}" -q source --download-only "gsoap=$version") \
     >"$dir/apt/source.log" 2>&1; then
  echo "gsoap-source: the gsoap $version source package could not be fetched" >&2
  tail -5 "$dir/apt/source.log" >&2
  exit 1
fi
orig=$(ls "$dir/download/"gsoap_"$upstream".orig.tar.* | head -1)
tar -xf "$orig" -C "$dir" "gsoap-$upstream/gsoap/stdsoap2.cpp" "gsoap-$upstream/gsoap/stdsoap2.h"
echo "$dest"
