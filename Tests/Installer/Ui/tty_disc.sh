#!/bin/sh
# The disc dialog in a fake platform root: its text, the USB text when the
# localisation has one, closing by itself once DISC2 is mounted with the
# file, and Escape as cancel.
. "$(dirname "$0")/tty_common.sh"
TOOLS=$4
R=$T/root
mkdir -p "$R"
python3 "$TOOLS/make_fake_root.py" "$R" /dev/stdin <<'JSON' || fail "fake root"
{"mounts": [{"device": "8:1", "mount": "/", "type": "ext4", "source": "/dev/sda1",
             "sys": "devices/pci0000:00/block/sda/sda1", "partition": true, "removable": 0}]}
JSON
start "CORVALDE_PLATFORM_ROOT=$R $D $F/disc.demo"
sleep 1
capture
grep -q 'Please insert the disc Disc 2.' "$T/pane" || fail "no disc text"
python3 "$TOOLS/make_fake_root.py" --add "$R" '{"device": "8:17", "mount": "m/other", "type": "vfat",
    "source": "/dev/sdb1", "sys": "devices/pci0000:00/usb1/block/sdb/sdb1", "partition": true, "removable": 1,
    "label": "OTHER"}' || fail "add OTHER"
wait_for "$R/ejected.log" 12 'other\|sdb' || fail "the wrong disc was not ejected within a second"
python3 "$TOOLS/make_fake_root.py" --add "$R" '{"device": "11:0", "mount": "m/cd", "type": "iso9660",
    "source": "/dev/sr0", "sys": "devices/pci0000:00/block/sr0", "removable": 1, "label": "DISC2",
    "files": ["Data/x.qpk"]}' || fail "add DISC2"
# The root in the installer's form: separators turned round, one at the end.
CD=$(cd "$R/m/cd" && pwd -P | sed 's|/|\\\\|g')
wait_for "$T/log" 12 "^disc $CD\\\\\$" || fail "disc not found within a second"
tmux -L "$S" kill-server
# A new server of its own: the old one may still be on its way out.
S=${S}b
rm -f "$T/log"
python3 "$TOOLS/make_fake_root.py" "$R" /dev/stdin <<'JSON' || fail "fake root"
{"mounts": [{"device": "8:1", "mount": "/", "type": "ext4", "source": "/dev/sda1",
             "sys": "devices/pci0000:00/block/sda/sda1", "partition": true, "removable": 0}]}
JSON
D2="CORVALDE_BUNDLE_PATH=$B $A ui-demo --loc $F/LocalizationUSB.xml --product $F/ProductData.xml --log $T/log"
start "CORVALDE_PLATFORM_ROOT=$R $D2 $F/disc.demo"
sleep 1
capture
grep -q 'Please plug in Disc 2.' "$T/pane" || fail "no USB text"
keys Escape
wait_for "$T/log" 20 '^disc $' || fail "no cancel"
echo ok
