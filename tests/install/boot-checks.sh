#!/bin/sh
# shellcheck disable=SC2154  # host_node and failures are the harness functions' own
# The boot test's stages, in the Debian root that fresh-install.sh made: the package installed
# with apt, gadget.conf set for the VM's UDC and the three units enabled, booted by systemd. Run
# by uvcbridge-boot-test.service once the units have started; prints the VM harness's UVCTEST
# lines on the console, saves the journal on the output disk and powers off.
#
# BUDGET_STREAM_SECONDS (in the unit's environment) is how long each stream of the journal's
# budget lasts.

# The VM harness's functions (tests/kernel/vm-init.sh), without its main part; the settings
# below are theirs.
# shellcheck disable=SC2034
UVCTEST_FUNCTIONS_ONLY=1
# shellcheck source=/dev/null
. /usr/local/lib/uvcbridge-test/vm-init.sh
PATH=$PATH:/usr/local/bin

# shellcheck disable=SC2034
GADGET=daemon
# shellcheck disable=SC2034
CAMERA_SOURCE=pattern
FRAMES=30
UDC=dummy_udc.0
GADGET_DIR=/sys/kernel/config/usb_gadget/g1
UNITS="uvc-gadget.service uvcbridged.service uvcbridge-camera.service"
# A boot of 16 streams logs at most this many lines in the daemon's journal at its default level.
JOURNAL_BUDGET=50
BUDGET_STREAMS=16
BUDGET_STREAM_SECONDS=${BUDGET_STREAM_SECONDS:-10}
streams=0
mkdir -p /out

# wait_until SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_until() {
    until_cs=$(($(now_cs) + $1 * 100))
    shift
    until "$@"; do
        [ "$(now_cs)" -lt "$until_cs" ] || return 1
        sleep 0.2
    done
}

# checked_stream NAME FOURCC WIDTH HEIGHT: a stream whose every frame is checked.
checked_stream() {
    streams=$((streams + 1))
    stream "$1" "$2" "$3" "$4" "$FRAMES"
}

gadget_bound_to() { [ "$(cat "$GADGET_DIR/UDC" 2>/dev/null)" = "$1" ]; }
gadget_unbound() { [ -d "$GADGET_DIR" ] && [ -z "$(cat "$GADGET_DIR/UDC")" ]; }
gadget_gone() { [ ! -e "$GADGET_DIR" ]; }
is_active() { systemctl is-active --quiet "$1"; }
is_inactive() { [ "$(systemctl is-active "$1")" = inactive ]; }
main_pid() { systemctl show -p MainPID --value "$1"; }

# restarted UNIT OLD_PID: the unit runs again, as another process.
restarted() {
    restarted_pid=$(main_pid "$1")
    [ "$restarted_pid" != 0 ] && [ "$restarted_pid" != "$2" ] && is_active "$1"
}

# failed_with UNIT STATUS: the unit failed, its process ended with STATUS, and it was not
# restarted.
failed_with() {
    systemctl is-failed --quiet "$1" &&
        [ "$(systemctl show -p ExecMainStatus --value "$1")" = "$2" ] &&
        [ "$(systemctl show -p NRestarts --value "$1")" = 0 ]
}

# journal UNIT [PRIORITY]: the unit's lines of this boot, the message only.
journal() {
    if [ -n "${2:-}" ]; then
        journalctl -b -q -o cat -u "$1" -p "$2"
    else
        journalctl -b -q -o cat -u "$1"
    fi
}

# in_journal UNIT PRIORITY PATTERN: a line of the unit at PRIORITY ("err", or "info..info")
# matches PATTERN (grep -E).
in_journal() { journal "$1" "$2" | grep -qE "$3"; }

camera_registrations() { journal uvcbridge-camera.service | grep -c "waiting for streams in slot 3"; }
# registered_since COUNT: the camera client registered again since COUNT registrations.
registered_since() { [ "$(camera_registrations)" -gt "$1" ]; }

no_info_line_in_errors() { ! journal uvcbridged.service err | grep -q "Registering client"; }
no_line_with_date_and_pid() {
    ! journal uvcbridged.service | grep -qE "^[^ ]+ [VDIWEF] [0-9]{2}-[0-9]{2} "
}

# ---- The webcam at boot, with no step by hand ----

stage_boot() {
    check "uvc-gadget.service is active" is_active uvc-gadget.service
    check "the gadget is bound to $UDC at boot" gadget_bound_to "$UDC"
    check "the host enumerated the webcam at boot" wait_host_node 60 || return 1
    note "the host's node was there $(uptime_s) s after boot"
    check "uvcbridged.service is active" is_active uvcbridged.service
    check "the camera client has registered" wait_until 30 registered_since 0
    checked_stream boot-yuyv YUYV 640 480
    checked_stream boot-mjpeg MJPEG 640 480
}

# ---- The journal: priorities, and what the journal records itself left out ----

stage_journal() {
    # A command that is no JSON: the controller logs an error.
    uvcbridgectl send 4 '{' > /dev/null
    check "an error of the daemon is an error in the journal" \
        wait_until 10 in_journal uvcbridged.service err "handleCommand: failed to parse command"
    check "an info line of the daemon is info in the journal" \
        in_journal uvcbridged.service info..info "Registering client 4 with callback"
    check "journalctl -p err shows no info line" no_info_line_in_errors
    check "no line repeats the date, pid and tid the journal records" no_line_with_date_and_pid
}

# ---- A boot's worth of streams stays a short journal ----

stage_budget() {
    while [ "$streams" -lt "$BUDGET_STREAMS" ]; do
        streams=$((streams + 1))
        fourcc=YUYV
        [ $((streams % 2)) -eq 0 ] && fourcc=MJPG
        v4l2-ctl -d "$host_node" --set-fmt-video="width=640,height=480,pixelformat=$fourcc"
        timeout -s INT "$BUDGET_STREAM_SECONDS" v4l2-ctl -d "$host_node" --stream-mmap=4 \
            --stream-to=/dev/null > /dev/null 2>&1
    done
    lines=$(journal uvcbridged.service | wc -l)
    say "JOURNAL uvcbridged: $lines lines after $streams streams of up to $BUDGET_STREAM_SECONDS s"
    check "the daemon's journal holds at most $JOURNAL_BUDGET lines after $streams streams" \
        [ "$lines" -le "$JOURNAL_BUDGET" ]
    [ "$lines" -le "$JOURNAL_BUDGET" ] || journal uvcbridged.service | tail -n 30
}

# ---- A UDC whose driver loads late: after the units have started ----

stage_late_boot() {
    check "no UDC at boot" [ ! -e "/sys/class/udc/$UDC" ]
    check "uvc-gadget.service is active, its gadget unbound" is_active uvc-gadget.service
    check "the gadget waits for its UDC" gadget_unbound
    note "loading the UDC's driver $(uptime_s) s into the boot"
    check "the UDC's driver is loaded" modprobe dummy_hcd || return 1
    check "the gadget is bound to the UDC that appeared" wait_until 30 gadget_bound_to "$UDC"
    check "uvc-gadget-bind@$UDC.service bound it" \
        in_journal "uvc-gadget-bind@$UDC.service" info..info "bound g1 to UDC $UDC"
    check "the host enumerated the webcam" wait_host_node 60 || return 1
    checked_stream late-udc YUYV 640 480
}

# ---- The UDC's driver reloaded, and bound by hand with bind auto waiting for it ----

stage_udc_reload() {
    check "the UDC's driver is unloaded" retry 25 rmmod dummy_hcd || return 1
    check "the host's node goes away with the UDC" wait_host_node_gone 30
    check "the UDC is gone" [ ! -e "/sys/class/udc/$UDC" ]
    # Unbound by hand, the gadget waits for no UDC; bind auto waits for one and says which.
    check "the gadget is unbound by hand" uvc-gadget-setup unbind
    uvc-gadget-setup bind auto --udc-wait 30 > /tmp/bind-auto.log 2>&1 &
    binding=$!
    check "bind auto waits for a UDC" wait_log /tmp/bind-auto.log "waiting up to 30 s" 10
    check "the UDC's driver is loaded again" modprobe dummy_hcd || return 1
    check "bind auto binds the UDC that appeared" wait_exit "$binding" 30
    check "bind auto says which UDC it took" grep -q "bound g1 to UDC $UDC" /tmp/bind-auto.log
    check "the gadget is bound to it" gadget_bound_to "$UDC"
    check "the host finds the webcam again" wait_host_node 60 || return 1
    checked_stream after-udc-reload YUYV 640 480
}

# ---- The daemon killed, the camera client restarted ----

stage_restarts() {
    daemon=$(main_pid uvcbridged.service)
    camera=$(main_pid uvcbridge-camera.service)
    registered=$(camera_registrations)
    kill -9 "$daemon"
    check "the host's node goes away when the daemon is killed" wait_host_node_gone 30
    check "systemd restarts the daemon" wait_until 30 restarted uvcbridged.service "$daemon"
    check "systemd restarts the camera client" wait_until 30 restarted uvcbridge-camera.service "$camera"
    check "the camera client registers with the new daemon" \
        wait_until 30 registered_since "$registered"
    check "the host finds the webcam again" wait_host_node 60 || return 1
    checked_stream after-kill YUYV 640 480

    camera=$(main_pid uvcbridge-camera.service)
    registered=$(camera_registrations)
    systemctl restart uvcbridge-camera.service
    check "the camera client restarts" wait_until 30 restarted uvcbridge-camera.service "$camera"
    check "the restarted camera client registers" wait_until 30 registered_since "$registered"
    checked_stream after-camera-restart MJPEG 640 480
}

# ---- Mistakes: each one clear line, and the unit's state tells ----

stage_mistakes() {
    # A second daemon with a runtime directory of its own.
    uvcbridged --runtime-dir /run/second-daemon > /tmp/second-daemon.log 2>&1 &
    second=$!
    check "a second daemon says that another program holds the node" \
        wait_log /tmp/second-daemon.log "is held by another program" 20
    kill "$second"
    wait "$second" 2> /dev/null

    # camera.conf naming a camera that is not there.
    cp /etc/uvcbridge/camera.conf /tmp/camera.conf
    sed -i 's|^CAMERA_SOURCE=.*|CAMERA_SOURCE=v4l2:/dev/video-absent|' /etc/uvcbridge/camera.conf
    systemctl restart uvcbridge-camera.service
    check "a camera that is not there fails the camera unit with status 78, not restarted" \
        wait_until 20 failed_with uvcbridge-camera.service 78
    check "the journal names camera.conf's line" in_journal uvcbridge-camera.service err \
        "camera.conf:[0-9]+: CAMERA_SOURCE=v4l2:/dev/video-absent: cannot open /dev/video-absent"
    cp /tmp/camera.conf /etc/uvcbridge/camera.conf
    systemctl reset-failed uvcbridge-camera.service
    systemctl start uvcbridge-camera.service

    # A typo in gadget.conf: the old gadget does not stay.
    cp /etc/uvcbridge/gadget.conf /tmp/gadget.conf
    sed -i 's|--udc auto|--udcc auto|' /etc/uvcbridge/gadget.conf
    systemctl restart uvc-gadget.service 2> /dev/null
    check "a typo in gadget.conf fails uvc-gadget.service" systemctl is-failed --quiet uvc-gadget.service
    check "the old gadget is torn down" gadget_gone
    check "the host's node goes away" wait_host_node_gone 30
    check "the journal names gadget.conf's line" in_journal uvc-gadget.service err \
        "gadget.conf:[0-9]+: GADGET_OPTIONS: unknown option --udcc"
    cp /tmp/gadget.conf /etc/uvcbridge/gadget.conf
    check "the mended gadget.conf starts again" systemctl restart uvc-gadget.service
    check "the host finds the webcam again" wait_host_node 60 || return 1
    checked_stream after-mistakes YUYV 640 480
}

# ---- Teardown by hand, and the unit's state ----

stage_teardown() {
    check "uvc-gadget-setup teardown by hand" uvc-gadget-setup teardown
    check "uvc-gadget.service is inactive after it" is_inactive uvc-gadget.service
    check "the gadget is gone" gadget_gone
    check "the host's node goes away" wait_host_node_gone 30
    check "systemctl start uvc-gadget brings it back" systemctl start uvc-gadget.service
    check "the host finds the webcam again" wait_host_node 60 || return 1
    checked_stream after-teardown MJPEG 640 480
}

# ---- The package: upgrade, remove, purge ----

# No process of the daemon or the camera client (whose name the kernel cuts to 15 characters).
nothing_runs() {
    for comm in /proc/[0-9]*/comm; do
        case "$(cat "$comm" 2> /dev/null)" in
            uvcbridged|uvcbridge-camer) return 1 ;;
        esac
    done
}

no_unit_active() {
    for unit in $UNITS; do
        ! is_active "$unit" || return 1
    done
}

# No enable link, mask or configuration of the package is left.
nothing_left() {
    for unit in $UNITS; do
        for file in "/etc/systemd/system/multi-user.target.wants/$unit" "/etc/systemd/system/$unit"; do
            if [ -e "$file" ] || [ -L "$file" ]; then
                note "left: $file"
                return 1
            fi
        done
    done
    [ ! -e /etc/uvcbridge ]
}

all_disabled() {
    for unit in $UNITS; do
        [ "$(systemctl is-enabled "$unit")" = disabled ] || return 1
    done
}

stage_package() {
    daemon=$(main_pid uvcbridged.service)
    check "the package installs over itself" dpkg -i /var/tmp/uvcbridged.deb
    check "the upgrade restarts the daemon that ran" wait_until 30 restarted uvcbridged.service "$daemon"
    if wait_host_node 60; then
        pass "the host finds the webcam after the upgrade"
        checked_stream after-upgrade YUYV 640 480
    else
        fail "the host finds the webcam after the upgrade"
    fi

    check "apt remove" apt-get remove -y -q uvcbridged
    check "nothing of the webcam runs after apt remove" nothing_runs
    check "no unit of it is active" no_unit_active
    check "the gadget is torn down" gadget_gone
    check "the host's node goes away" wait_host_node_gone 30
    check "apt purge" apt-get purge -y -q uvcbridged
    check "purge leaves no enable link, mask or configuration" nothing_left
    check "the package installs again" dpkg -i /var/tmp/uvcbridged.deb
    check "a reinstall finds the units disabled" all_disabled
    check "and starts nothing" no_unit_active
}

finish_boot() {
    check "the kernel logged no bug or warning" check_kernel_log
    mkdir -p /out/logs
    journalctl -b -o short-monotonic > /out/logs/journal.txt
    dmesg > /out/logs/dmesg.txt
    cp /tmp/*.log /out/logs/ 2> /dev/null
    if [ "$failures" -ne 0 ]; then
        note "--- the journal's end"
        journalctl -b -q -o short-monotonic -n 60 --no-pager
    fi
    (cd /out && tar -cf /dev/vda .) || note "could not write the output disk"
    say "TIME scenario $(( ($(now_cs) - start_cs) / 100 )) s"
    if [ "$failures" -eq 0 ]; then say "RESULT PASS"; else say "RESULT FAIL ($failures)"; fi
    sync
    systemctl poweroff --force --force
}

start_cs=$(now_cs)
scenario=$(cat /run/uvctest-scenario 2> /dev/null)
say "BOOTED Debian with systemd $(systemctl --version | head -n 1 | cut -d' ' -f2), scenario $scenario [$(uptime_s) s]"
case "$scenario" in
    boot-late-udc) stage_late_boot ;;
    boot)
        # A stage that loses the webcam ends the chain; the package's stage runs in any case.
        stage_boot && stage_journal && stage_budget && stage_udc_reload && stage_restarts &&
            stage_mistakes && stage_teardown
        stage_package
        ;;
    *) fail "unknown scenario '$scenario'" ;;
esac
finish_boot
