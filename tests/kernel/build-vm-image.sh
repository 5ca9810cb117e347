#!/usr/bin/env bash
# Builds the kernel and initramfs of the real-kernel VM tests, for amd64, arm64 or armhf:
#   - downloads Debian 12's kernel image for the architecture, its headers and the kernel source
#     (apt-get download, into WORK/cache, reused when present);
#   - builds dummy_hcd with isochronous emulation (dummy_hcd-iso.patch) out of tree against
#     the headers of that exact kernel (with the cross compiler for another architecture than
#     the build machine's), and checks its vermagic against the stock module;
#   - packs an initramfs: the modules the tests load (with modules.dep), the files of the
#     packages in vm-packages.txt (busybox, v4l2-ctl, ...) fetched for the architecture, the
#     programs under test, each ELF file with the shared libraries it needs (readelf, no target
#     code run), tools/uvc-gadget-setup and the VM's init.
# The downloads, the unpacked kernel and the module are cached; the initramfs is packed anew
# each time (a few seconds), so it always holds the programs as last built.
#
# Usage: build-vm-image.sh [--arch amd64|arm64|armhf] [--bin-dir DIR] [--test-bin-dir DIR]
#                          [--work-dir DIR] [--gadget daemon|standin]
#                          [--kernel-version DEBIAN_VERSION]
# --arch is the VM's architecture (default: the build machine's, or UVCBRIDGE_VM_ARCH); the
# programs of --bin-dir (the daemon and the camera client, default build/bin) and --test-bin-dir
# (the test programs, default build/tests/bin) must be built for it.
# Output: WORK/image/vmlinuz, WORK/image/initrd.img, WORK/image/kernel-release, WORK/image/arch.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
host_arch=$(dpkg --print-architecture)
arch=${UVCBRIDGE_VM_ARCH:-$host_arch}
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
        --arch) arch=$2; shift 2 ;;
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

# The architectures: Debian's kernel flavour and whether its image package has an -unsigned
# twin (the signed one needs shim's chain), the multiarch triplet, the kernel's ARCH, the
# qemu-user and qemu-system names and the ELF machine as readelf names it.
case "$arch" in
    amd64)
        flavour=amd64 image_suffix=-unsigned triplet=x86_64-linux-gnu kernel_arch=x86
        qemu_user=x86_64 qemu_system_package=qemu-system-x86 elf_machine="Advanced Micro Devices X86-64"
        ;;
    arm64)
        flavour=arm64 image_suffix=-unsigned triplet=aarch64-linux-gnu kernel_arch=arm64
        qemu_user=aarch64 qemu_system_package=qemu-system-arm elf_machine=AArch64
        ;;
    armhf)
        # The LPAE flavour: QEMU's virt machine places its PCI window above 4 GiB.
        flavour=armmp-lpae image_suffix="" triplet=arm-linux-gnueabihf kernel_arch=arm
        qemu_user=arm qemu_system_package=qemu-system-arm elf_machine=ARM
        ;;
    *) die "--arch is amd64, arm64 or armhf, not '$arch'" ;;
esac
foreign=false
[ "$arch" = "$host_arch" ] || foreign=true

cache=$work_dir/cache
mkdir -p "$cache" "$work_dir/image"

# Host tools, installed when missing (the machine's registry is Debian's): for another
# architecture its cross compiler (of the gcc version Debian built the kernel with) and
# qemu-user to list busybox's applets; that architecture becomes known to apt, for downloads.
host_packages=("$qemu_system_package" cpio kmod binutils make patch xz-utils)
if $foreign; then
    host_packages+=("gcc-12-${triplet//_/-}" qemu-user-static)
else
    host_packages+=(gcc-12)
fi
install_host_packages() {
    local missing=() p sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    if $foreign && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        log "adding the architecture $arch to apt"
        $sudo dpkg --add-architecture "$arch"
        $sudo apt-get update -qq
    fi
    for p in "${host_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

# The Debian version of the kernel (6.1.x-y) and its ABI name (6.1.0-N-FLAVOUR). An earlier run's
# choice is kept, so that a cached kernel is reused (also offline).
resolve_kernel() {
    local record=$cache/kernel-version-$arch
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
    abi=$(apt-cache show "linux-image-$flavour:$arch=$deb_version" 2>/dev/null |
          sed -n "s/^Depends:.*linux-image-\(6\.1\.0-[0-9]*-$flavour\).*/\1/p" | head -n1)
    [ -n "$abi" ] || die "no linux-image-$flavour:$arch of version $deb_version"
    echo "$deb_version $abi" > "$record"
}

# fetch PACKAGE ARCH: apt-get download of the kernel's version, once (ARCH "all" for a package of
# every architecture).
fetch() {
    local package=$1 spec=$1
    [ "$2" = all ] || spec=$1:$2
    deb_of "$1" "$2" >/dev/null && return 0
    log "downloading $spec $deb_version"
    (cd "$cache" && apt-get download -q "$spec=$deb_version" >/dev/null 2>&1) ||
        { apt-get update -qq && (cd "$cache" && apt-get download -q "$spec=$deb_version"); } ||
        die "cannot download $spec=$deb_version"
}

deb_of() {
    compgen -G "$cache/${1}_${deb_version}_$2.deb" | head -n1
}

# The kernel's packages: "PACKAGE ARCH" lines. The headers' build tools (linux-kbuild) are the
# build machine's.
kernel_packages() {
    echo "linux-image-$abi$image_suffix $arch"
    echo "linux-headers-$abi $arch"
    echo "linux-headers-${abi%-"$flavour"}-common all"
    echo "linux-kbuild-6.1 $host_arch"
}

# Unpacks the image, headers and kbuild packages into KERNEL/root, and dummy_hcd.c from the
# source tarball (streamed: the 140 MB tarball is never written out).
unpack_kernel() {
    local root=$kernel_dir/root package package_arch
    if [ ! -f "$kernel_dir/.unpacked" ]; then
        rm -rf "$kernel_dir"
        mkdir -p "$root" "$kernel_dir/src"
        while read -r package package_arch; do
            dpkg-deb -x "$(deb_of "$package" "$package_arch")" "$root"
        done < <(kernel_packages)
        depmod -b "$root" "$abi"
        log "extracting dummy_hcd.c"
        dpkg-deb --fsys-tarfile "$(deb_of linux-source-6.1 all)" |
            tar -xO ./usr/src/linux-source-6.1.tar.xz |
            tar -xJO linux-source-6.1/drivers/usb/gadget/udc/dummy_hcd.c > "$kernel_dir/src/dummy_hcd.c"
        [ -s "$kernel_dir/src/dummy_hcd.c" ] || die "dummy_hcd.c not found in linux-source-6.1"
        touch "$kernel_dir/.unpacked"
    fi
}

# The patched module, rebuilt when the patch is newer than it. For another architecture the
# cross compiler builds it (Debian's headers add the gcc version to CROSS_COMPILE themselves).
build_module() {
    local root=$kernel_dir/root mod=$kernel_dir/dummy_hcd-iso
    local ko=$mod/drivers/usb/gadget/udc/dummy_hcd.ko cross=()
    $foreign && cross=(ARCH="$kernel_arch" CROSS_COMPILE="$triplet-")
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
        make -s -C "$root/usr/src/linux-headers-$abi" M="$mod/drivers/usb/gadget/udc" "${cross[@]}" \
            modules > "$mod/build.log" 2>&1 || { cat "$mod/build.log" >&2; die "module build failed"; }
    fi
    local stock
    stock=$(modinfo -F vermagic "$root/lib/modules/$abi/kernel/drivers/usb/gadget/udc/dummy_hcd.ko")
    [ "$(modinfo -F vermagic "$ko")" = "$stock" ] || die "vermagic of the patched module differs"
    [ "$(machine_of "$ko")" = "$elf_machine" ] || die "the patched module is not built for $arch"
    iso_module=$ko
}

# ---- The VM's packages (vm-packages.txt) ----

# The lines of vm-packages.txt without comments, $TRIPLET replaced.
vm_package_lines() {
    sed 's/#.*//; s/\$TRIPLET/'"$triplet"'/g' "$here/vm-packages.txt" | awk 'NF'
}

# vm_package_deb DIR PACKAGE: the path of PACKAGE's .deb for the architecture in DIR, downloaded
# once (the version apt offers then).
vm_package_deb() {
    local dir=$1 package=$2
    if ! compgen -G "$dir/${package}_*_$arch.deb" >/dev/null &&
        ! compgen -G "$dir/${package}_*_all.deb" >/dev/null; then
        log "downloading $package:$arch" >&2
        (cd "$dir" && { apt-get download -q "$package:$arch" 2>/dev/null ||
            { apt-get update -qq && apt-get download -q "$package:$arch"; }; }) >/dev/null ||
            die "cannot download $package:$arch (tests/kernel/vm-packages.txt)"
    fi
    compgen -G "$dir/${package}_*.deb" | head -n1
}

# The packages of vm-packages.txt for the architecture, unpacked together into PACKAGES/root,
# anew when the list of packages changed.
unpack_vm_packages() {
    local dir=$work_dir/packages-$arch package debs=() deb
    mkdir -p "$dir/debs"
    for package in $(vm_package_lines | awk '{print $1}' | sort -u); do
        deb=$(vm_package_deb "$dir/debs" "$package")
        debs+=("$(basename "$deb")")
    done
    packages_root=$dir/root
    if [ "$(cat "$dir/unpacked" 2>/dev/null)" != "${debs[*]}" ]; then
        rm -rf "$packages_root"
        mkdir -p "$packages_root"
        for deb in "${debs[@]}"; do
            dpkg-deb -x "$dir/debs/$deb" "$packages_root"
        done
        echo "${debs[*]}" > "$dir/unpacked"
    fi
}

# ---- ELF files and the libraries they need, resolved without running them ----

machine_of() {
    readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p'
}

is_elf() {
    [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]
}

# resolve ROOT PATH: PATH under ROOT with its symbolic links followed inside ROOT ("" for the
# build machine's own files).
resolve() {
    local root=$1 path=$1$2 target hops=0
    while [ -L "$path" ] && [ $hops -lt 40 ]; do
        target=$(readlink "$path")
        case "$target" in
            /*) path=$root$target ;;
            *) path=$(dirname "$path")/$target ;;
        esac
        hops=$((hops + 1))
    done
    echo "$path"
}

# find_in_roots PATH: the first file at PATH, in the VM's packages or on the build machine,
# that is of the VM's ELF machine.
find_in_roots() {
    local root file
    for root in "$packages_root" ""; do
        file=$(resolve "$root" "$1")
        [ -f "$file" ] && [ "$(machine_of "$file")" = "$elf_machine" ] && { echo "$file"; return 0; }
    done
    return 1
}

# The VM paths already copied into the image.
declare -A in_image=()

# add_elf_needs FILE VM_PATH: FILE's program interpreter and the shared libraries it needs
# (DT_NEEDED, looked up along its DT_RUNPATH or DT_RPATH, then the multiarch and plain library
# directories, as the VM's loader does), recursively.
add_elf_needs() {
    local file=$1 vm_path=$2 dynamic interp needed dir dirs=() found
    interp=$(readelf -l "$file" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    if [ -n "$interp" ] && [ -z "${in_image[$interp]:-}" ]; then
        found=$(find_in_roots "$interp") || die "$file needs the loader $interp for $arch, which is not there"
        add_file "$found" "$interp"
    fi
    dynamic=$(readelf -d "$file" 2>/dev/null) || return 0
    local runpath
    runpath=$(sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p' <<< "$dynamic" | tr ':' ' ')
    for dir in $runpath; do
        dirs+=("${dir//\$ORIGIN/$(dirname "$vm_path")}")
    done
    dirs+=("/lib/$triplet" "/usr/lib/$triplet" /lib /usr/lib)
    for needed in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<< "$dynamic"); do
        found=""
        for dir in "${dirs[@]}"; do
            [ -n "${in_image[$dir/$needed]:-}" ] && { found=yes; break; }
            found=$(find_in_roots "$dir/$needed") && { add_file "$found" "$dir/$needed"; break; }
        done
        [ -n "$found" ] || die "$vm_path needs $needed for $arch: add its package to" \
            "tests/kernel/vm-packages.txt (or install it on this machine as $needed:$arch)"
    done
}

# add_file FILE VM_PATH: a copy of FILE at VM_PATH in the image; an ELF file must be of the VM's
# machine, and brings the libraries it needs.
add_file() {
    local file=$1 vm_path=$2 machine
    in_image[$vm_path]=1
    if ! is_elf "$file"; then
        install -D -m "$(stat -c %a "$file")" "$file" "$rootfs$vm_path"
        return 0
    fi
    machine=$(machine_of "$file")
    [ "$machine" = "$elf_machine" ] ||
        die "$file is a program for $machine, not $elf_machine: give the $arch build's programs"
    install -D -m 755 "$file" "$rootfs$vm_path"
    add_elf_needs "$file" "$vm_path"
}

# A program of the build at /bin in the image.
add_program() {
    add_file "$1" "/bin/$(basename "$1")"
}

# The files that vm-packages.txt names, from the unpacked packages (a directory whole).
add_package_files() {
    local path file
    for path in $(vm_package_lines | awk '{ for (i = 2; i <= NF; i++) print $i }'); do
        [ -e "$packages_root$path" ] || die "no $path in the packages of tests/kernel/vm-packages.txt"
        while read -r file; do
            add_file "$(resolve "$packages_root" "$file")" "$file"
        done < <(cd "$packages_root" && find ".$path" \( -type f -o -type l \) | sed 's/^\.//')
    done
}

# busybox's applets as links; listing them runs the VM's busybox (under qemu-user for another
# architecture than the build machine's).
add_busybox_links() {
    local busybox=$rootfs/bin/busybox applet list
    [ -x "$busybox" ] || die "vm-packages.txt must give /bin/busybox"
    if $foreign; then
        list=$("qemu-$qemu_user-static" "$busybox" --list)
    else
        list=$("$busybox" --list)
    fi
    for applet in $list; do
        [ -e "$rootfs/bin/$applet" ] || ln -s busybox "$rootfs/bin/$applet"
    done
}

# The modules the VM loads, with everything they depend on, and their modules.dep.
add_modules() {
    local root=$kernel_dir/root module path
    # vivid: a camera on the board, and a video node that is not the gadget's; ext4: the boot
    # test's root file system.
    for module in configfs libcomposite usb_f_uvc dummy_hcd usbip_vudc vhci_hcd uvcvideo \
                  vivid virtio_pci virtio_blk ext4; do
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

    add_package_files
    add_busybox_links
    add_modules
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
    echo "$arch" > "$work_dir/image/arch"
}

# The build's programs first, before anything is downloaded for the wrong architecture.
for program in uvcbridge-test-gadget uvcbridge-test-framecheck uvcbridge-test-usbip-link \
               uvcbridge-test-usbfs; do
    [ -x "$test_bin_dir/$program" ] || die "$test_bin_dir/$program is missing: build the tests first"
    machine=$(machine_of "$test_bin_dir/$program")
    [ "$machine" = "$elf_machine" ] || die "$test_bin_dir/$program is a program for $machine," \
        "not $elf_machine: give the $arch build's programs"
done
install_host_packages
resolve_kernel
kernel_dir=$work_dir/kernel-$deb_version-$arch
while read -r package package_arch; do
    fetch "$package" "$package_arch"
done < <(kernel_packages; echo "linux-source-6.1 all")
unpack_kernel
build_module
unpack_vm_packages
pack_initramfs
log "$arch kernel $abi ($deb_version), initramfs $(du -h "$work_dir/image/initrd.img" | cut -f1)"
