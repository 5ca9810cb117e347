#!/usr/bin/env bash
# Installs the Debian package on a fresh Debian: a minimal debootstrap of this machine's release
# in a chroot, where `apt install ./uvcbridged_*.deb` must fetch every dependency the package
# declares, then runs each program's --help there.
#   fresh-install.sh BUILD_DIR
set -euo pipefail
build=$1

[ "$(id -u)" -eq 0 ] || { echo "needs root for debootstrap and chroot: skipped"; exit 77; }
command -v debootstrap >/dev/null ||
    { echo "debootstrap is not installed (tools/install-deps installs it): skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

# This machine's release and Debian mirror, from its own apt sources.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/debian.sources; do
    [ -s "$file" ] && sources+=("$file")
done
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p; s/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' \
         "${sources[@]}" 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; exit 1; }
rm -f "$root/etc/apt/sources.list"
for file in "${sources[@]}"; do cp "$file" "$root$file"; done

cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
cp "$work"/package/uvcbridged_*.deb "$root/tmp/"

chroot "$root" sh -c 'cd /tmp && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt install -y -qq ./uvcbridged_*.deb' >"$work/apt.log" 2>&1 ||
    { tail -n 30 "$work/apt.log"; exit 1; }
grep -E '^Setting up uvcbridged ' "$work/apt.log"

for program in uvcbridged uvcbridgectl uvcbridge-camera uvc-gadget-setup; do
    chroot "$root" "$program" --help >"$work/help.txt" 2>&1 ||
        { echo "$program --help failed in the fresh system:"; cat "$work/help.txt"; exit 1; }
    grep -q "Usage: $program" "$work/help.txt" ||
        { echo "$program --help printed no usage:"; cat "$work/help.txt"; exit 1; }
done
echo "installed on a fresh $suite; there: $(chroot "$root" uvcbridged --help | head -n 1)"
