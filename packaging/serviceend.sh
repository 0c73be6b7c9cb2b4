#!/bin/sh
# Ends OrlemCoreService through systemd when it runs but does not answer its stop sequence
# (hung, or stopped by a signal), so that a package change never leaves the old process holding
# the port. Used by the package's maintainer scripts after the stop helper has failed.
# The unit refuses a manual stop: the refusal is lifted in /run for this one stop, which also
# drops the restart that would follow the kill.
set -u
unit=OrlemCoreService.service
dropin=/run/systemd/system/$unit.d
conf=$dropin/orlem-package-stop.conf

echo "OrlemCoreService does not answer its stop sequence: ending it through systemd" >&2
mkdir -p "$dropin"
printf '[Unit]\nRefuseManualStop=no\n' >"$conf"
systemctl daemon-reload
systemctl kill --signal=SIGKILL "$unit"
systemctl stop "$unit"
status=$?
rm -f "$conf"
rmdir "$dropin" 2>/dev/null
systemctl daemon-reload
exit $status
