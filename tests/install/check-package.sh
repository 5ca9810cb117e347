#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack and checks it: the shipped files at
# their board paths, /etc files as conffiles, and the runtime dependencies of the programs.
#   check-package.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; exit 1; }
debs=("$out"/uvcbridged_*.deb)
[ -f "${debs[0]}" ] || { echo "no uvcbridged_*.deb made"; cat "$out/cpack.log"; exit 1; }
deb=${debs[0]}

expected="./etc/uvcbridge/camera.conf
./etc/uvcbridge/gadget.conf
./usr/bin/uvc-gadget-setup
./usr/bin/uvcbridge-camera
./usr/bin/uvcbridgectl
./usr/bin/uvcbridged
./usr/lib/systemd/system/uvc-gadget-bind@.service
./usr/lib/systemd/system/uvc-gadget.service
./usr/lib/systemd/system/uvcbridge-camera.service
./usr/lib/systemd/system/uvcbridged.service
./usr/lib/udev/rules.d/60-uvc-gadget.rules"
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
    echo "package files differ from the shipped set:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi

# Each file is read whole before grep looks at it: a `grep -q` at the end of a pipe stops
# reading at its first match, and with pipefail the writer's SIGPIPE would fail the check.
control_file() { dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$1"; }
grep -qx /etc/uvcbridge/gadget.conf <<<"$(control_file conffiles)" ||
    { echo "gadget.conf is no conffile"; exit 1; }
grep -q '^EnvironmentFile=/etc/uvcbridge/gadget.conf$' \
    <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/uvcbridged.service) ||
    { echo "uvcbridged.service does not read /etc/uvcbridge/gadget.conf"; exit 1; }

# Maintainer scripts as Debian packages have them: removal stops the units, purge removes their
# enable links.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm; do
    grep -qx "./$script" <<<"$control" || { echo "no $script"; exit 1; }
done
grep -q 'deb-systemd-invoke stop' <<<"$(control_file prerm)" || { echo "prerm stops no unit"; exit 1; }
grep -q 'deb-systemd-helper purge' <<<"$(control_file postrm)" ||
    { echo "postrm purges no unit's links"; exit 1; }

# The description as apt show prints it: its lines, each a sentence of text, none a bare list
# separator.
description=$(dpkg-deb -f "$deb" Description)
if grep -qE '(^|\n) *;|;$' <<<"$description" || grep -q '^ \?;' <<<"$description"; then
    echo "the description holds a stray list separator:"
    echo "$description"
    exit 1
fi

depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for package in libc6 libstdc++6 android-libutils android-liblog libyuv0 libturbojpeg0 kmod \
               libgstreamer1.0-0 libgstreamer-plugins-base1.0-0; do
    grep -qxF "$package" <<<"$names" || { echo "Depends lacks $package: $depends"; exit 1; }
done
# GStreamer's plugins are the pipeline's to choose: suggested, never depended on.
suggests=$(dpkg-deb -f "$deb" Suggests)
for package in gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libcamera; do
    grep -qxF "$package" <<<"$(sed 's/, */\n/g' <<<"$suggests")" ||
        { echo "Suggests lacks $package: $suggests"; exit 1; }
    if grep -qxF "$package" <<<"$names"; then echo "Depends names $package"; exit 1; fi
done
echo "$(basename "$deb"): Depends: $depends; Suggests: $suggests"
