#!/usr/bin/env bash
# Builds the kernel and initramfs of the real-kernel VM tests:
#   - downloads Debian 12's kernel image, its headers and its source (apt-get download, into
#     WORK/cache, reused when present);
#   - builds dummy_hcd with isochronous emulation (dummy_hcd-iso.patch) out of tree against
#     the headers of that exact kernel, and checks its vermagic against the stock module;
#   - packs an initramfs: busybox, the modules the tests load (with modules.dep), v4l2-ctl, the
#     programs under test with their shared libraries, tools/uvc-gadget-setup and the VM's init.
# The downloads, the unpacked kernel and the module are cached; the initramfs is packed anew
# each time (a few seconds), so it always holds the programs as last built.
#
# Usage: build-vm-image.sh [--bin-dir DIR] [--test-bin-dir DIR] [--work-dir DIR]
#                          [--gadget daemon|standin] [--kernel-version DEBIAN_VERSION]
# --bin-dir holds the daemon and the camera client (default build/bin), --test-bin-dir the test
# programs (default build/tests/bin).
# Output: WORK/image/vmlinuz, WORK/image/initrd.img, WORK/image/kernel-release.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin_dir=$repo/build/bin
test_bin_dir=$repo/build/tests/bin
work_dir=$repo/build/kernel-vm
gadget=daemon
deb_version=${UVCBRIDGE_KERNEL_VERSION:-}

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
    case "$1" in
        --bin-dir) bin_dir=$2; shift 2 ;;
        --test-bin-dir) test_bin_dir=$2; shift 2 ;;
        --work-dir) work_dir=$2; shift 2 ;;
        --gadget) gadget=$2; shift 2 ;;
        --kernel-version) deb_version=$2; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) echo "build-vm-image: unknown argument $1" >&2; exit 2 ;;
    esac
done
bin_dir=$(realpath -m "$bin_dir")
test_bin_dir=$(realpath -m "$test_bin_dir")
work_dir=$(realpath -m "$work_dir")
case "$gadget" in
    standin|daemon) ;;
    *) echo "build-vm-image: --gadget is standin or daemon" >&2; exit 2 ;;
esac

log() { echo "build-vm-image: $*"; }
die() { echo "build-vm-image: $*" >&2; exit 1; }

cache=$work_dir/cache
mkdir -p "$cache" "$work_dir/image"

# Host tools; installed when missing (the machine's registry is Debian's).
host_packages=(qemu-system-x86 busybox-static v4l-utils cpio kmod gcc-12 make patch xz-utils)
install_host_packages() {
    local missing=() p sudo=""
    for p in "${host_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    log "installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# The Debian version of the kernel (6.1.x-y) and its ABI name (6.1.0-N-amd64). An earlier run's
# choice is kept, so that a cached kernel is reused (also offline).
resolve_kernel() {
    local record=$cache/kernel-version
    if [ -z "$deb_version" ] && [ -f "$record" ]; then
        read -r deb_version abi < "$record"
        return 0
    fi
    if [ -z "$deb_version" ]; then
        deb_version=$(apt-cache policy linux-source-6.1 | awk '/Candidate:/ {print $2}')
        if [ -z "$deb_version" ] || [ "$deb_version" = "(none)" ]; then
            apt-get update -qq || true
            deb_version=$(apt-cache policy linux-source-6.1 | awk '/Candidate:/ {print $2}')
        fi
    fi
    [ -n "$deb_version" ] && [ "$deb_version" != "(none)" ] ||
        die "no linux-source-6.1 package known to apt"
    abi=$(apt-cache show "linux-image-amd64=$deb_version" 2>/dev/null |
          sed -n 's/^Depends:.*linux-image-\(6\.1\.0-[0-9]*-amd64\).*/\1/p' | head -n1)
    [ -n "$abi" ] || die "no linux-image-amd64 of version $deb_version"
    echo "$deb_version $abi" > "$record"
}

# apt-get download, once per package and version.
fetch() {
    local package=$1
    compgen -G "$cache/${package}_${deb_version}_*.deb" >/dev/null && return 0
    log "downloading $package $deb_version"
    (cd "$cache" && apt-get download -q "$package=$deb_version" >/dev/null 2>&1) ||
        { apt-get update -qq && (cd "$cache" && apt-get download -q "$package=$deb_version"); } ||
        die "cannot download $package=$deb_version"
}

deb_of() {
    compgen -G "$cache/${1}_${deb_version}_*.deb" | head -n1
}

# Unpacks the image, headers and kbuild packages into KERNEL/root, and dummy_hcd.c from the
# source tarball (streamed: the 140 MB tarball is never written out).
unpack_kernel() {
    local root=$kernel_dir/root common=${abi%-amd64}-common
    if [ ! -f "$kernel_dir/.unpacked" ]; then
        rm -rf "$kernel_dir"
        mkdir -p "$root" "$kernel_dir/src"
        local package
        for package in "linux-image-$abi-unsigned" "linux-headers-$abi" \
                       "linux-headers-$common" linux-kbuild-6.1; do
            dpkg-deb -x "$(deb_of "$package")" "$root"
        done
        depmod -b "$root" "$abi"
        log "extracting dummy_hcd.c"
        dpkg-deb --fsys-tarfile "$(deb_of linux-source-6.1)" |
            tar -xO ./usr/src/linux-source-6.1.tar.xz |
            tar -xJO linux-source-6.1/drivers/usb/gadget/udc/dummy_hcd.c > "$kernel_dir/src/dummy_hcd.c"
        [ -s "$kernel_dir/src/dummy_hcd.c" ] || die "dummy_hcd.c not found in linux-source-6.1"
        touch "$kernel_dir/.unpacked"
    fi
}

# The patched module, rebuilt when the patch is newer than it.
build_module() {
    local root=$kernel_dir/root mod=$kernel_dir/dummy_hcd-iso
    local ko=$mod/drivers/usb/gadget/udc/dummy_hcd.ko
    if [ ! -f "$ko" ] || [ "$here/dummy_hcd-iso.patch" -nt "$ko" ]; then
        log "building dummy_hcd with isochronous emulation"
        rm -rf "$mod"
        mkdir -p "$mod/drivers/usb/gadget/udc"
        cp "$kernel_dir/src/dummy_hcd.c" "$mod/drivers/usb/gadget/udc/"
        patch -s -d "$mod" -p1 < "$here/dummy_hcd-iso.patch"
        echo 'obj-m := dummy_hcd.o' > "$mod/drivers/usb/gadget/udc/Kbuild"
        # The headers' Makefile names its common half by an absolute path: point it here.
        sed -i "s|^include .*/usr/src/\(linux-headers-[^/]*-common/Makefile\)\$|include $root/usr/src/\1|" \
            "$root/usr/src/linux-headers-$abi/Makefile"
        make -s -C "$root/usr/src/linux-headers-$abi" M="$mod/drivers/usb/gadget/udc" modules \
            > "$mod/build.log" 2>&1 || { cat "$mod/build.log" >&2; die "module build failed"; }
    fi
    local stock
    stock=$(modinfo -F vermagic "$root/lib/modules/$abi/kernel/drivers/usb/gadget/udc/dummy_hcd.ko")
    [ "$(modinfo -F vermagic "$ko")" = "$stock" ] || die "vermagic of the patched module differs"
    iso_module=$ko
}

# Copies a program and the shared libraries it loads (ldd's list) into the initramfs tree.
add_program() {
    local program=$1 target=${2:-/bin/$(basename "$1")}
    install -D -m 755 "$program" "$rootfs$target"
    local lib
    for lib in $(ldd "$program" 2>/dev/null | grep -o '/[^ ]*'); do
        [ -e "$rootfs$lib" ] || install -D -m 755 "$(readlink -f "$lib")" "$rootfs$lib"
    done
}

# The modules the VM loads, with everything they depend on, and their modules.dep.
add_modules() {
    local root=$kernel_dir/root module path
    # vivid: a camera on the board, and a video node that is not the gadget's.
    for module in configfs libcomposite usb_f_uvc dummy_hcd usbip_vudc vhci_hcd uvcvideo \
                  vivid virtio_pci virtio_blk; do
        modprobe -d "$root" -S "$abi" --show-depends "$module" | awk '$1 == "insmod" {print $2}'
    done | sort -u | while read -r path; do
        install -D -m 644 "$path" "$rootfs${path#"$root"}"
    done
    cp "$root/lib/modules/$abi"/modules.{order,builtin,builtin.modinfo} "$rootfs/lib/modules/$abi/"
    depmod -b "$rootfs" "$abi"
    install -D -m 644 "$iso_module" "$rootfs/lib/test/dummy_hcd-iso.ko"
}

pack_initramfs() {
    rootfs=$work_dir/rootfs
    rm -rf "$rootfs"
    mkdir -p "$rootfs"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,config,out,test}

    install -m 755 /bin/busybox "$rootfs/bin/busybox"
    local applet
    for applet in $(/bin/busybox --list); do
        [ -e "$rootfs/bin/$applet" ] || ln -s busybox "$rootfs/bin/$applet"
    done
    add_modules
    add_program "$(command -v v4l2-ctl)"
    add_program "$test_bin_dir/uvcbridge-test-gadget"
    add_program "$test_bin_dir/uvcbridge-test-framecheck"
    add_program "$test_bin_dir/uvcbridge-test-usbip-link"
    add_program "$test_bin_dir/uvcbridge-test-usbfs"
    # The V4L2 camera source's own test, run against vivid.
    [ -x "$test_bin_dir/camera_tests" ] && add_program "$test_bin_dir/camera_tests"
    local program
    for program in uvcbridged uvcbridge-camera; do
        if [ -x "$bin_dir/$program" ]; then
            add_program "$bin_dir/$program"
        elif [ "$gadget" = daemon ]; then
            die "$bin_dir/$program is missing (needed with --gadget daemon)"
        fi
    done
    install -m 755 "$repo/tools/uvc-gadget-setup" "$rootfs/bin/uvc-gadget-setup"
    install -m 755 "$here/vm-init.sh" "$rootfs/init"
    echo "$abi" > "$rootfs/test/kernel-release"

    (cd "$rootfs" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > "$work_dir/image/initrd.img.new"
    mv "$work_dir/image/initrd.img.new" "$work_dir/image/initrd.img"
    cp "$kernel_dir/root/boot/vmlinuz-$abi" "$work_dir/image/vmlinuz"
    echo "$abi" > "$work_dir/image/kernel-release"
}

for program in uvcbridge-test-gadget uvcbridge-test-framecheck uvcbridge-test-usbip-link \
               uvcbridge-test-usbfs; do
    [ -x "$test_bin_dir/$program" ] || die "$test_bin_dir/$program is missing: build the tests first"
done
install_host_packages
resolve_kernel
kernel_dir=$work_dir/kernel-$deb_version
for package in "linux-image-$abi-unsigned" "linux-headers-$abi" \
               "linux-headers-${abi%-amd64}-common" linux-kbuild-6.1 linux-source-6.1; do
    fetch "$package"
done
unpack_kernel
build_module
pack_initramfs
log "kernel $abi ($deb_version), initramfs $(du -h "$work_dir/image/initrd.img" | cut -f1)"
