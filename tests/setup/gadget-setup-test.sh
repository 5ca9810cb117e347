#!/usr/bin/env bash
# shellcheck disable=SC2015  # A && B || fail is meant
# uvc-gadget-setup on a stand-in for configfs: every mistake in its options or in gadget.conf is
# one line before anything is created, a gadget records what made it, a UDC that appears later
# is bound as create asked, and teardown needs nothing but the gadget's name or its unit.
#   gadget-setup-test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# configfs makes a group's default groups itself (a UVC function's control and streaming
# folders) and removes a group with its attributes: on a plain directory mkdir -p and rm -r stand
# in for that (the real thing runs in the VM tests).
real_mkdir=$(command -v mkdir)
real_rm=$(command -v rm)
"$real_mkdir" -p "$work/bin" "$work/configfs/usb_gadget"
cat > "$work/bin/mkdir" <<MKDIR
#!/bin/sh
for dir; do
    case "\$dir" in
        */functions/uvc.*/*) ;;
        */functions/uvc.*)
            $real_mkdir -p "\$dir/control/header" "\$dir/control/class/fs" "\$dir/control/class/ss" \\
                "\$dir/streaming/header" "\$dir/streaming/uncompressed" "\$dir/streaming/mjpeg" \\
                "\$dir/streaming/class/fs" "\$dir/streaming/class/hs" "\$dir/streaming/class/ss"
            ;;
    esac
done
exec $real_mkdir -p "\$@"
MKDIR
printf '#!/bin/sh\nexec %s -r "$@"\n' "$real_rm" > "$work/bin/rmdir"
chmod +x "$work/bin/mkdir" "$work/bin/rmdir"
export PATH="$work/bin:$PATH"
export UVC_GADGET_SETUP_RUN_DIR=$work/run
unset JOURNAL_STREAM
cfs=$work/configfs
conf=$work/gadget.conf
function_dir=$cfs/usb_gadget/g1/functions/uvc.0

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# setup ARG...: runs the script; its status in $status, its error output in $err.
setup() {
    status=0
    err=$(sh "$script" "$@" 2>&1 > /dev/null) || status=$?
}

# mistake WHAT LINE ARG...: the script ends with status 1 and LINE alone, creating nothing.
mistake() {
    local what=$1 line=$2
    shift 2
    setup "$@"
    [ "$status" -eq 1 ] || fail "$what: status $status, not 1"
    [ "$err" = "uvc-gadget-setup: $line" ] || fail "$what: said
  $err
not
  uvc-gadget-setup: $line"
    [ -z "$(ls -A "$cfs/usb_gadget")" ] || fail "$what: created $(ls -A "$cfs/usb_gadget")"
}

# config LINE...: gadget.conf of these lines.
config() { printf '%s\n' "$@" > "$conf"; }

good_function="UVC_FUNCTION=$function_dir"
rates="frame rates are separated by '/', as in 640x480@30/15 (',' separates frames)"

mistake "rates written with commas" "bad frame '15' in 'YUYV:640x480@30,15': $rates" \
    create --configfs "$cfs" --format YUYV:640x480@30,15
mistake "a frame without a height" "bad frame size '640' in 'MJPEG:640' (want WIDTHxHEIGHT)" \
    create --configfs "$cfs" --format MJPEG:640
mistake "a format twice" "format YUYV given twice" \
    create --configfs "$cfs" --format YUYV:640x480 --format yuyv:320x240
mistake "a frame twice" "frame 640x480 given twice for NV12" \
    create --configfs "$cfs" --format NV12:640x480@30,640x480@15
mistake "a packet size out of range" "--maxpacket is 1 to 3072, not '4096'" \
    create --configfs "$cfs" --maxpacket 4096
mistake "create options to teardown" \
    "teardown takes only --configfs, --gadget and --unit, not --format: it removes whatever the gadget holds" \
    teardown --configfs "$cfs" --format YUYV:640x480

config "# a comment" "GADGET_OPTONS=--configfs $cfs --udc auto" "$good_function"
mistake "a misspelt variable" \
    "$conf:2: unknown setting 'GADGET_OPTONS' (gadget.conf sets GADGET_OPTIONS and UVC_FUNCTION)" \
    create --config "$conf"
config "$good_function"
mistake "no GADGET_OPTIONS" \
    "$conf sets no GADGET_OPTIONS (the formats and the UDC of the gadget; see uvc-gadget-setup --help)" \
    create --config "$conf"
config "GADGET_OPTIONS=--configfs $cfs --udc auto"
mistake "no UVC_FUNCTION" \
    "$conf sets no UVC_FUNCTION, which uvcbridged.service reads: add UVC_FUNCTION=$function_dir" \
    create --config "$conf"
config "GADGET_OPTIONS=--configfs $cfs --udc auto" "" "UVC_FUNCTION=$cfs/usb_gadget/g1/functions/uvc.1"
mistake "a UVC_FUNCTION the options do not create" \
    "$conf:3: UVC_FUNCTION is $cfs/usb_gadget/g1/functions/uvc.1, but GADGET_OPTIONS create $function_dir: set UVC_FUNCTION=$function_dir" \
    create --config "$conf"
config "GADGET_OPTIONS=--configfs $cfs --format YUYV:640x480@30,15" "$good_function"
mistake "a mistake inside GADGET_OPTIONS" "$conf:1: GADGET_OPTIONS: bad frame '15' in 'YUYV:640x480@30,15': $rates" \
    create --config "$conf"
config "GADGET_OPTIONS=--configfs $cfs --udcc auto" "$good_function"
mistake "an unknown option inside GADGET_OPTIONS" "$conf:1: GADGET_OPTIONS: unknown option --udcc (see --help)" \
    create --config "$conf"
config "GADGET_OPTIONS --configfs $cfs" "$good_function"
mistake "a line that is no setting" "$conf:1: 'GADGET_OPTIONS --configfs $cfs' is no NAME=value line" \
    create --config "$conf"

# To the journal the line carries its priority and not the program's name.
journal_err=$work/journal-err
: > "$journal_err"
JOURNAL_STREAM=$(stat -L -c %d:%i "$journal_err")
export JOURNAL_STREAM
status=0
sh "$script" create --configfs "$cfs" --udcc auto 2> "$journal_err" || status=$?
unset JOURNAL_STREAM
[ "$(cat "$journal_err")" = "<3>unknown option --udcc (see --help)" ] ||
    fail "to the journal: $(cat "$journal_err")"

# A gadget made by a unit, its UDC not there yet: recorded, then bound when the UDC appears.
config "GADGET_OPTIONS=--configfs $cfs --format YUYV:640x480@30/15 --udc dummy_udc.7" "$good_function"
setup create --config "$conf" --unit uvc-gadget.service
[ "$status" -eq 0 ] || fail "create under a unit: status $status: $err"
[ "$err" = "uvc-gadget-setup: no free UDC dummy_udc.7 yet: g1 is bound when one appears" ] ||
    fail "create under a unit said: $err"
[ -d "$function_dir/streaming/uncompressed/u/640x480" ] || fail "no frame 640x480 created"
[ "$(cat "$function_dir/streaming/uncompressed/u/640x480/dwFrameInterval")" = "333333
666666" ] || fail "frame intervals: $(cat "$function_dir/streaming/uncompressed/u/640x480/dwFrameInterval")"
[ "$(cat "$work/run/g1")" = "configfs=$cfs
unit=uvc-gadget.service
udc=dummy_udc.7" ] || fail "record: $(cat "$work/run/g1")"

setup udc-added dummy_udc.3 --unit uvc-gadget.service
[ "$status" -eq 0 ] && [ -z "$(cat "$cfs/usb_gadget/g1/UDC" 2>/dev/null)" ] ||
    fail "another UDC was bound: $err"
[ "$err" = "uvc-gadget-setup: g1 waits for UDC dummy_udc.7, not dummy_udc.3" ] ||
    fail "another UDC: $err"
setup udc-added dummy_udc.7 --unit uvc-gadget.service
[ "$status" -eq 0 ] && [ "$(cat "$cfs/usb_gadget/g1/UDC")" = dummy_udc.7 ] ||
    fail "the UDC that appeared was not bound: $err"
setup udc-added dummy_udc.7 --unit uvc-gadget.service
[ "$err" = "uvc-gadget-setup: g1 is bound to dummy_udc.7 already" ] || fail "bound twice: $err"
setup udc-added dummy_udc.7 --unit another.service
[ "$err" = "uvc-gadget-setup: another.service has made no gadget: nothing to bind to dummy_udc.7" ] ||
    fail "another unit's UDC: $err"

# Teardown needs only the unit, however broken gadget.conf is by now.
config "GADGET_OPTONS=--udcc"
setup teardown --unit uvc-gadget.service
[ "$status" -eq 0 ] || fail "teardown of the unit's gadget: status $status: $err"
[ ! -e "$cfs/usb_gadget/g1" ] || fail "teardown of the unit's gadget left $(ls "$cfs/usb_gadget/g1")"
[ ! -e "$work/run/g1" ] || fail "teardown left the record"
setup teardown --unit uvc-gadget.service
[ "$status" -eq 0 ] || fail "teardown of a unit without gadget: status $status: $err"

# By hand: the name alone.
setup create --configfs "$cfs" --gadget g2 --format MJPEG:1280x720@30
[ "$status" -eq 0 ] && [ -d "$cfs/usb_gadget/g2/functions/uvc.0/streaming/mjpeg/m/1280x720" ] ||
    fail "create g2: $err"
setup teardown --configfs "$cfs" --gadget g2
[ "$status" -eq 0 ] && [ ! -e "$cfs/usb_gadget/g2" ] && [ ! -e "$work/run/g2" ] ||
    fail "teardown of g2 by its name: $err"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "uvc-gadget-setup: every mistake one line, teardown by name and unit, late UDCs bound"
