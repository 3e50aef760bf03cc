#!/usr/bin/env bash
# Unpacks Debian's armel builds of the libraries the tree links (SQLite, GoogleTest,
# GoogleMock, Google Benchmark, libsndfile with the codec libraries it loads, and the
# header-only nlohmann-json and CLI11) into a sysroot folder for the armel cross build.
#
# The packages come from the armel architecture of the same Debian release, fetched with
# apt-get download and unpacked with dpkg-deb. They are not installed as :armel packages:
# a multiarch install needs libc6-dev:armel and linux-libc-dev:armel at exactly the
# host's versions, and the host's security updates have no armel builds, so apt refuses
# it on an up-to-date machine. The cross compiler brings its own C library instead.
#
#   cmake/armel/sysroot.sh build/armel-sysroot
set -euo pipefail

sysroot=${1:?usage: sysroot.sh FOLDER}
packages=(libsqlite3-0 libsqlite3-dev libgtest-dev libgmock-dev libbenchmark1debian libbenchmark-dev
          libsndfile1 libsndfile1-dev
          # What libsndfile1 needs: the cross linker resolves them when it links a program
          # against libsndfile, and the loader under qemu-arm loads them.
          libflac12 libogg0 libvorbis0a libvorbisenc2 libopus0 libmp3lame0 libmpg123-0)
# Packages of every architecture at once (headers only), named without one.
common=(nlohmann-json3-dev libcli11-dev)

wanted=""
for p in "${packages[@]/%/:armel}" "${common[@]}"; do
  version=$(apt-cache policy "$p" 2>/dev/null | awk '/Candidate:/ {print $2}')
  wanted+="$p=${version:-none}"$'\n'
done
if [ -f "$sysroot/.complete" ] && [ "$(cat "$sysroot/.complete")" = "$wanted" ]; then
  exit 0
fi
if printf '%s' "$wanted" | grep -q '=none$\|=(none)$'; then
  if [ "$(id -u)" != 0 ]; then
    echo "the armel package lists are missing; run as root:"
    echo "  dpkg --add-architecture armel && apt-get update"
    exit 1
  fi
  echo "adding the armel architecture to apt"
  dpkg --add-architecture armel
  apt-get update -qq
  exec "$0" "$@"
fi

downloads=$(mktemp -d)
trap 'rm -rf "$downloads"' EXIT
chmod 755 "$downloads"
echo "fetching armel libraries: ${packages[*]} ${common[*]}"
(cd "$downloads" && apt-get download -qq -o APT::Sandbox::User=root "${packages[@]/%/:armel}" "${common[@]}")
rm -rf "$sysroot"
mkdir -p "$sysroot"
for deb in "$downloads"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
printf '%s' "$wanted" > "$sysroot/.complete"
