#!/usr/bin/env bash
# open62541 for the OPC UA backend, when no libopen62541-*-dev is installed. Debian 13
# packages it; Debian 12 does not, but Debian 13's source package builds here as it is.
# So: from Debian's own package registry if apt has it (Debian 13), else from the
# packages built earlier on this machine (the cache), else built: the source package
# from Debian 13 on the mirror this machine's apt uses (a sources file of our own, read
# through apt's options, so the machine's sources and lists stay as they are), its
# build dependencies from this machine's sources, dpkg-buildpackage -b; the packages
# go into the cache, which `make clean` leaves alone, and are installed. One line says
# what it does; the whole output goes to the log.
#   tools/ensure-open62541.sh LOG        VARKELON_PACKAGE_CACHE: the cache (default
#                                        /var/cache/varkelon/packages)
set -euo pipefail
log=$1
cache=${VARKELON_PACKAGE_CACHE:-/var/cache/varkelon/packages}
suite=trixie  # Debian 13, whose open62541 is 1.4
dev=libopen62541-1.4-dev
tools=libopen62541-1.4-tools  # its CMake package names the tools' folder

installed() { dpkg-query -W -f='${Status}\n' "$1" 2> /dev/null | grep -q "install ok installed"; }
if installed 'libopen62541-*-dev' && installed 'libopen62541-*-tools'; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing: open62541 ($dev), which Debian 12 builds from Debian 13's source package." >&2
  echo "Build and install it with:" >&2
  echo "  sudo $0 $log" >&2
  exit 1
fi
mkdir -p "$(dirname "$log")"
export DEBIAN_FRONTEND=noninteractive
start=$(date +%s)
fail() {
  tail -n 25 "$log"
  echo "$1; the whole output is in $log." >&2
  exit 1
}

# Debian 13 and later: the registry has it.
if apt-cache policy "$dev" 2> /dev/null | grep -q 'Candidate: [0-9]'; then
  echo "Installing open62541 ($dev; apt's output goes to $log) ..."
  apt-get install -y -q "$dev" "$tools" > "$log" 2>&1 || fail "Installing $dev failed"
  echo "Installed in $(($(date +%s) - start)) s."
  exit 0
fi

arch=$(dpkg --print-architecture)
cached() {
  ls "$cache"/libopen62541-1.4_*_"$arch".deb "$cache"/"$dev"_*_"$arch".deb \
    "$cache"/"$tools"_*_all.deb 2> /dev/null
}
if [ "$(cached | wc -l)" -eq 3 ]; then
  echo "Installing open62541 from the packages built before in $cache (output in $log) ..."
  # shellcheck disable=SC2046
  apt-get install -y -q $(cached) > "$log" 2>&1 || fail "Installing the built open62541 failed"
  echo "Installed in $(($(date +%s) - start)) s."
  exit 0
fi

. "$(dirname "$0")/apt-sources.sh"
mirror=$(debian_mirror)
[ -n "$mirror" ] || {
  echo "Cannot build open62541: this machine's apt sources name no Debian 12 (bookworm) main source." >&2
  exit 1
}
echo "Building open62541 from Debian 13's source package on $mirror, once for this machine" \
  "(a few minutes; the packages are kept in $cache, the output goes to $log) ..."
work=$(mktemp -d /var/tmp/varkelon-open62541.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # apt's download user reads and writes here
mkdir -p "$work/lists/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb-src [signed-by=$keyring] $mirror $suite main" > "$work/sources.list"
newer=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/none"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
mkdir -p "$work/none" "$work/cache/archives/partial"
jobs=$(nproc)
{
  apt-get "${newer[@]}" update -q &&
    (cd "$work" && apt-get "${newer[@]}" source -q open62541) &&
    source_dir=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'open62541-*' | head -n 1) &&
    apt-get build-dep -y -q "$source_dir" &&
    (cd "$source_dir" &&
      DEB_BUILD_OPTIONS="nocheck noddebs parallel=$jobs" dpkg-buildpackage -b -uc -us)
} > "$log" 2>&1 || fail "Building open62541 failed"
mkdir -p "$cache"
rm -f "$cache"/libopen62541-*.deb
cp "$work"/libopen62541-*.deb "$cache"/
# shellcheck disable=SC2046
apt-get install -y -q $(cached) >> "$log" 2>&1 || fail "Installing the built open62541 failed"
echo "Built and installed in $(($(date +%s) - start)) s."
