#!/usr/bin/env bash
# A private session bus with an unlocked gnome-keyring serving the Secret
# Service. Tests that want the keychain point DBUS_SESSION_BUS_ADDRESS at
# ORVANE_TEST_DBUS_ADDRESS; the rest run without a session bus.
SERVICE=secret-service
source "$(dirname "$0")/common.sh"
# The folder "secret-service" holds a keyring started with an empty password,
# which gnome-keyring answers with no login collection (so nothing can be
# stored; see below); this folder holds one with a login collection. `down` stops all three.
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

# Two more keyrings on buses of their own, for the cases in which a working
# Secret Service cannot take a new item: one started with an empty password,
# which gnome-keyring answers with no login collection (the default alias
# names none), and one whose login collection is locked again at once (with
# no prompter on its bus it cannot be unlocked).
start_keyring() {  # folder password
  local dir=$1 password=$2 addr
  if alive "$dir/dbus.pid" && alive "$dir/keyring.pid"; then return 0; fi
  [ -f "$dir/dbus.pid" ] && kill "$(cat "$dir/dbus.pid")" 2>/dev/null || true
  [ -f "$dir/keyring.pid" ] && kill "$(cat "$dir/keyring.pid")" 2>/dev/null || true
  rm -rf "$dir" && mkdir -p "$dir/home"
  cp "$DIR/bus.conf" "$dir/bus.conf"
  addr=$(dbus-daemon --config-file="$dir/bus.conf" --fork --address="unix:path=$dir/bus" --print-address=1 \
    --print-pid=3 3>"$dir/dbus.pid")
  addr=$(echo "$addr" | head -1)
  echo "$addr" > "$dir/address"
  printf '%s' "$password" | env DBUS_SESSION_BUS_ADDRESS="$addr" HOME="$dir/home" \
    XDG_DATA_HOME="$dir/home/.local/share" XDG_RUNTIME_DIR="$dir" nohup gnome-keyring-daemon --foreground \
    --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
  echo $! > "$dir/keyring.pid"
  for _ in $(seq 100); do
    gdbus call --address "$addr" --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default >/dev/null 2>&1 && break
    sleep 0.1
  done
  alive "$dir/keyring.pid" || { svc_log "gnome-keyring in $dir did not start"; cat "$dir/keyring.log" >&2; exit 1; }
}
NOLOGIN="$SERVICES_DIR/secret-service"
start_keyring "$NOLOGIN" ""
if default_collection "$(cat "$NOLOGIN/address")"; then svc_log "the keyring without login has one"; exit 1; fi
LOCKED="$SERVICES_DIR/keyring-locked"
if ! alive "$LOCKED/keyring.pid"; then
  start_keyring "$LOCKED" "orvane-test-keyring"
  default_collection "$(cat "$LOCKED/address")" || { svc_log "the locked keyring has no login collection"; exit 1; }
  gdbus call --address "$(cat "$LOCKED/address")" --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "[objectpath '/org/freedesktop/secrets/collection/login']" >/dev/null
  # The keyring writes its files as it makes the collection and reads them
  # back when it sees them change; wait until the collection stands locked.
  for _ in $(seq 100); do
    gdbus call --address "$(cat "$LOCKED/address")" --dest org.freedesktop.secrets \
      --object-path /org/freedesktop/secrets/collection/login --method org.freedesktop.DBus.Properties.Get \
      org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  gdbus call --address "$(cat "$LOCKED/address")" --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/collection/login --method org.freedesktop.DBus.Properties.Get \
    org.freedesktop.Secret.Collection Locked 2>/dev/null | grep -q true ||
    { svc_log "the locked keyring's login collection is not locked"; cat "$LOCKED/keyring.log" >&2; exit 1; }
fi
export_env ORVANE_TEST_DBUS_NOLOGIN_ADDRESS "$(cat "$NOLOGIN/address")"
export_env ORVANE_TEST_DBUS_LOCKED_ADDRESS "$(cat "$LOCKED/address")"
