#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service
# and a throwaway HOME, so tests never touch the user's real keyring.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  exec dbus-run-session -- "$0" --inside "$@"
fi
shift

keyring_home="$(mktemp -d)"
trap 'kill "${keyring_pid:-}" 2>/dev/null || true; rm -rf "$keyring_home"' EXIT
export HOME="$keyring_home"
export XDG_DATA_HOME="$keyring_home/.local/share"
export XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# An empty password makes the daemon want a prompt; a dummy one unlocks the login keyring.
eval "$(printf 'larkspan-test\n' | gnome-keyring-daemon --unlock --components=secrets)"
keyring_pid="${GNOME_KEYRING_PID:-}"

# Without waiting for the bus name, some tests start before the service answers.
ready=no
for _ in $(seq 1 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
    ready=yes
    break
  fi
  sleep 0.1
done
[ "$ready" = yes ] || echo "with-test-keyring: the test Secret Service did not start" >&2

# Key-store tests run (and must pass) only where this variable says a throwaway keyring is
# present; elsewhere they skip rather than touch a real keyring.
export LARKSPAN_TEST_KEYRING=1
"$@"
