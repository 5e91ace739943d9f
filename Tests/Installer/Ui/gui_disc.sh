#!/bin/sh
# The disc dialog in a fake platform root: its text, and unmapped within a
# second once DISC2 is mounted with the file, the root in the log.
. "$(dirname "$0")/gui_common.sh"
R=$T/root
mkdir -p "$R"
python3 "$TOOLS/make_fake_root.py" "$R" /dev/stdin <<'JSON' || fail "fake root"
{"mounts": [{"device": "8:1", "mount": "/", "type": "ext4", "source": "/dev/sda1",
             "sys": "devices/pci0000:00/block/sda/sda1", "partition": true, "removable": 0}]}
JSON
export CORVALDE_PLATFORM_ROOT=$R
printf '%s\n' 'busy off' show "disc DISC2 'Data\\x.qpk' 'Disc 2'" 'sleep 60000' > "$T/disc.demo"
start "$T/disc.demo"
snap --wait 100 "s['gtk']['windows']['disc']['text'] == 'Please insert the disc Disc 2.'" > /dev/null ||
    fail "no disc dialog with its text"
X=$(snap "s['gtk']['windows']['disc']['xid']")
xdotool search --onlyvisible --name '' 2>/dev/null | grep -qx "$X" || fail "the dialog is not mapped"
python3 "$TOOLS/make_fake_root.py" --add "$R" '{"device": "11:0", "mount": "m/cd", "type": "iso9660",
    "source": "/dev/sr0", "sys": "devices/pci0000:00/block/sr0", "removable": 1, "label": "DISC2",
    "files": ["Data/x.qpk"]}' || fail "add DISC2"
CD=$(cd "$R/m/cd" && pwd -P | sed 's|/|\\\\|g')
wait_for "$T/log" 12 "^disc $CD\\\\\$" || fail "disc not found within a second"
xdotool search --onlyvisible --name '' 2>/dev/null | grep -qx "$X" && fail "the dialog is still mapped"
echo ok
