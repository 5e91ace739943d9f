#!/bin/sh
# avahi-daemon on a private system bus in a network namespace of its own,
# for the local-peer checks.
#
#   avahi_netns.sh up DIR     makes the namespace, the bus and the daemon
#   avahi_netns.sh down DIR   stops them and removes the namespace
#
# Loopback has no multicast flag, so the namespace gets one end of a veth
# pair (eth0, 192.0.2.50/24, TEST-NET-1); the other end lies in a second,
# empty namespace, so multicast has a link and nothing leaves. dbus-daemon
# runs with a configuration under DIR that listens on DIR/system_bus_socket;
# commands run in the namespace with DBUS_SYSTEM_BUS_ADDRESS pointing there.
# DIR/env holds NS, PEER, ADDR, IF and BUS. Needs root.
set -eu

cmd=${1:?usage: avahi_netns.sh up DIR | down DIR}
dir=${2:?DIR}

down() {
    [ -f "$dir/env" ] || return 0
    . "$dir/env"
    for pid in avahi.pid bus.pid; do
        if [ -f "$dir/$pid" ]; then kill "$(cat "$dir/$pid")" 2>/dev/null || true; fi
    done
    sleep 0.2
    ip netns del "$NS" 2>/dev/null || true
    ip netns del "$PEER" 2>/dev/null || true
    rm -f "$dir/env"
}

if [ "$cmd" = down ]; then
    down
    exit 0
fi
mkdir -p "$dir"
NS=cvav$$ PEER=cvavp$$
BUS="unix:path=$dir/system_bus_socket"
cat > "$dir/env" <<ENV
NS=$NS
PEER=$PEER
ADDR=192.0.2.50
IF=eth0
BUS=$BUS
ENV
trap 'down' EXIT INT TERM

ip netns add "$NS"
ip netns add "$PEER"
ip -n "$NS" link set lo up
ip link add "cvav-$$" netns "$NS" type veth peer name eth0 netns "$PEER"
ip -n "$NS" link set "cvav-$$" name eth0
ip -n "$NS" addr add 192.0.2.50/24 dev eth0
ip -n "$NS" link set eth0 up
ip -n "$PEER" addr add 192.0.2.51/24 dev eth0
ip -n "$PEER" link set eth0 up

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$BUS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
ip netns exec "$NS" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile > "$dir/bus.log" 2>&1 &
echo $! > "$dir/bus.pid"
i=0
until [ -S "$dir/system_bus_socket" ]; do
    i=$((i + 1)); [ $i -le 50 ] || { cat "$dir/bus.log" >&2; exit 1; }
    sleep 0.1
done

cat > "$dir/avahi.conf" <<CONF
[server]
host-name=cvpeer$$
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-workstation=no
[reflector]
[rlimits]
CONF
DBUS_SYSTEM_BUS_ADDRESS=$BUS ip netns exec "$NS" avahi-daemon --no-drop-root --no-chroot --no-rlimits \
    -f "$dir/avahi.conf" > "$dir/avahi.log" 2>&1 &
echo $! > "$dir/avahi.pid"
i=0
until grep -q "Server startup complete" "$dir/avahi.log"; do
    i=$((i + 1)); [ $i -le 100 ] || { cat "$dir/avahi.log" >&2; exit 1; }
    sleep 0.1
done
trap - EXIT INT TERM
