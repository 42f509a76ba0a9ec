#!/usr/bin/env bash
# A private session bus with an unlocked gnome-keyring serving the Secret
# Service. Tests that want the keychain point DBUS_SESSION_BUS_ADDRESS at
# ORVANE_TEST_DBUS_ADDRESS; the rest run without a session bus.
SERVICE=secret-service
source "$(dirname "$0")/common.sh"
# The folder "secret-service" held a keyring started with an empty password,
# which gnome-keyring answers with no login collection (so nothing can be
# stored); this folder holds one with a login collection. `down` stops both.
DIR="$SERVICES_DIR/keyring"
default_collection() {
  dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" || return 1
  gdbus call --address "$1" --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q "collection/login"
}
if ! alive "$DIR/dbus.pid" || ! alive "$DIR/keyring.pid"; then
  [ -f "$DIR/dbus.pid" ] && kill "$(cat "$DIR/dbus.pid")" 2>/dev/null || true
  [ -f "$DIR/keyring.pid" ] && kill "$(cat "$DIR/keyring.pid")" 2>/dev/null || true
  rm -rf "$DIR" && mkdir -p "$DIR/home"
  # A bus without the system's service files, so that asking for the secrets
  # name never activates a second keyring (with the real HOME) on its own.
  cat > "$DIR/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  addr=$(dbus-daemon --config-file="$DIR/bus.conf" --fork --address="unix:path=$DIR/bus" --print-address=1 \
    --print-pid=3 3>"$DIR/dbus.pid")
  addr=$(echo "$addr" | head -1)
  echo "$addr" > "$DIR/address"
  # The login keyring is created and unlocked with the password read from
  # standard input; it must not be empty, or no login keyring is made.
  printf 'orvane-test-keyring' | env DBUS_SESSION_BUS_ADDRESS="$addr" HOME="$DIR/home" \
    XDG_DATA_HOME="$DIR/home/.local/share" XDG_RUNTIME_DIR="$DIR" nohup gnome-keyring-daemon --foreground \
    --unlock --components=secrets >"$DIR/keyring.log" 2>&1 &
  echo $! > "$DIR/keyring.pid"
  # Wait until the keyring owns its bus name and its default collection.
  for _ in $(seq 100); do default_collection "$addr" && break; sleep 0.1; done
  alive "$DIR/keyring.pid" || { svc_log "gnome-keyring did not start"; cat "$DIR/keyring.log" >&2; exit 1; }
  default_collection "$addr" || { svc_log "gnome-keyring has no login collection"; cat "$DIR/keyring.log" >&2; exit 1; }
  svc_log "session bus at $addr"
fi
export_env ORVANE_TEST_DBUS_ADDRESS "$(cat "$DIR/address")"
