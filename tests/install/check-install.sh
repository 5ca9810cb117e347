#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what arrives there, and that every
# systemd unit passes `systemd-analyze verify`.
#   check-install.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1 cmake=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

expected="bin/uvc-gadget-setup
bin/uvcbridge-camera
bin/uvcbridgectl
bin/uvcbridged
etc/uvcbridge/camera.conf
etc/uvcbridge/gadget.conf
lib/systemd/system/uvc-gadget-bind@.service
lib/systemd/system/uvc-gadget.service
lib/systemd/system/uvcbridge-camera.service
lib/systemd/system/uvcbridged.service
lib/udev/rules.d/60-uvc-gadget.rules"
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    echo "installed files differ from the shipped set:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
for program in uvcbridged uvcbridgectl uvcbridge-camera uvc-gadget-setup; do
    [ -x "$prefix/bin/$program" ] || { echo "bin/$program is not executable"; exit 1; }
done

units=("$prefix"/lib/systemd/system/*.service)
# The units run what was installed beside them, with the configuration installed beside them.
for unit in "${units[@]}"; do
    grep -q "^ExecStart=$prefix/bin/" "$unit" || { echo "$unit: ExecStart is not in $prefix/bin"; exit 1; }
done
conf=$prefix/etc/uvcbridge
for check in "uvc-gadget.service:ExecStart=.* --config $conf/gadget.conf " \
             "uvcbridged.service:EnvironmentFile=$conf/gadget.conf\$" \
             "uvcbridge-camera.service:ExecStart=.* --config $conf/camera.conf " \
             "uvc-gadget-bind@.service:ExecStart=$prefix/bin/uvc-gadget-setup udc-added %i "; do
    unit=$prefix/lib/systemd/system/${check%%:*}
    grep -q "^${check#*:}" "$unit" || { echo "$unit: no line ${check#*:}"; exit 1; }
done
# The rule starts the bind unit that was installed.
grep -q 'ENV{SYSTEMD_WANTS}+="uvc-gadget-bind@%k.service"' "$prefix/lib/udev/rules.d/60-uvc-gadget.rules" ||
    { echo "60-uvc-gadget.rules starts no uvc-gadget-bind@%k.service"; exit 1; }

if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed (tools/install-deps installs systemd): skipped"
    exit 77
fi
# verify also loads the units these name (multi-user.target, each other) and checks that the
# programs exist; any message is a finding.
# A template is verified through an instance of it.
instance=$prefix/lib/systemd/system/uvc-gadget-bind@dummy_udc.0.service
ln -s uvc-gadget-bind@.service "$instance"
units=("${units[@]/%*@.service/$instance}")
report=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "${units[@]}" 2>&1) || {
    echo "$report"; exit 1; }
if [ -n "$report" ]; then
    echo "systemd-analyze verify reported:"
    echo "$report"
    exit 1
fi
echo "installed: $(echo "$actual" | tr '\n' ' ')"
