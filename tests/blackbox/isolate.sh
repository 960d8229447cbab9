#!/bin/sh
# Runs a command with private, empty /usr/local/bin and /opt, so a server
# under test writes its fixed system files there and not on the machine.
# Started through `unshare --mount`.
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /usr/local/bin
mount -t tmpfs tmpfs /opt
exec "$@"
