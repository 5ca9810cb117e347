#!/usr/bin/env bash
# The Debian package on a fresh Debian, installed with apt and, with --vm-dir, booted with
# systemd on the real kernel:
#   1. a Debian root of this machine's release: debootstrap's minbase with systemd, udev, kmod,
#      v4l-utils (the host's captures) and the dependencies the package declares, nothing else;
#      made once and cached by that package list;
#   2. on every run a copy of it, where `apt install ./uvcbridged_*.deb` must find every
#      dependency in place (it downloads nothing), each program's --help runs and no unit is
#      enabled;
#   3. with --vm-dir DIR (the real-kernel VM's work directory, its image built): gadget.conf set
#      for the VM's UDC and the three units enabled, as a user does; the kernel's modules and the
#      boot checks added; the root written to an ext4 image (mkfs.ext4 -d) and booted through the
#      VM harness's initramfs (run-vm-test.sh boot), where systemd brings the webcam up and
#      boot-checks.sh runs the stages.
#   fresh-install.sh BUILD_DIR [--vm-dir DIR]
# UVCBRIDGE_BOOT_STREAM_SECONDS: how long each stream of the journal's budget lasts (default 10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
shift
vm_dir=""
while [ $# -gt 0 ]; do
    case "$1" in
        --vm-dir) vm_dir=$(realpath -m "$2"); shift 2 ;;
        *) echo "fresh-install: unknown argument $1" >&2; exit 2 ;;
    esac
done

[ "$(id -u)" -eq 0 ] || { echo "needs root for debootstrap and chroot: skipped"; exit 77; }
command -v debootstrap > /dev/null ||
    { echo "debootstrap is not installed (tools/install-deps installs it): skipped"; exit 77; }
log() { echo "fresh-install: $*"; }

state=$build/fresh-debian
work=$state/run
rm -rf "$work"
mkdir -p "$work"
root=$work/root

cpack --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
debs=("$work"/package/uvcbridged_*.deb)
deb=${debs[0]}

# This machine's release and Debian mirror, from its own apt sources.
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/debian.sources; do
    [ -s "$file" ] && sources+=("$file")
done
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p; s/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' \
         "${sources[@]}" 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

# The package's dependencies by name (the first of alternatives), and the root's whole list.
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g')
# shellcheck disable=SC2086  # the names are words
packages=$(printf '%s\n' systemd systemd-sysv udev kmod v4l-utils $depends | LC_ALL=C sort -u |
           tr '\n' ' ')
key=$(echo "$suite $mirror $packages" | sha256sum | cut -c1-16)
base=$state/debian-root-$key

make_base_root() {
    log "making a Debian $suite root: $packages"
    rm -rf "$state"/debian-root-*
    debootstrap --variant=minbase --include=systemd,systemd-sysv,udev,kmod "$suite" "$base.new" \
        "$mirror" > "$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log"; exit 1; }
    rm -f "$base.new/etc/apt/sources.list"
    for file in "${sources[@]}"; do cp "$file" "$base.new$file"; done
    # shellcheck disable=SC2086  # the package names are words
    chroot "$base.new" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends $packages && apt-get clean" \
        > "$work/base-apt.log" 2>&1 || { tail -n 30 "$work/base-apt.log"; exit 1; }
    mv "$base.new" "$base"
}
[ -d "$base" ] || make_base_root
cp -a "$base" "$root"

cp "$deb" "$root/tmp/"
chroot "$root" sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q /tmp/${deb##*/}" \
    > "$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log"; exit 1; }
grep -E '^Setting up uvcbridged ' "$work/apt.log"
if grep -E '^Get:' "$work/apt.log" | grep -v ' /tmp/uvcbridged_'; then
    echo "the package needs more than it declares: apt downloaded the above"
    exit 1
fi

for program in uvcbridged uvcbridgectl uvcbridge-camera uvc-gadget-setup; do
    chroot "$root" "$program" --help > "$work/help.txt" 2>&1 ||
        { echo "$program --help failed in the fresh system:"; cat "$work/help.txt"; exit 1; }
    grep -q "Usage: $program" "$work/help.txt" ||
        { echo "$program --help printed no usage:"; cat "$work/help.txt"; exit 1; }
done
units=(uvc-gadget.service uvcbridged.service uvcbridge-camera.service)
for unit in "${units[@]}"; do
    enabled=$(systemctl --root="$root" is-enabled "$unit" 2>&1 || true)
    [ "$enabled" = disabled ] || { echo "$unit is $enabled after the install"; exit 1; }
done
log "installed on a fresh $suite; there: $(chroot "$root" uvcbridged --help | head -n 1)"
[ -n "$vm_dir" ] || exit 0

# ---- Booted with systemd on the VM's kernel ----

[ -f "$vm_dir/image/initrd.img" ] || { echo "no VM image in $vm_dir: run build-vm-image.sh"; exit 1; }
command -v mkfs.ext4 > /dev/null ||
    { echo "mkfs.ext4 is not installed (tools/install-deps installs e2fsprogs)"; exit 1; }
abi=$(cat "$vm_dir/image/kernel-release")

# The modules the VM's tests load, with the patched dummy_hcd in place of the stock one, so that
# udev and modprobe find them as on a board.
modules=$root/lib/modules/$abi
rm -rf "$modules"
mkdir -p "$root/lib/modules"
cp -a "$vm_dir/rootfs/lib/modules/$abi" "$modules"
install -m 644 "$vm_dir/rootfs/lib/test/dummy_hcd-iso.ko" \
    "$modules/kernel/drivers/usb/gadget/udc/dummy_hcd.ko"
depmod -b "$root" "$abi"

# The checks, with the VM harness's functions and the frame checker.
lib=$root/usr/local/lib/uvcbridge-test
install -D -m 644 "$here/../kernel/vm-init.sh" "$lib/vm-init.sh"
install -D -m 644 "$here/boot-checks.sh" "$lib/boot-checks.sh"
checker=$build/tests/bin/uvcbridge-test-framecheck
install -D -m 755 "$checker" "$root/usr/local/bin/uvcbridge-test-framecheck"
for library in $(ldd "$checker" | grep -o '/[^ ]*'); do
    [ -e "$root$library" ] || install -D -m 644 "$(readlink -f "$library")" "$root$library"
done
sed "s/^Environment=BUDGET_STREAM_SECONDS=.*/Environment=BUDGET_STREAM_SECONDS=${UVCBRIDGE_BOOT_STREAM_SECONDS:-10}/" \
    "$here/uvcbridge-boot-test.service" > "$root/etc/systemd/system/uvcbridge-boot-test.service"
cp "$deb" "$root/var/tmp/uvcbridged.deb"

# What a user does: the formats and the VM's high-bandwidth packets in gadget.conf, and the
# three units enabled.
sed -i 's|^GADGET_OPTIONS=.*|GADGET_OPTIONS=--format YUYV:640x480@30/15,1280x720@10 --format MJPEG:640x480@30/15,1280x720@30 --maxpacket 3072 --udc auto|' \
    "$root/etc/uvcbridge/gadget.conf"
systemctl --root="$root" enable "${units[@]}" uvcbridge-boot-test.service 2> "$work/enable.log"
# Not a first boot (no prompts on the console), and no timers that would look for the network.
od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$root/etc/machine-id"
echo uvcbridge-board > "$root/etc/hostname"
systemctl --root="$root" mask systemd-firstboot.service apt-daily.timer apt-daily-upgrade.timer \
    2>> "$work/enable.log"

size=$(( $(du -sm "$root" | cut -f1) + 512 ))
mkfs.ext4 -q -F -L uvcroot -d "$root" "$work/root.img" "${size}M"
# The image holds it now.
rm -rf "$root"
# Two boots of the same disk: the UDC's driver loaded late (after the units started), then the
# UDC there from the start and every other stage, the package's removal last.
status=0
for scenario in boot-late-udc boot; do
    log "booting the root ($size MB) on kernel $abi: $scenario"
    "$here/../kernel/run-vm-test.sh" --work-dir "$vm_dir" --root-disk "$work/root.img" \
        --timeout 900 "$scenario" || status=1
done
exit $status
