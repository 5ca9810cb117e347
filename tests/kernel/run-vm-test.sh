#!/usr/bin/env bash
# Boots the real-kernel test VM (built by build-vm-image.sh) for one scenario and reports its
# verdicts; exits 0 only when the VM printed "UVCTEST RESULT PASS".
#
# Usage: run-vm-test.sh [--work-dir DIR] [--gadget daemon|standin] [--accel auto|kvm|tcg]
#                       [--timeout SECONDS] [--frames N] [--disconnect unbind|soft]
#                       [--root-disk FILE] SCENARIO | --script FILE
# Scenarios: control-uvc11 control-uvc15 (stock modules, usbip-vudc on vhci_hcd: enumeration,
#            format list, probe and commit read back, STREAMON/STREAMOFF at UVC 1.1 and 1.5),
#            stream (YUYV and MJPEG at two sizes, NV12 with the stand-in, then a second stream),
#            disconnect (USB disconnect while streaming, then a reconnect that streams again),
#            gadget-restart (the gadget program killed and started again, then the host streams
#            again), cable-pull-idle and cable-pull-streaming (the host port powered off and on,
#            before a stream and in mid-stream, then YUYV and MJPEG streams), other-nodes (vivid
#            loaded and unloaded, uvcvideo detached through usbfs and reattached, idle and while
#            streaming), layout (format directories yuyv, nv12, mjpeg, frames largest first:
#            every format and frame negotiated and streamed), vivid-camera (the camera client
#            captures from vivid), gst-camera (the same through the GStreamer pipeline
#            "v4l2src device=VIVID" for YUYV, NV12 and MJPEG hosts), raw-camera (the camera client
#            encodes raw Y4M recordings for MJPEG streams, whose frames must decode near them),
#            controls (the host lists, sets and reads the webcam's controls; brightness moves the
#            pattern's luma; v4l2-compliance passes the control tests), frame-rate (a 20 s
#            MJPEG 1280x720@30 stream the camera client encodes: the host gets at least 97 % of
#            its frames, none dropped by the daemon's rate cap), camera-restart (the camera client
#            killed and started again while the host captures: the capture gets frames again).
#            --script FILE runs FILE in
#            the VM instead, sourced by its init
#            with the patched dummy_hcd loaded (for experiments). boot (with --root-disk FILE,
#            an ext4 image of a root file system, the second disk) loads the patched dummy_hcd and
#            switches to that root, whose own init runs from there (the package's boot test);
#            boot-late-udc leaves the UDC's driver to the root.
# Gadget: --gadget daemon (the default) runs uvcbridged and uvcbridge-camera with their default
# paths; UVCBRIDGE_DAEMON_ARGS and UVCBRIDGE_CAMERA_ARGS pass them arguments. --gadget standin
# runs uvcbridge-test-gadget, the harness's own check.
#
# The VM is of the architecture the image was built for (WORK/image/arch: amd64, arm64 or
# armhf), booted with that architecture's QEMU: qemu-system-x86_64, or qemu-system-aarch64 -M virt
# -cpu cortex-a57, or qemu-system-arm -M virt -cpu cortex-a15. The run fails unless the VM's
# `uname -m` and the ELF machine of the programs it runs are that architecture's.
#
# The run's files are in WORK/runs/GADGET/SCENARIO: console.log, frames/ with the captured
# streams and frames/logs/ with the gadget programs' logs and the kernel's. --accel auto uses
# KVM for the build machine's own architecture when /dev/kvm works and falls back to TCG
# (remembered in WORK/kvm-broken); UVCBRIDGE_VM_ACCEL sets the default.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work_dir=$repo/build/kernel-vm
gadget=daemon
accel=${UVCBRIDGE_VM_ACCEL:-auto}
timeout=480
frames=30
disconnect=unbind
scenario=""
script=""
root_disk=""

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

while [ $# -gt 0 ]; do
    case "$1" in
        --work-dir) work_dir=$2; shift 2 ;;
        --gadget) gadget=$2; shift 2 ;;
        --accel) accel=$2; shift 2 ;;
        --timeout) timeout=$2; shift 2 ;;
        --frames) frames=$2; shift 2 ;;
        --disconnect) disconnect=$2; shift 2 ;;
        --script) script=$(realpath "$2"); scenario=script; shift 2 ;;
        --root-disk) root_disk=$(realpath "$2"); shift 2 ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "run-vm-test: unknown option $1" >&2; exit 2 ;;
        *) scenario=$1; shift ;;
    esac
done
case "$scenario" in
    control-uvc11|control-uvc15|stream|disconnect|gadget-restart|cable-pull-idle) ;;
    cable-pull-streaming|other-nodes|layout|vivid-camera|raw-camera|controls|gst-camera) ;;
    frame-rate|camera-restart) ;;
    script) ;;
    boot|boot-late-udc)
        [ -n "$root_disk" ] || { echo "run-vm-test: $scenario needs --root-disk" >&2; exit 2; } ;;
    *) echo "run-vm-test: name a scenario (see --help)" >&2; exit 2 ;;
esac
case "$gadget" in standin|daemon) ;; *) echo "run-vm-test: bad --gadget" >&2; exit 2 ;; esac
case "$accel" in auto|kvm|tcg) ;; *) echo "run-vm-test: bad --accel" >&2; exit 2 ;; esac
case "$disconnect" in unbind|soft) ;; *) echo "run-vm-test: bad --disconnect" >&2; exit 2 ;; esac
[[ "$frames" =~ ^[1-9][0-9]*$ && "$timeout" =~ ^[1-9][0-9]*$ ]] ||
    { echo "run-vm-test: --frames and --timeout are positive numbers" >&2; exit 2; }

work_dir=$(realpath -m "$work_dir")
image=$work_dir/image
[ -f "$image/vmlinuz" ] && [ -f "$image/initrd.img" ] ||
    { echo "run-vm-test: no image in $image; run build-vm-image.sh first" >&2; exit 1; }

# The architecture's QEMU, machine, CPU and console; the VM's `uname -m` and the ELF machine
# (e_machine) of its programs; the build machine's `uname -m` on which KVM can run it.
arch=$(cat "$image/arch" 2>/dev/null || echo amd64)
case "$arch" in
    amd64)
        qemu=qemu-system-x86_64 machine=() cpu=() console=ttyS0
        vm_machine=x86_64 elf_machine=62 kvm_host=x86_64
        ;;
    arm64)
        # -cpu max emulates pointer authentication, which boots four times slower.
        qemu=qemu-system-aarch64 machine=(-M virt) cpu=(-cpu cortex-a57) console=ttyAMA0
        vm_machine=aarch64 elf_machine=183 kvm_host=aarch64
        ;;
    armhf)
        qemu=qemu-system-arm machine=(-M virt) cpu=(-cpu cortex-a15) console=ttyAMA0
        vm_machine=armv7l elf_machine=40 kvm_host=none
        ;;
    *) echo "run-vm-test: $image/arch names no architecture known here: $arch" >&2; exit 1 ;;
esac

run_dir=$work_dir/runs/$gadget/$scenario
rm -rf "$run_dir"
mkdir -p "$run_dir/config/test" "$run_dir/frames"

# The run's settings, as a second cpio archive after the image's (the kernel unpacks both).
# Values are quoted for the VM's sh, so that arguments stay words and nothing else.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
{
    echo "SCENARIO=$scenario"
    echo "GADGET=$gadget"
    echo "STREAM_FRAMES=$frames"
    echo "DISCONNECT_METHOD=$disconnect"
    echo "DAEMON_ARGS=$(quote "${UVCBRIDGE_DAEMON_ARGS:-}")"
    echo "CAMERA_ARGS=$(quote "${UVCBRIDGE_CAMERA_ARGS:-}")"
} > "$run_dir/config/test/config"
[ -z "$script" ] || cp "$script" "$run_dir/config/test/script.sh"
(cd "$run_dir/config" && find . | cpio -o -H newc --quiet) | gzip -1 > "$run_dir/config.cpio.gz"
cat "$image/initrd.img" "$run_dir/config.cpio.gz" > "$run_dir/initrd.img"

# Room for the captured streams: a sparse raw disk the VM writes a tar to.
truncate -s 1G "$run_dir/out.img"

kvm_usable() {
    [ "$(uname -m)" = "$kvm_host" ] && [ -r /dev/kvm ] && [ -w /dev/kvm ] &&
        [ ! -f "$work_dir/kvm-broken" ]
}

qemu_pid=""
stop_qemu() {
    [ -n "$qemu_pid" ] && kill -9 "$qemu_pid" 2>/dev/null && wait "$qemu_pid" 2>/dev/null
    qemu_pid=""
}
trap stop_qemu EXIT
trap 'stop_qemu; exit 143' TERM INT

# The root file system of the boot scenario: the second disk, /dev/vdb.
root_args=()
[ -z "$root_disk" ] ||
    root_args=(-drive "file=$root_disk,format=raw,if=none,id=root" -device virtio-blk-pci,drive=root)

# boot ACCEL SECONDS_TO_INIT: runs the VM to its end; returns 3 when the VM's init did not start
# within SECONDS_TO_INIT (a KVM that cannot boot this kernel), 4 on the overall time-out.
boot() {
    local accel_args=(-accel tcg "${cpu[@]}") init_deadline=$2 started=$SECONDS
    [ "$1" = kvm ] && accel_args=(-accel kvm -cpu host)
    : > "$run_dir/console.log"
    "$qemu" "${machine[@]}" "${accel_args[@]}" -m 1G -smp 2 -nographic -no-reboot \
        -kernel "$image/vmlinuz" -initrd "$run_dir/initrd.img" \
        -append "console=$console panic=-1 quiet loglevel=4" \
        -drive "file=$run_dir/out.img,format=raw,if=none,id=out" -device virtio-blk-pci,drive=out \
        "${root_args[@]}" \
        -nic none < /dev/null > "$run_dir/console.log" 2>&1 &
    qemu_pid=$!
    while kill -0 "$qemu_pid" 2>/dev/null; do
        if [ "$init_deadline" -gt 0 ] && ! grep -aq "UVCTEST BOOT" "$run_dir/console.log" &&
           [ $((SECONDS - started)) -ge "$init_deadline" ]; then
            stop_qemu
            return 3
        fi
        if [ $((SECONDS - started)) -ge "$timeout" ]; then
            echo "run-vm-test: timed out after $timeout s" >&2
            stop_qemu
            return 4
        fi
        sleep 0.5
    done
    wait "$qemu_pid" || true
    qemu_pid=""
    grep -aq "UVCTEST BOOT" "$run_dir/console.log" || return 3
    return 0
}

chosen=tcg
started=$SECONDS
status=0
if [ "$accel" = kvm ] || { [ "$accel" = auto ] && kvm_usable; }; then
    chosen=kvm
    boot kvm 20 || status=$?
    if [ "$status" -eq 3 ] && [ "$accel" = auto ]; then
        echo "run-vm-test: KVM did not boot the kernel; using TCG from now on"
        touch "$work_dir/kvm-broken"
        chosen=tcg
        started=$SECONDS
        status=0
        boot tcg 0 || status=$?
    fi
else
    boot tcg 0 || status=$?
fi
elapsed=$((SECONDS - started))

grep -ao "UVCTEST .*" "$run_dir/console.log" | tr -d '\r' || true
tar -xf "$run_dir/out.img" -C "$run_dir/frames" 2>/dev/null || true
echo "run-vm-test: $scenario with $gadget on $arch under $chosen took $elapsed s; log $run_dir/console.log"

# machine_is_the_targets: the VM's "UVCTEST MACHINE uname-m M PROGRAM=E_MACHINE..." line shows
# the architecture's kernel and programs, uvcbridged among them when it was the gadget.
machine_is_the_targets() {
    local words=() word ok=0
    read -r -a words <<< "$(grep -ao "UVCTEST MACHINE .*" "$run_dir/console.log" | tr -d '\r' | head -n1)"
    [ ${#words[@]} -ge 4 ] || { echo "run-vm-test: the VM did not report its machine" >&2; return 1; }
    [ "${words[3]}" = "$vm_machine" ] ||
        { echo "run-vm-test: the VM runs ${words[3]}, not $vm_machine ($arch)" >&2; ok=1; }
    for word in "${words[@]:4}"; do
        [ "${word#*=}" = "$elf_machine" ] ||
            { echo "run-vm-test: ${word%=*} has ELF machine ${word#*=}, not $elf_machine ($arch)" >&2; ok=1; }
    done
    if [ "$gadget" = daemon ] && [[ " ${words[*]} " != *" uvcbridged=$elf_machine "* ]]; then
        echo "run-vm-test: no uvcbridged of ELF machine $elf_machine in the VM" >&2
        ok=1
    fi
    [ $ok -ne 0 ] ||
        echo "run-vm-test: the VM's machine and programs are $arch's ($vm_machine, ELF machine $elf_machine)"
    return $ok
}

machine_ok=0
machine_is_the_targets || machine_ok=1
if [ "$status" -eq 0 ] && [ "$machine_ok" -eq 0 ] &&
    grep -aq "UVCTEST RESULT PASS" "$run_dir/console.log"; then
    exit 0
fi
echo "run-vm-test: $scenario FAILED; the end of the console:" >&2
tail -n 60 "$run_dir/console.log" | tr -d '\r' >&2
exit 1
