#!/bin/sh
# A UPnP gateway in network namespaces of its own, for the port-mapping checks.
#
#   gateway_netns.sh up DIR v1|v2|none   makes the namespaces and, unless
#                                        "none", starts miniupnpd in the
#                                        gateway namespace
#   gateway_netns.sh down DIR            stops it and removes everything
#
# Layout (all names carry a suffix kept in DIR/env, so runs never meet):
#   gateway namespace: bridge "lan0" 192.0.2.1/24 with one veth per client,
#     and "wan0" 198.20.0.1/24, the external address, a veth whose peer
#     (198.20.0.2) lies in a namespace "wan" of its own with nothing else in
#     it.
#   client namespaces c1 (192.0.2.10) and c2 (192.0.2.20), default route via
#     192.0.2.1, so SSDP multicast reaches the gateway.
# miniupnpd sees an up external interface with an address and reports
# "Connected", while a packet sent out of it reaches only the empty "wan"
# namespace: nothing can leave the namespaces (none of them has a link to
# the host's network). The LAN uses TEST-NET-1. miniupnpd refuses every
# reserved range (the TEST-NETs, private, shared and benchmark ranges) as an
# external address and then reports no connection, so the external address
# is 198.20.0.1, just past the benchmark range 198.18.0.0/15: routable in
# form, and reachable here only inside the empty "wan" namespace.
# DIR/env holds GW, C1, C2 (namespace names), C1_ADDR, C2_ADDR, GW_ADDR.
# Needs root; the nft ruleset and miniupnpd.conf are written into DIR.
set -eu

cmd=${1:?usage: gateway_netns.sh up DIR v1|v2|none | down DIR}
dir=${2:?DIR}

down() {
    [ -f "$dir/env" ] || return 0
    . "$dir/env"
    if [ -f "$dir/gateway.pid" ]; then
        kill "$(cat "$dir/gateway.pid")" 2>/dev/null || true
        sleep 0.2
    fi
    for ns in "$C1" "$C2" "$GW" "$WAN"; do ip netns del "$ns" 2>/dev/null || true; done
    rm -f "$dir/env"
}

if [ "$cmd" = down ]; then
    down
    exit 0
fi
mode=${3:?v1|v2|none}
mkdir -p "$dir"
suffix=$$
GW=cvgw$suffix C1=cvc1$suffix C2=cvc2$suffix WAN=cvwan$suffix
cat > "$dir/env" <<ENV
GW=$GW
C1=$C1
C2=$C2
WAN=$WAN
GW_ADDR=192.0.2.1
C1_ADDR=192.0.2.10
C2_ADDR=192.0.2.20
ENV
trap 'down' EXIT INT TERM

ip netns add "$GW"
ip -n "$GW" link set lo up
ip -n "$GW" link add lan0 type bridge mcast_snooping 0
ip -n "$GW" addr add 192.0.2.1/24 dev lan0
ip -n "$GW" link set lan0 up
ip netns add "$WAN"
ip link add "cvw-$suffix" netns "$GW" type veth peer name eth0 netns "$WAN"
ip -n "$GW" link set "cvw-$suffix" name wan0
ip -n "$GW" addr add 198.20.0.1/24 dev wan0
ip -n "$GW" link set wan0 up
ip -n "$WAN" addr add 198.20.0.2/24 dev eth0
ip -n "$WAN" link set eth0 up
ip -n "$GW" route add default via 198.20.0.2
n=1
for ns in "$C1" "$C2"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add "cv$n-$suffix" netns "$GW" type veth peer name eth0 netns "$ns"
    ip -n "$GW" link set "cv$n-$suffix" master lan0 up
    ip -n "$ns" addr add "192.0.2.${n}0/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via 192.0.2.1
    n=$((n + 1))
done

if [ "$mode" != none ]; then
    cat > "$dir/ruleset.nft" <<NFT
table inet filter {
    chain miniupnpd {
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
    chain forward {
        type filter hook forward priority 0; policy drop;
        jump miniupnpd
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
    }
}
NFT
    ip netns exec "$GW" nft -f "$dir/ruleset.nft"
    {
        echo "ext_ifname=wan0"
        echo "listening_ip=lan0"
        echo "http_port=0"
        echo "enable_natpmp=no"
        echo "enable_upnp=yes"
        echo "secure_mode=yes"
        echo "system_uptime=yes"
        echo "uuid=3f6a8d2e-1c4b-4e8a-9a3b-5d6e7f801234"
        echo "lease_file=$dir/leases"
        echo "allow 1024-65535 192.0.2.0/24 1024-65535"
        echo "deny 0-65535 0.0.0.0/0 0-65535"
        if [ "$mode" = v1 ]; then echo "force_igd_desc_v1=yes"; fi
    } > "$dir/miniupnpd.conf"
    ip netns exec "$GW" miniupnpd -d -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" \
        > "$dir/miniupnpd.log" 2>&1 &
    echo $! > "$dir/gateway.pid"
    # Ready once it answers discovery.
    i=0
    until ip netns exec "$C1" upnpc -s > /dev/null 2>&1; do
        i=$((i + 1))
        if [ $i -gt 20 ]; then cat "$dir/miniupnpd.log" >&2; exit 1; fi
        sleep 0.3
    done
fi
trap - EXIT INT TERM
