#!/usr/bin/env bash
# Runs a command, an X server or a program that starts them, with a keymap folder of its own.
#
#   scripts/private-keymaps.sh COMMAND [ARGS...]
#
# Run as root, an X server compiles its keymaps into /var/lib/xkb, into files named after its
# display: servers of one display number running at once (test programs in private namespaces)
# would share them, and the machine's folder would keep what they leave. As root the command runs
# in a mount namespace of its own with a tmpfs on that folder; otherwise the server uses /tmp and
# the command runs as it is. Each step execs the next, so the command keeps this script's pid and
# can be stopped by it; nothing is written on standard output, which the command may need.
set -euo pipefail

if [ "$#" -eq 0 ] || [ "$1" = --help ]; then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi
keymaps=/var/lib/xkb
if [ "$(id -u)" != 0 ] || [ ! -d "$keymaps" ] || ! unshare --mount true 2>/dev/null; then
    exec "$@"
fi
exec unshare --mount -- /bin/sh -c '
    mount -t tmpfs -o mode=0755,nosuid,nodev,noexec tmpfs "$0" || {
        echo "private-keymaps: cannot mount a tmpfs on $0; check that this root may mount" >&2
        exit 1
    }
    exec "$@"' "$keymaps" "$@"
