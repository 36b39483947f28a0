#!/bin/sh
# Runs the announcement test against an avahi-daemon of its own, with a
# private system bus, inside a network and mount namespace (so nothing is
# announced on the machine's network). Needs root for the namespace and the
# daemon; without it the test is skipped.
# $1: the food LAN test binary.
set -u
command -v avahi-daemon >/dev/null && command -v avahi-browse >/dev/null && command -v dbus-daemon >/dev/null || exit 77
[ "$(id -u)" = 0 ] || exit 77
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$dir/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
CONF
printf '[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' > "$dir/avahi.conf"
cat > "$dir/inside.sh" <<INSIDE
set -u
mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon || exit 77
ip link set lo up && ip link set lo multicast on || exit 77
dbus-daemon --config-file=$dir/bus.conf --fork --print-pid > $dir/dbus.pid || exit 77
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus
avahi-daemon -f $dir/avahi.conf --no-drop-root --no-chroot --no-rlimits --no-proc-title > $dir/avahi.log 2>&1 &
avahi=\$!
for i in 1 2 3 4 5 6 7 8 9 10; do avahi-browse -at >/dev/null 2>&1 && break; sleep 0.5; done
QV_MDNS_NAMESPACE=1 "$1" --gtest_filter='FoodLanMdnsNamespace.*'
rc=\$?
kill \$avahi; kill \$(cat $dir/dbus.pid)
exit \$rc
INSIDE
unshare -nm sh "$dir/inside.sh"
