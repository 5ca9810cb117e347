#!/bin/sh
# PID 1 of the real-kernel test VM (busybox sh). It loads the USB gadget and host drivers,
# creates the gadget with uvc-gadget-setup, starts the gadget program, binds the UDC, runs one
# scenario against the host's uvcvideo node with v4l2-ctl and powers off. Every verdict is a
# console line "UVCTEST PASS <what>" or "UVCTEST FAIL <what>", the last one
# "UVCTEST RESULT PASS|FAIL"; run-vm-test.sh reads them.
#
# /test/config (added per run) sets SCENARIO and GADGET, and may set STREAM_FRAMES,
# DISCONNECT_METHOD, DAEMON_ARGS and CAMERA_ARGS; SCENARIO=script runs /test/script.sh.

PATH=/bin:/sbin:/usr/bin:/usr/sbin
export PATH

SCENARIO=none
GADGET=daemon
STREAM_FRAMES=30
DISCONNECT_METHOD=unbind
DAEMON_ARGS=""
CAMERA_ARGS=""
# "u": the formats in streaming/uncompressed/u and streaming/mjpeg/m; "code": named yuyv, nv12
# and mjpeg (uvc-gadget-setup --format-dirs).
FORMAT_DIRS=u
# "pattern": the camera client sends its test pattern, checked frame by frame; "vivid": it
# captures from the vivid driver (itself, or through a GStreamer pipeline), whose frames are
# checked for size and format only; "y4m": it plays the raw recording $RECORDING and encodes it
# for MJPEG streams, whose frames must decode near the recording's.
CAMERA_SOURCE=pattern
RECORDING=""
# The camera client's --source as one argument, whatever spaces it holds (a pipeline); empty:
# its default, or what CAMERA_ARGS says.
CAMERA_SPEC=""
# The brightness the host set on the camera client's pattern, which its frames must show.
BRIGHTNESS=0
# shellcheck source=/dev/null
[ -f /test/config ] && . /test/config

# Two sizes each for YUYV and MJPEG; the order makes the format indexes. The daemon reads one
# uncompressed format and MJPEG; the stand-in serves whatever the node enumerates, NV12 too.
FORMATS="YUYV:640x480@30/15,1280x720@10 MJPEG:640x480@30/15,1280x720@30"
[ "$GADGET" = standin ] &&
    FORMATS="YUYV:640x480@30/15,1280x720@10 NV12:640x480@30/15 MJPEG:640x480@30/15,1280x720@30"
# High-bandwidth isochronous packets: 3 x 1024 bytes a microframe.
MAXPACKET=3072
UDC=dummy_udc.0
CONFIGFS=/config

# The daemon's error lines that an event explains (extended regular expressions over the log
# line); check_daemon_errors fails on any other. A stream's normal end (the host's STREAMOFF, a
# cable pull, the node removed with its UDC unbound) logs none: an error line always means
# something went wrong.
ERRORS_OF_STREAM_STOP=""
ERRORS_OF_DISCONNECT=""
# usbip-vudc fails every isochronous transfer, upon which usb_f_uvc cancels the video queue: the
# stream cannot go on, and the frames' failures stop it.
ERRORS_OF_VUDC_STREAM='^UVC-V4l2Ctrl E .* Too many streaming errors, forcing it to stop\.$'
# vivid unloaded right after it was loaded: the daemon may find a node's uevent after the node
# is gone again, and its open fails with ENXIO, ENOENT or ENODEV.
ERRORS_OF_OTHER_NODES='^UVC-HotPlugCtrl E .* failed to open /dev/video[0-9]+, errno (2|6|19)$'

failures=0
gadget_pids=""
daemon_pid=""
camera_pid=""
host_node=""
# Lines of /tmp/daemon.log already judged by check_daemon_errors.
daemon_log_judged=0

say() { echo "UVCTEST $*"; }
note() { echo "uvctest: $*"; }
pass() { say "PASS $* [$(uptime_s) s]"; }
fail() { say "FAIL $* [$(uptime_s) s]"; failures=$((failures + 1)); }

# check DESCRIPTION COMMAND...: one verdict line for the command's exit status.
check() {
    desc=$1
    shift
    if "$@"; then pass "$desc"; else fail "$desc"; fi
}

# Uptime in centiseconds, and in seconds for the verdict lines.
now_cs() {
    read -r up _ < /proc/uptime
    echo "${up%.*}${up#*.}"
}

uptime_s() {
    read -r up _ < /proc/uptime
    echo "$up"
}

mount_filesystems() {
    mount -t proc proc /proc
    mount -t sysfs sys /sys
    mount -t devtmpfs dev /dev
    mkdir -p /dev/pts /dev/shm
    mount -t tmpfs tmp /tmp
    mount -t tmpfs run /run
    mount -t tmpfs shm /dev/shm
    mount -t tmpfs out /out
}

# Streaming runs over dummy_hcd patched for isochronous transfers. The control-path scenarios
# use stock modules only: stock dummy_hcd has no isochronous endpoint, so the UVC function
# cannot bind to it, and they link usbip-vudc to vhci_hcd instead (which fail isochronous
# transfers, but carry every control request).
load_modules() {
    modprobe configfs && mount -t configfs none "$CONFIGFS" || return 1
    modprobe libcomposite && modprobe usb_f_uvc || return 1
    case "$SCENARIO" in
        control-*)
            modprobe usbip_vudc && modprobe vhci_hcd || return 1
            UDC=usbip-vudc.0
            ;;
        *) modprobe usbcore && modprobe udc_core && insmod /lib/test/dummy_hcd-iso.ko || return 1 ;;
    esac
    modprobe uvcvideo || return 1
    modprobe virtio_pci && modprobe virtio_blk
    return 0
}

create_gadget() {
    bcd=$1
    set --
    for spec in $FORMATS; do
        set -- "$@" --format "$spec"
    done
    uvc-gadget-setup create --configfs "$CONFIGFS" --bcd-uvc "$bcd" --maxpacket "$MAXPACKET" \
        --format-dirs "$FORMAT_DIRS" "$@"
}

bind_udc() { uvc-gadget-setup bind "$UDC" --configfs "$CONFIGFS"; }
unbind_udc() { uvc-gadget-setup unbind --configfs "$CONFIGFS"; }

# shellcheck disable=SC2086  # the argument variables are word lists on purpose
# The checks read the daemon's debug lines (the commit, the surface withdrawn).
start_daemon() {
    mkdir -p /run/uvcbridge
    uvcbridged --log-level debug $DAEMON_ARGS >> /tmp/daemon.log 2>&1 &
    daemon_pid=$!
}

# shellcheck disable=SC2086
start_camera() {
    uvcbridge-camera $CAMERA_ARGS ${CAMERA_SPEC:+--source "$CAMERA_SPEC"} "$@" >> /tmp/camera.log 2>&1 &
    camera_pid=$!
}

start_gadget() {
    case "$GADGET" in
        standin)
            uvcbridge-test-gadget >> /tmp/gadget.log 2>&1 &
            gadget_pids=$!
            ;;
        daemon)
            start_daemon
            start_camera
            gadget_pids="$daemon_pid $camera_pid"
            ;;
    esac
}

# shellcheck disable=SC2086
kill_gadget() {
    kill -9 $gadget_pids 2>/dev/null
    wait $gadget_pids 2>/dev/null
    gadget_pids=""
}

# The error lines ("TAG E ..." or fatal "TAG F ...") the daemon logged since the last check; a
# line the daemon rate-limited ("TEXT ... repeated N times") is judged by its text.
new_daemon_errors() {
    total=$(wc -l < /tmp/daemon.log)
    tail -n +$((daemon_log_judged + 1)) /tmp/daemon.log | head -n $((total - daemon_log_judged)) |
        grep -aE '^[^ ]+ [EF] [0-9][0-9]-[0-9][0-9] ' | sed 's/ \.\.\. repeated [0-9]* times$//'
    daemon_log_judged=$total
}

# check_daemon_errors WHAT [ALLOWED]: every error the daemon logged since the last check must be
# one that WHAT explains, that is match the extended regular expression ALLOWED (none when
# empty). Only the daemon's own log is judged; the stand-in logs no priorities.
check_daemon_errors() {
    [ "$GADGET" = daemon ] || return 0
    new_daemon_errors > /tmp/daemon-errors.txt
    if [ -n "${2:-}" ]; then
        grep -avE "$2" /tmp/daemon-errors.txt > /tmp/daemon-unexplained.txt
    else
        cp /tmp/daemon-errors.txt /tmp/daemon-unexplained.txt
    fi
    if [ -s /tmp/daemon-unexplained.txt ]; then
        note "daemon errors that $1 does not explain:"
        cat /tmp/daemon-unexplained.txt
        fail "the daemon logged no unexplained error ($1)"
    else
        [ -s /tmp/daemon-errors.txt ] && note "daemon errors explained by $1: $(wc -l < /tmp/daemon-errors.txt)"
        pass "the daemon logged no unexplained error ($1)"
    fi
}

# The host's capture node: QUERYCAP driver "uvcvideo" with the Video Capture device cap (the
# metadata node of the same camera has the driver name too).
is_host_node() {
    v4l2-ctl -d "$1" --info 2>/dev/null | awk '
        /Driver name/ { driver = $NF }
        /Device Caps/ { caps = 1; next }
        caps && /^\t\t/ { sub(/^[ \t]+/, ""); if ($0 == "Video Capture") capture = 1; next }
        { caps = 0 }
        END { exit !(driver == "uvcvideo" && capture) }'
}

find_host_node() {
    for dev in /dev/video*; do
        [ -c "$dev" ] && is_host_node "$dev" && { echo "$dev"; return 0; }
    done
    return 1
}

# wait_host_node SECONDS: sets host_node once the host has enumerated the gadget.
wait_host_node() {
    waited_from=$(now_cs)
    deadline=$((waited_from + $1 * 100))
    until host_node=$(find_host_node); do
        [ "$(now_cs)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
    note "host node $host_node after $(( $(now_cs) - waited_from ))0 ms"
    return 0
}

wait_host_node_gone() {
    deadline=$(($(now_cs) + $1 * 100))
    while find_host_node > /dev/null; do
        [ "$(now_cs)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
    return 0
}

fourcc_of() {
    case "$1" in
        MJPEG) echo MJPG ;;
        *) echo "$1" ;;
    esac
}

# "FOURCC WxH FPS" for each configured frame rate, in configuration order.
expected_formats() {
    for spec in $FORMATS; do
        fourcc=$(fourcc_of "${spec%%:*}")
        frames=${spec#*:}
        for frame in $(echo "$frames" | tr ',' ' '); do
            for fps in $(echo "${frame#*@}" | tr '/' ' '); do
                echo "$fourcc ${frame%%@*} $fps"
            done
        done
    done
}

# The same list from v4l2-ctl --list-formats-ext.
listed_formats() {
    v4l2-ctl -d "$host_node" --list-formats-ext | awk '
        /\[[0-9]+\]: / { match($0, /\x27[^\x27]+\x27/); fourcc = substr($0, RSTART + 1, RLENGTH - 2) }
        /Size: Discrete/ { size = $3 }
        /Interval: Discrete/ {
            match($0, /\([0-9.]+ fps\)/)
            printf "%s %s %d\n", fourcc, size, substr($0, RSTART + 1, RLENGTH - 6) + 0.5
        }'
}

check_format_list() {
    expected_formats > /tmp/expected.txt
    listed_formats > /tmp/listed.txt
    if cmp -s /tmp/expected.txt /tmp/listed.txt; then
        return 0
    fi
    note "expected formats:"; cat /tmp/expected.txt
    note "listed formats:"; cat /tmp/listed.txt
    return 1
}

# shows_format FILE FOURCC WIDTH HEIGHT: v4l2-ctl's format text in FILE names that format.
shows_format() {
    grep -q "Width/Height *: $3/$4\$" "$1" && grep -q "Pixel Format *: '$2'" "$1" && return 0
    cat "$1"
    return 1
}

# set_and_read_back FOURCC WIDTH HEIGHT FPS: the probe path through uvcvideo.
set_and_read_back() {
    v4l2-ctl -d "$host_node" --set-fmt-video="width=$2,height=$3,pixelformat=$1" || return 1
    v4l2-ctl -d "$host_node" --get-fmt-video > /tmp/fmt.txt || return 1
    shows_format /tmp/fmt.txt "$1" "$2" "$3" || return 1
    v4l2-ctl -d "$host_node" --set-parm="$4" > /dev/null || return 1
    v4l2-ctl -d "$host_node" --get-parm > /tmp/parm.txt || return 1
    grep -q "Frames per second: $4\.000" /tmp/parm.txt || { cat /tmp/parm.txt; return 1; }
}

# The frames' own check: the stand-in's frames byte for byte, or the camera client's pattern
# through the daemon pixel for pixel (MJPEG the very bytes the camera encoded), in sequence order.
pattern_option() {
    case "$GADGET:$CAMERA_SOURCE" in
        standin:*) echo --pattern ;;
        daemon:pattern) echo --camera-pattern --in-order --brightness "$BRIGHTNESS" ;;
        daemon:y4m) echo --source-y4m "$RECORDING" ;;
    esac
}

# stream NAME FOURCC WIDTH HEIGHT FRAMES: captures FRAMES frames to /out/NAME.raw, checks them
# and prints the rate.
stream() {
    name=$1 fourcc=$(fourcc_of "$2") width=$3 height=$4 frames=$5
    if ! v4l2-ctl -d "$host_node" --set-fmt-video="width=$width,height=$height,pixelformat=$fourcc"; then
        fail "$name: set format $fourcc ${width}x$height"
        return 1
    fi
    t0=$(now_cs)
    timeout 180 v4l2-ctl -d "$host_node" --stream-mmap=4 --stream-count="$frames" \
        --stream-to="/out/$name.raw" > "/tmp/$name.v4l2.log" 2>&1
    status=$?
    t1=$(now_cs)
    [ "$status" -eq 0 ] || { cat "/tmp/$name.v4l2.log"; fail "$name: v4l2-ctl exited with $status"; return 1; }
    # shellcheck disable=SC2046
    check "$name: $frames good $fourcc ${width}x$height frames" \
        uvcbridge-test-framecheck --format "$fourcc" --size "${width}x$height" $(pattern_option) \
        --min-frames "$frames" "/out/$name.raw"
    elapsed=$((t1 - t0))
    [ "$elapsed" -gt 0 ] || elapsed=1
    rate=$((frames * 1000 / elapsed))
    say "RATE $name $fourcc ${width}x$height $((rate / 10)).$((rate % 10)) fps ($frames frames in $((elapsed / 100)).$((elapsed % 100 / 10)) s)"
}

# wait_log FILE PATTERN SECONDS: until FILE holds a line matching PATTERN.
wait_log() {
    deadline=$(($(now_cs) + $3 * 100))
    until grep -aq "$2" "$1" 2>/dev/null; do
        [ "$(now_cs)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# check_gadget_log DESCRIPTION STANDIN_PATTERN DAEMON_PATTERN CAMERA_PATTERN: what the gadget
# program logged for an event. With the daemon, its log and the camera client's must both show
# it: the daemon handled the request and told the client.
check_gadget_log() {
    case "$GADGET" in
        standin) check "$1" wait_log /tmp/gadget.log "$2" 10 ;;
        daemon)
            check "$1 (daemon log)" wait_log /tmp/daemon.log "$3" 10
            check "$1 (camera client log)" wait_log /tmp/camera.log "$4" 10
            ;;
    esac
}

# Brings the gadget up: create, start the program, bind (and plug usbip-vudc into vhci_hcd),
# wait for the host.
bring_up() {
    check "gadget created (bcdUVC $1)" create_gadget "$1" || return 1
    start_gadget
    check "UDC $UDC bound" bind_udc || return 1
    if [ "$UDC" = usbip-vudc.0 ]; then
        check "usbip-vudc linked to vhci_hcd" uvcbridge-test-usbip-link --udc "$UDC" || return 1
    fi
    check "host enumerated the gadget" wait_host_node 30 || return 1
    check_daemon_errors "start-up and enumeration"
}

# The host lists every configured format, frame size and interval, and each one set reads back.
check_every_format_negotiates() {
    check "every configured format, frame size and interval is listed" check_format_list
    for line in $(expected_formats | tr ' ' ':'); do
        fourcc=${line%%:*} rest=${line#*:}
        size=${rest%%:*} fps=${rest#*:}
        check "set and read back $fourcc $size $fps fps" \
            set_and_read_back "$fourcc" "${size%x*}" "${size#*x}" "$fps"
    done
    check_daemon_errors "the negotiation of every format"
}

scenario_control() {
    bcd=$1 version=$2
    bring_up "$bcd" || return
    check "host sees UVC $version" sh -c "dmesg | grep -q 'Found UVC $version device'"
    check_every_format_negotiates
    # Commit and STREAMON reach the gadget; usbip-vudc fails every isochronous URB, so no frame
    # comes and v4l2-ctl is stopped, which turns the stream off again.
    timeout 5 v4l2-ctl -d "$host_node" --stream-mmap --stream-count=1 > /dev/null 2>&1
    check_gadget_log "commit and STREAMON reached the gadget" "streaming" \
        "commit with fmt" "stream started"
    check_gadget_log "STREAMOFF reached the gadget" "stream stopped" \
        "Registering surface ptr: (nil) for client 4" "stream stopped"
    check_daemon_errors "a stream over usbip-vudc" "$ERRORS_OF_VUDC_STREAM"
    kill_gadget
    check "gadget torn down" uvc-gadget-setup teardown --configfs "$CONFIGFS"
    check "nothing of the gadget is left" test ! -e "$CONFIGFS/usb_gadget/g1"
}

# flipped_bit_is_caught NAME FOURCC WIDTH HEIGHT: a copy of the good capture NAME with one bit
# flipped in its middle fails the checker, as built for this VM's machine.
flipped_bit_is_caught() {
    size=$(stat -c %s "/out/$1.raw")
    offset=$((size / 2))
    cp "/out/$1.raw" /tmp/flipped.raw
    byte=$(od -An -tu1 -j"$offset" -N1 /tmp/flipped.raw | tr -d ' ')
    # shellcheck disable=SC2059  # the format is the escape of the new byte
    printf "$(printf '\\%03o' $((byte ^ 1)))" |
        dd of=/tmp/flipped.raw bs=1 seek="$offset" conv=notrunc 2>/dev/null
    ! cmp -s "/out/$1.raw" /tmp/flipped.raw || { note "no bit was flipped in $1"; return 1; }
    # shellcheck disable=SC2046
    if uvcbridge-test-framecheck --format "$(fourcc_of "$2")" --size "${3}x$4" $(pattern_option) \
        /tmp/flipped.raw > /tmp/flipped.log 2>&1; then
        cat /tmp/flipped.log
        return 1
    fi
    note "$1 with bit 0 of byte $offset flipped: $(tail -n 1 /tmp/flipped.log)"
}

scenario_stream() {
    bring_up 0x0110 || return
    stream yuyv-640x480 YUYV 640 480 "$STREAM_FRAMES"
    check "a bit flipped in yuyv-640x480 is caught" flipped_bit_is_caught yuyv-640x480 YUYV 640 480
    stream yuyv-1280x720 YUYV 1280 720 $((STREAM_FRAMES / 3))
    [ "$GADGET" = standin ] && stream nv12-640x480 NV12 640 480 "$STREAM_FRAMES"
    stream mjpeg-640x480 MJPEG 640 480 "$STREAM_FRAMES"
    check "a bit flipped in mjpeg-640x480 is caught" flipped_bit_is_caught mjpeg-640x480 MJPEG 640 480
    stream mjpeg-1280x720 MJPEG 1280 720 "$STREAM_FRAMES"
    # The same stream again once it was stopped.
    stream yuyv-640x480-again YUYV 640 480 "$STREAM_FRAMES"
    check_daemon_errors "five streams started and stopped by the host" "$ERRORS_OF_STREAM_STOP"
}

disconnect_usb() {
    case "$DISCONNECT_METHOD" in
        unbind) unbind_udc ;;
        soft) echo disconnect > "/sys/class/udc/$UDC/soft_connect" ;;
    esac
}

reconnect_usb() {
    case "$DISCONNECT_METHOD" in
        unbind) bind_udc ;;
        soft) echo connect > "/sys/class/udc/$UDC/soft_connect" ;;
    esac
}

# wait_exit PID SECONDS
wait_exit() {
    deadline=$(($(now_cs) + $2 * 100))
    while kill -0 "$1" 2>/dev/null; do
        [ "$(now_cs)" -lt "$deadline" ] || { kill -9 "$1"; wait "$1"; return 1; }
        sleep 0.1
    done
    wait "$1"
    return 0
}

# wait_file_size FILE BYTES SECONDS
wait_file_size() {
    deadline=$(($(now_cs) + $3 * 100))
    until [ -f "$1" ] && [ "$(stat -c %s "$1")" -ge "$2" ]; do
        [ "$(now_cs)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

scenario_disconnect() {
    bring_up 0x0110 || return
    v4l2-ctl -d "$host_node" --set-fmt-video=width=640,height=480,pixelformat=YUYV
    v4l2-ctl -d "$host_node" --stream-mmap=4 --stream-count=1000000 \
        --stream-to=/out/before-disconnect.raw > /tmp/before.v4l2.log 2>&1 &
    capture=$!
    check "frames arrive before the disconnect" wait_file_size /out/before-disconnect.raw $((640 * 480 * 2 * 3)) 60
    check "USB disconnected while streaming ($DISCONNECT_METHOD)" disconnect_usb
    check "the host's capture ends" wait_exit "$capture" 30
    check "the host node goes away" wait_host_node_gone 30
    # shellcheck disable=SC2046
    check "frames before the disconnect are good" uvcbridge-test-framecheck --format YUYV \
        --size 640x480 $(pattern_option) --cut-tail --min-frames 3 /out/before-disconnect.raw
    check_daemon_errors "a USB disconnect while streaming" "$ERRORS_OF_DISCONNECT"
    check "USB reconnected" reconnect_usb
    check "host enumerated the gadget again" wait_host_node 30 || return
    stream after-reconnect YUYV 640 480 "$STREAM_FRAMES"
    check_daemon_errors "a reconnect and a stream" "$ERRORS_OF_STREAM_STOP"
}

# ---- A cable pulled and plugged back ----

# The disable attribute of the host port the gadget hangs on: with dummy_hcd, powering it off
# and on is what a cable pull does to both sides.
host_port() {
    for port in /sys/bus/usb/devices/usb1/1-0:1.0/usb1-port1/disable \
                /sys/bus/usb/devices/usb*/*-0:1.0/usb*-port1/disable; do
        [ -f "$port" ] && { echo "$port"; return 0; }
    done
    return 1
}

power_port() {
    port=$(host_port) || return 1
    echo "$1" > "$port"
}

# pull_cable: port off, the host loses the webcam, 2 s later the port is on again.
pull_cable() {
    check "host port powered off (cable pulled)" power_port 1 || return 1
    check "the host node goes away" wait_host_node_gone 30
    sleep 2
    check "host port powered on (cable plugged back)" power_port 0 || return 1
    check "host finds the webcam again" wait_host_node 30
}

# capture_in_background NAME FOURCC WIDTH HEIGHT FRAMES: starts a capture, sets capture_pid.
capture_in_background() {
    v4l2-ctl -d "$host_node" --set-fmt-video="width=$3,height=$4,pixelformat=$(fourcc_of "$2")"
    v4l2-ctl -d "$host_node" --stream-mmap=4 --stream-count="$5" \
        --stream-to="/out/$1.raw" > "/tmp/$1.v4l2.log" 2>&1 &
    capture_pid=$!
}

scenario_cable_pull_idle() {
    bring_up 0x0110 || return
    pull_cable || return
    check_daemon_errors "a cable pull while idle"
    stream after-pull-yuyv YUYV 640 480 "$STREAM_FRAMES"
    stream after-pull-mjpeg MJPEG 640 480 "$STREAM_FRAMES"
    check_daemon_errors "two streams after the cable came back" "$ERRORS_OF_STREAM_STOP"
}

scenario_cable_pull_streaming() {
    bring_up 0x0110 || return
    capture_in_background before-pull YUYV 640 480 1000000
    check "frames arrive before the cable pull" \
        wait_file_size /out/before-pull.raw $((640 * 480 * 2 * 3)) 60
    pull_cable || return
    check "the host's capture ended" wait_exit "$capture_pid" 30
    # shellcheck disable=SC2046
    check "frames before the cable pull are good" uvcbridge-test-framecheck --format YUYV \
        --size 640x480 $(pattern_option) --cut-tail --min-frames 3 /out/before-pull.raw
    check_daemon_errors "a cable pull in mid-stream" "$ERRORS_OF_STREAM_STOP"
    stream after-pull-yuyv YUYV 640 480 "$STREAM_FRAMES"
    stream after-pull-mjpeg MJPEG 640 480 "$STREAM_FRAMES"
    check_daemon_errors "two streams after the cable came back" "$ERRORS_OF_STREAM_STOP"
}

# ---- Other video nodes come and go ----

# retry TIMES COMMAND...: a module in use by a program that just opened its node is busy.
retry() {
    times=$1
    shift
    until "$@" 2>/dev/null; do
        times=$((times - 1))
        [ "$times" -gt 0 ] || return 1
        sleep 0.2
    done
}

# vivid_nodes_come_and_go: loads vivid, whose nodes the daemon must leave alone, and unloads it;
# waits for the daemon to have seen the removals.
vivid_nodes_come_and_go() {
    ignored=$(grep -ac "is not the webcam's node" /tmp/daemon.log)
    check "vivid loaded" modprobe vivid || return 1
    check "vivid unloaded" retry 25 rmmod vivid || return 1
    [ "$GADGET" = daemon ] || return 0
    check "the daemon saw vivid's nodes go and kept the webcam" \
        wait_log_count /tmp/daemon.log "is not the webcam's node" $((ignored + 1)) 10
}

# wait_log_count FILE PATTERN COUNT SECONDS
wait_log_count() {
    deadline=$(($(now_cs) + $4 * 100))
    until [ "$(grep -ac "$2" "$1" 2>/dev/null)" -ge "$3" ]; do
        [ "$(now_cs)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# The usbfs node of the gadget as the host sees it (uvc-gadget-setup's 1d6b:0104).
gadget_usb_device() {
    for dev in /sys/bus/usb/devices/*; do
        if [ "$(cat "$dev/idVendor" 2>/dev/null)" != 1d6b ] ||
            [ "$(cat "$dev/idProduct" 2>/dev/null)" != 0104 ]; then
            continue
        fi
        printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$dev/busnum")" "$(cat "$dev/devnum")"
        return 0
    done
    return 1
}

# host_driver_detached_and_back: a host program takes the control interface from uvcvideo
# through usbfs (the host's video nodes go away) and gives it back.
host_driver_detached_and_back() {
    device=$(gadget_usb_device) || { fail "the gadget's usbfs node is found"; return 1; }
    check "uvcvideo detached through usbfs" uvcbridge-test-usbfs detach "$device" 0 || return 1
    check "the host node goes away" wait_host_node_gone 30
    check "uvcvideo attached again" uvcbridge-test-usbfs attach "$device" 0 || return 1
    check "the host node comes back" wait_host_node 30
}

scenario_other_nodes() {
    bring_up 0x0110 || return
    # While idle.
    vivid_nodes_come_and_go || return
    check "the host still has the webcam" find_host_node
    stream idle-vivid YUYV 640 480 "$STREAM_FRAMES"
    host_driver_detached_and_back || return
    stream idle-detach MJPEG 640 480 "$STREAM_FRAMES"
    check_daemon_errors "other nodes coming and going while idle" "$ERRORS_OF_OTHER_NODES"

    # While streaming: vivid's nodes come and go and the stream goes on to its last frame.
    frames=$((STREAM_FRAMES * 3))
    capture_in_background streaming-vivid YUYV 640 480 "$frames"
    check "frames arrive before vivid is loaded" \
        wait_file_size /out/streaming-vivid.raw $((640 * 480 * 2 * 3)) 60
    vivid_nodes_come_and_go || return
    check "the stream went on to its end" wait_exit "$capture_pid" 120
    # shellcheck disable=SC2046
    check "streaming-vivid: $frames good YUYV 640x480 frames" uvcbridge-test-framecheck \
        --format YUYV --size 640x480 $(pattern_option) --min-frames "$frames" \
        /out/streaming-vivid.raw

    # The host driver detached in mid-stream ends that stream only.
    capture_in_background streaming-detach YUYV 640 480 1000000
    check "frames arrive before the host driver is detached" \
        wait_file_size /out/streaming-detach.raw $((640 * 480 * 2 * 3)) 60
    host_driver_detached_and_back || return
    check "the capture ended with its driver" wait_exit "$capture_pid" 30
    stream after-detach YUYV 640 480 "$STREAM_FRAMES"
    stream after-detach-mjpeg MJPEG 640 480 "$STREAM_FRAMES"
    check_daemon_errors "other nodes coming and going while streaming" "$ERRORS_OF_OTHER_NODES"
}

# ---- Any configfs layout ----

# The gadget's own node: QUERYCAP driver "g_uvc".
find_gadget_node() {
    for dev in /dev/video*; do
        [ -c "$dev" ] && v4l2-ctl -d "$dev" --info 2>/dev/null | grep -q "Driver name *: g_uvc" &&
            { echo "$dev"; return 0; }
    done
    return 1
}

# gadget_format_is FOURCC WIDTH HEIGHT: the format the daemon set on the gadget's node.
gadget_format_is() {
    node=$(find_gadget_node) || return 1
    v4l2-ctl -d "$node" --get-fmt-video-out > /tmp/fmt-out.txt &&
        shows_format /tmp/fmt-out.txt "$1" "$2" "$3"
}

scenario_layout() {
    bring_up 0x0110 || return
    function_dir=$CONFIGFS/usb_gadget/g1/functions/uvc.0/streaming
    check "format directories yuyv, nv12 and mjpeg" test -d "$function_dir/uncompressed/yuyv" -a \
        -d "$function_dir/uncompressed/nv12" -a -d "$function_dir/mjpeg/mjpeg"
    check_every_format_negotiates
    # Every format and frame streamed; the commit sets the gadget node's format.
    for spec in $FORMATS; do
        format=${spec%%:*}
        for frame in $(echo "${spec#*:}" | tr ',' ' '); do
            size=${frame%%@*}
            width=${size%x*} height=${size#*x}
            frames=$STREAM_FRAMES
            [ "$width" -gt 640 ] && [ "$format" != MJPEG ] && frames=$((STREAM_FRAMES / 3))
            stream "layout-$format-$size" "$format" "$width" "$height" "$frames"
            check "the gadget node's format follows the commit ($format $size)" \
                gadget_format_is "$(fourcc_of "$format")" "$width" "$height"
        done
    done
    check_daemon_errors "a stream of every format and frame" "$ERRORS_OF_STREAM_STOP"
}

# ---- A camera on the board ----

# The capture node of vivid's first instance.
vivid_capture_node() {
    for name in /sys/class/video4linux/*/name; do
        grep -q "^vivid-000-vid-cap" "$name" 2>/dev/null &&
            { node=${name%/name}; echo "/dev/${node##*/}"; return 0; }
    done
    return 1
}

# The camera source's own test on vivid; it must run, not skip.
v4l2_source_test() {
    [ -x /bin/camera_tests ] || { note "camera_tests is not in the image"; return 1; }
    camera_tests --gtest_filter='V4l2SourceTest.*' > /tmp/v4l2-source-test.log 2>&1 ||
        { cat /tmp/v4l2-source-test.log; return 1; }
    ! grep -q SKIPPED /tmp/v4l2-source-test.log || { cat /tmp/v4l2-source-test.log; return 1; }
}

scenario_vivid_camera() {
    check "vivid loaded" modprobe vivid || return
    camera=$(vivid_capture_node) || { fail "vivid's capture node is found"; return; }
    note "vivid capture node $camera"
    check "the V4L2 camera source's test streams from vivid" v4l2_source_test
    CAMERA_ARGS="$CAMERA_ARGS --source v4l2:$camera"
    bring_up 0x0110 || return
    stream vivid-yuyv-640x480 YUYV 640 480 "$STREAM_FRAMES"
    stream vivid-yuyv-1280x720 YUYV 1280 720 $((STREAM_FRAMES / 3))
    check "the frames are vivid's, not the test pattern" sh -c \
        '! uvcbridge-test-framecheck --format YUYV --size 640x480 --camera-pattern /out/vivid-yuyv-640x480.raw'
    check_daemon_errors "two streams from vivid" "$ERRORS_OF_STREAM_STOP"
}

# ---- A camera through GStreamer ----

# The camera client runs the pipeline "v4l2src device=VIVID" for YUYV, NV12 and MJPEG hosts:
# 640x480@30, which vivid gives at 25 fps only (videorate), NV12 640x480@15 as vivid gives it,
# 800x600, which vivid has not (videoscale), and MJPEG 1280x720 (the client encodes). Each stream
# commits other caps, so the pipeline starts over each time; every frame the host gets is of the
# committed size and none is the test pattern.
scenario_gst_camera() {
    check "vivid loaded" modprobe vivid || return
    camera=$(vivid_capture_node) || { fail "vivid's capture node is found"; return; }
    note "vivid capture node $camera"
    # GStreamer's plugins and scanner where the image has them (by the triplet's directory; the
    # library's own guess follows the loader's /lib, which here is no link to /usr/lib), and the
    # registry the scanner makes at the camera client's start.
    for dir in /usr/lib/*/gstreamer-1.0; do export GST_PLUGIN_SYSTEM_PATH=$dir; done
    for scanner in /usr/lib/*/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner; do
        export GST_PLUGIN_SCANNER=$scanner
    done
    export GST_REGISTRY=/tmp/gst-registry.bin
    CAMERA_SPEC="gst:v4l2src device=$camera"
    bring_up 0x0110 || return
    stream gst-yuyv-640x480 YUYV 640 480 "$STREAM_FRAMES"
    stream gst-nv12-640x480 NV12 640 480 $((STREAM_FRAMES / 2))
    stream gst-yuyv-800x600 YUYV 800 600 $((STREAM_FRAMES / 3))
    stream gst-mjpeg-1280x720 MJPEG 1280 720 $((STREAM_FRAMES / 3))
    check "the frames are vivid's, not the test pattern" sh -c \
        '! uvcbridge-test-framecheck --format YUYV --size 640x480 --camera-pattern /out/gst-yuyv-640x480.raw'
    check "the camera client started the pipeline for each stream" \
        sh -c '[ "$(grep -c "stream started" /tmp/camera.log)" -ge 4 ]'
    check "the camera client delivered every stream it started" \
        sh -c '! grep -E "cannot deliver|ended the stream|frames dropped" /tmp/camera.log'
    check_daemon_errors "four streams from vivid through GStreamer" "$ERRORS_OF_STREAM_STOP"
}

# ---- A raw camera and a host that picks MJPEG ----

# camera_plays RECORDING: the camera client started again on the raw recording, ready for the
# next stream.
camera_plays() {
    RECORDING=$1
    kill "$camera_pid" 2>/dev/null
    wait "$camera_pid" 2>/dev/null
    registered=$(grep -ac "waiting for streams in slot 3" /tmp/camera.log)
    start_camera --source "y4m:$RECORDING"
    gadget_pids="$daemon_pid $camera_pid"
    deadline=$(($(now_cs) + 1000))
    until [ "$(grep -ac "waiting for streams in slot 3" /tmp/camera.log)" -gt "$registered" ]; do
        [ "$(now_cs)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

# A board's camera gives raw frames, but the host picks MJPEG: the camera client encodes the
# frames of a raw Y4M recording (16 pattern frames, looped) and every captured JPEG must decode
# near the recording's frame.
scenario_raw_camera() {
    bring_up 0x0110 || return
    for size in 640x480 1280x720; do
        recording=/tmp/recording-$size.y4m
        check "a raw recording of $size is made" \
            uvcbridge-test-framecheck --make-y4m 16 --size "$size" "$recording" || continue
        check "the camera client plays the $size recording" camera_plays "$recording" || continue
        stream "raw-mjpeg-$size" MJPEG "${size%x*}" "${size#*x}" "$STREAM_FRAMES"
    done
    check_daemon_errors "two MJPEG streams encoded from raw recordings" "$ERRORS_OF_STREAM_STOP"
}

# The stand-in, or the daemon, killed and started again; the camera client ends with the daemon
# and is started again with it.
restart_gadget() {
    case "$GADGET" in
        standin)
            kill_gadget
            check "the host node goes away when the gadget program dies" wait_host_node_gone 30
            start_gadget
            ;;
        daemon)
            kill -9 "$daemon_pid"
            wait "$daemon_pid" 2>/dev/null
            check "the host node goes away when the daemon dies" wait_host_node_gone 30
            check "the camera client exits when the daemon dies" wait_exit "$camera_pid" 30
            start_gadget
            ;;
    esac
}

scenario_gadget_restart() {
    bring_up 0x0110 || return
    stream before-restart YUYV 640 480 "$STREAM_FRAMES"
    check_daemon_errors "a stream" "$ERRORS_OF_STREAM_STOP"
    restart_gadget
    check "host enumerated the restarted gadget" wait_host_node 30 || return
    stream after-restart MJPEG 640 480 "$STREAM_FRAMES"
    check_daemon_errors "a restart and a stream" "$ERRORS_OF_STREAM_STOP"
}

# ---- Every frame the host asked for ----

# camera_delivered: the frames the camera client has queued over all its streams, as its last
# "stream stopped" line counts them; 0 before any.
camera_delivered() {
    count=$(sed -n 's/.*stream stopped; \([0-9]*\) frames delivered.*/\1/p' /tmp/camera.log | tail -n 1)
    echo "${count:-0}"
}

# framecheck_field FILE NAME: a field ("frames", "first", "last") of a framecheck result line.
framecheck_field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" "$1"; }

# frames_within_share RECEIVED QUEUED PERCENT
frames_within_share() { [ "$1" -gt 0 ] && [ $(($1 * 100)) -ge $(($2 * $3)) ]; }

# The camera client encodes MJPEG from its pattern at the host's 1280x720@30 and the host captures
# it for 20 s: of the frames the camera queued between the first and the last the host got (their
# pattern numbers tell), the host got at least 97 %, and the daemon's count of the stream's
# frames shows none dropped by the rate cap. Under TCG the camera encodes fewer than 30 a second;
# the share is what counts. Only the first and the last frame are compared with the pattern (the
# stream scenario compares every one), which for all of them would take longer than the stream.
scenario_frame_rate() {
    bring_up 0x0110 || return
    before=$(camera_delivered)
    v4l2-ctl -d "$host_node" --set-fmt-video=width=1280,height=720,pixelformat=MJPG
    timeout -s INT 20 v4l2-ctl -d "$host_node" --stream-mmap=4 --stream-count=1000000 \
        --stream-to=/out/rate-mjpeg-1280x720.raw > /tmp/rate.v4l2.log 2>&1
    check "rate-mjpeg-1280x720: MJPG 1280x720 frames of the camera's pattern" sh -c \
        'uvcbridge-test-framecheck --format MJPG --size 1280x720 --camera-pattern --ends-only \
            --cut-tail --min-frames 20 /out/rate-mjpeg-1280x720.raw > /tmp/rate.check.txt'
    cat /tmp/rate.check.txt
    received=$(framecheck_field /tmp/rate.check.txt frames)
    first=$(framecheck_field /tmp/rate.check.txt first)
    last=$(framecheck_field /tmp/rate.check.txt last)
    received=${received:-0}
    queued=$((${last:-0} - ${first:-0} + 1))
    say "FRAMES the host received $received of the $queued frames the camera client queued from its first to its last ($((received / 20)) fps)"
    check "the host received at least 97 % of them" frames_within_share "$received" "$queued" 97
    check "the camera client ended the stream" wait_log_count /tmp/camera.log "stream stopped;" 1 30
    note "the camera client queued $(($(camera_delivered) - before)) frames in the stream"
    check "the daemon counted the stream's frames" \
        wait_log /tmp/daemon.log "Frames of the stream: " 10
    grep -a "Frames of the stream: " /tmp/daemon.log | tail -n 1
    check "none of them was dropped by the rate cap" sh -c \
        'grep -a "Frames of the stream: " /tmp/daemon.log | tail -n 1 | grep -q " 0 dropped by the rate cap"'
    check_daemon_errors "a 20 s MJPEG stream" "$ERRORS_OF_STREAM_STOP"
}

# The camera client killed (as systemd's restart or a crash does) while the host captures, and
# started again: the host's open capture gets the new camera's frames, with nothing done on the
# host.
scenario_camera_restart() {
    bring_up 0x0110 || return
    capture_in_background camera-restart YUYV 640 480 90
    check "frames arrive before the camera is restarted" \
        wait_file_size /out/camera-restart.raw $((640 * 480 * 2 * 10)) 60
    deaths=$(grep -ac "Service died for 3" /tmp/daemon.log)
    kill -9 "$camera_pid"
    wait "$camera_pid" 2>/dev/null
    check "the daemon saw the camera client die" \
        wait_log_count /tmp/daemon.log "Service died for 3" $((deaths + 1)) 30
    restarted_at=$(now_cs)
    start_camera
    gadget_pids="$daemon_pid $camera_pid"
    check "the open capture got the restarted camera's frames to its end" \
        wait_exit "$capture_pid" 60
    note "capture done $(( ($(now_cs) - restarted_at) * 10 )) ms after the camera's restart"
    # Each camera starts its pattern at 0: the frames are checked camera by camera.
    check "camera-restart: 90 good YUYV 640x480 frames, from both cameras" sh -c \
        'uvcbridge-test-framecheck --format YUYV --size 640x480 --camera-pattern --restarts \
            --min-frames 90 /out/camera-restart.raw | tee /dev/stderr | grep -q " restarts=1 "' 
    check_daemon_errors "a camera restarted in mid-stream" "$ERRORS_OF_STREAM_STOP"
}

# ---- The webcam's controls ----

# ctrl_field CONTROL FIELD: min, max, step, default or value of CONTROL as --list-ctrls shows it.
ctrl_field() {
    v4l2-ctl -d "$host_node" --list-ctrls | awk -v control="$1" -v field="$2=" '
        $1 == control { for (i = 2; i <= NF; i++) if (index($i, field) == 1) print substr($i, length(field) + 1) }'
}

# set_brightness VALUE: the host sets it, reads it back, and the camera client takes it (the
# pattern's brightness has the host's range, so the same value).
set_brightness() {
    v4l2-ctl -d "$host_node" --set-ctrl "brightness=$1" || return 1
    [ "$(ctrl_field brightness value)" = "$1" ] || { v4l2-ctl -d "$host_node" --list-ctrls; return 1; }
    wait_log /tmp/camera.log "control brightness set to $1\$" 10
}

# mean_luma NAME: the mean luma of the checked capture NAME (YUYV 640x480).
mean_luma() {
    # shellcheck disable=SC2046
    uvcbridge-test-framecheck --format YUYV --size 640x480 $(pattern_option) "/out/$1.raw" |
        sed -n 's/.*mean-luma=\([0-9.]*\).*/\1/p'
}

# rising A B C: A < B < C, as decimals.
rising() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { exit !(a < b && b < c) }'; }

# The control tests of v4l2-compliance on the host node: each must say OK.
compliance_controls() {
    v4l2-compliance -d "$host_node" > /out/v4l2-compliance.txt 2>&1
    note "$(grep -E 'Total|Standard Controls' /out/v4l2-compliance.txt | tr '\n' ' ')"
    for test in "VIDIOC_QUERY_EXT_CTRL/QUERYMENU" "VIDIOC_QUERYCTRL" "VIDIOC_G/S_CTRL" \
                "VIDIOC_G/S/TRY_EXT_CTRLS" "VIDIOC_(UN)SUBSCRIBE_EVENT/DQEVENT"; do
        grep -qF "test $test: OK" /out/v4l2-compliance.txt ||
            { grep -F "$test" /out/v4l2-compliance.txt; grep -i -B3 fail /out/v4l2-compliance.txt; return 1; }
    done
}

scenario_controls() {
    bring_up 0x0110 || return
    v4l2-ctl -d "$host_node" --list-ctrls > /out/controls.txt
    cat /out/controls.txt
    check "the host lists brightness and auto-exposure" sh -c \
        "grep -q '^ *brightness ' /out/controls.txt && grep -q '^ *auto_exposure ' /out/controls.txt"
    max=$(ctrl_field brightness max) min=$(ctrl_field brightness min)
    check "brightness from $min to $max, at its default" \
        test "$(ctrl_field brightness value)" = "$(ctrl_field brightness default)"
    frames=$((STREAM_FRAMES / 3))
    stream controls-default YUYV 640 480 "$frames"
    mid=$(mean_luma controls-default)
    check "brightness=$max reaches the camera" set_brightness "$max" || return
    BRIGHTNESS=$max
    stream controls-max YUYV 640 480 "$frames"
    high=$(mean_luma controls-max)
    check "brightness=$min reaches the camera" set_brightness "$min" || return
    BRIGHTNESS=$min
    stream controls-min YUYV 640 480 "$frames"
    low=$(mean_luma controls-min)
    BRIGHTNESS=0
    note "mean luma: $low at brightness $min, $mid at 0, $high at $max"
    check "brightness moves the mean luma up and down" rising "$low" "$mid" "$high"
    # A control the pattern lacks keeps the daemon's value.
    check "auto_exposure=1 (manual) reads back" sh -c \
        "v4l2-ctl -d $host_node --set-ctrl auto_exposure=1 && v4l2-ctl -d $host_node --get-ctrl auto_exposure | grep -q '^auto_exposure: 1 '"
    check "v4l2-compliance passes the control tests" compliance_controls
    check "the host's kernel log has no \"Failed to query\" line" sh -c '! dmesg | grep "Failed to query"'
    check_daemon_errors "three streams and the host's controls" "$ERRORS_OF_STREAM_STOP"
}

# Saves /out as a tar on the run's output disk, for the host to check further.
export_frames() {
    [ -b /dev/vda ] || return 0
    mkdir -p /out/logs
    cp /tmp/*.log /out/logs/ 2>/dev/null
    dmesg > /out/logs/dmesg.txt
    (cd /out && tar -cf /dev/vda .) || note "could not write the output disk"
}

# A warning or oops in the kernel fails the run, whatever the scenario saw.
check_kernel_log() {
    ! dmesg | grep -E "BUG:|WARNING:|Oops|Call Trace" > /tmp/kernel-bugs.txt
}

finish() {
    check "the kernel logged no bug or warning" check_kernel_log
    if [ "$failures" -ne 0 ]; then
        for log in /tmp/gadget.log /tmp/daemon.log /tmp/camera.log; do
            [ -f "$log" ] && { note "--- $log"; tail -n 40 "$log"; }
        done
        note "--- dmesg"; dmesg | tail -n 40
    fi
    kill_gadget
    export_frames
    say "TIME scenario $(( ($(now_cs) - start_cs) / 100 )) s"
    if [ "$failures" -eq 0 ]; then say "RESULT PASS"; else say "RESULT FAIL ($failures)"; fi
    sync
    poweroff -f
}

# The VM's machine and the ELF machine (e_machine) of the programs a run starts, as
# "MACHINE uname-m M PROGRAM=E_MACHINE ...": run-vm-test.sh checks them against the image's
# architecture.
report_machine() {
    line="MACHINE uname-m $(uname -m)"
    for program in uvcbridged uvcbridge-camera uvcbridge-test-gadget uvcbridge-test-framecheck; do
        [ -f "/bin/$program" ] &&
            line="$line $program=$(od -An -tu2 -j18 -N2 "/bin/$program" | tr -d ' ')"
    done
    say "$line"
}

run_script() {
    # shellcheck source=/dev/null
    . /test/script.sh
}

# The boot test (tests/install/fresh-install.sh): a Debian root on the second disk, with the
# package installed, booted with its own systemd. In "boot" the UDC is there before systemd
# starts, as on a board whose UDC driver is built in; in "boot-late-udc" the root's checks load
# its driver once the units have started. The scenario is left in /run/uvctest-scenario.
boot_debian_root() {
    # crc32c is ext4's soft dependency, which busybox's modprobe does not follow.
    modprobe virtio_pci && modprobe virtio_blk && modprobe crc32c_generic && modprobe ext4 ||
        return 1
    if [ "$SCENARIO" = boot ]; then
        modprobe usbcore && modprobe udc_core && insmod /lib/test/dummy_hcd-iso.ko || return 1
    fi
    echo "$SCENARIO" > /run/uvctest-scenario
    deadline=$(($(now_cs) + 1000))
    until [ -b /dev/vdb ]; do
        [ "$(now_cs)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
    mkdir -p /newroot && mount -t ext4 /dev/vdb /newroot || return 1
    say "SWITCHING to the Debian root [$(uptime_s) s]"
    umount /out /tmp
    for fs in dev proc sys run; do
        mount --move "/$fs" "/newroot/$fs" || return 1
    done
    exec switch_root /newroot /sbin/init
}

# Sourced by the boot test's checks in the Debian root: the functions only.
[ -z "${UVCTEST_FUNCTIONS_ONLY:-}" ] || return 0

mount_filesystems
start_cs=$(now_cs)
say "BOOT $(uptime_s) s kernel $(uname -r) scenario $SCENARIO gadget $GADGET"
report_machine
# Kernel messages stay in the ring buffer (shown when a check fails), off the console.
dmesg -n 1
if [ "$SCENARIO" = boot ] || [ "$SCENARIO" = boot-late-udc ]; then
    boot_debian_root
    fail "booting the Debian root of the second disk"
    finish
fi
if ! load_modules; then
    fail "loading the modules"
    finish
fi
case "$SCENARIO" in
    control-uvc11) scenario_control 0x0110 1.10 ;;
    control-uvc15) scenario_control 0x0150 1.50 ;;
    stream) scenario_stream ;;
    disconnect) scenario_disconnect ;;
    gadget-restart) scenario_gadget_restart ;;
    cable-pull-idle) scenario_cable_pull_idle ;;
    cable-pull-streaming) scenario_cable_pull_streaming ;;
    other-nodes) scenario_other_nodes ;;
    layout)
        FORMATS="YUYV:1280x720@10,640x480@30/15 NV12:640x480@30/15 MJPEG:1280x720@30,640x480@30/15"
        FORMAT_DIRS=code
        scenario_layout
        ;;
    vivid-camera)
        CAMERA_SOURCE=vivid
        scenario_vivid_camera
        ;;
    gst-camera)
        FORMATS="YUYV:640x480@30,800x600@10 NV12:640x480@15 MJPEG:1280x720@10"
        FORMAT_DIRS=code
        CAMERA_SOURCE=vivid
        scenario_gst_camera
        ;;
    raw-camera)
        CAMERA_SOURCE=y4m
        scenario_raw_camera
        ;;
    controls) scenario_controls ;;
    frame-rate) scenario_frame_rate ;;
    camera-restart) scenario_camera_restart ;;
    # A script of one's own, with the functions above (run-vm-test.sh --script FILE).
    script) run_script ;;
    *) fail "unknown scenario $SCENARIO" ;;
esac
finish
