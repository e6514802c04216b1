#!/usr/bin/env bash
# prnfleet as on a machine of its own: the family's instance lock is one per
# machine (/run/lock/prnflash), so each CI "site" on this one machine runs in
# a mount namespace of its own with an empty /run/lock.
set -euo pipefail
exec unshare -m --propagation private bash -c \
  'mount -n -t tmpfs -o mode=1777,size=1m site-locks /run/lock && exec "$0" "$@"' \
  "$FLEET_CI_BIN/prnfleet" "$@"
