#!/usr/bin/env bash
# A private session bus with an unlocked gnome-keyring serving the Secret
# Service. Tests that want the keychain point DBUS_SESSION_BUS_ADDRESS at
# ORVANE_TEST_DBUS_ADDRESS; the rest run without a session bus.
SERVICE=secret-service
source "$(dirname "$0")/common.sh"
DIR="$SERVICES_DIR/secret-service"
if ! alive "$DIR/dbus.pid" || ! alive "$DIR/keyring.pid"; then
  [ -f "$DIR/dbus.pid" ] && kill "$(cat "$DIR/dbus.pid")" 2>/dev/null || true
  rm -rf "$DIR" && mkdir -p "$DIR/home"
  addr=$(dbus-daemon --session --fork --address="unix:path=$DIR/bus" --print-address=1 --print-pid=3 3>"$DIR/dbus.pid")
  addr=$(echo "$addr" | head -1)
  echo "$addr" > "$DIR/address"
  # An empty password unlocks the new login keyring.
  printf '' | env DBUS_SESSION_BUS_ADDRESS="$addr" HOME="$DIR/home" XDG_DATA_HOME="$DIR/home/.local/share" \
    XDG_RUNTIME_DIR="$DIR" nohup gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$DIR/keyring.log" 2>&1 &
  echo $! > "$DIR/keyring.pid"
  # Wait until the keyring owns its bus name.
  for _ in $(seq 100); do
    dbus-send --bus="$addr" --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
      string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  alive "$DIR/keyring.pid" || { svc_log "gnome-keyring did not start"; cat "$DIR/keyring.log" >&2; exit 1; }
  svc_log "session bus at $addr"
fi
export_env ORVANE_TEST_DBUS_ADDRESS "$(cat "$DIR/address")"
