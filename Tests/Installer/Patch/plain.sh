#!/bin/sh
# plain.sh BUILD: a signed plain patch end to end through the patcher's
# installer: the new patch archives, the files on disk, the backup, the
# notes, the install log and the launcher; a second run fails on the
# patch's version condition and changes nothing.
set -u
BUILD=$1
. "$(dirname "$0")/common.sh"

run_patch p.qpk

base=$T/VN/Versions/Base16755
[ "$(archived_sha1 "$base/patch-2.VT2Archive" 'Data\a.txt')" = "$(sha1 "$T/VN-new/Data/a.txt")" ] || fail "a.txt"
[ "$(archived_sha1 "$base/patch-2.VT2Archive" 'Data\new.txt')" = "$(sha1 "$T/VN-new/Data/new.txt")" ] ||
    fail "the copy patch"
[ "$(archived_sha1 "$base/patch-enUS-2.VT2Archive" 'Data\e.txt')" = "$(sha1 "$T/VN-new/Data/e.txt")" ] ||
    fail "e.txt"
[ "$(sha1 "$T/VN/Support/Tool.exe")" = "$(sha1 "$T/VN-new/Support/Tool.exe")" ] || fail "Support/Tool.exe"
[ "$(archived_sha1 "$T/VN/Mods/Core.VT2Mod/Backup.QPK" 'Support\Tool.exe')" = "$(sha1 "$T/VN-new/Support/Tool.exe")" ] ||
    fail "the backup's Tool.exe"
[ "$(component_build "$base/VT2.app/Contents/Resources/CorvaldeComponent.xml")" = 16800 ] || fail "the VN build"
[ -f "$T/VN/Patch.html" ] || fail "Patch.html"

log="$T/VN/Vantor II Install Log.html"
grep -qF '<h2>Vantor II (<span class="ver">1.0.0.16755</span> - <span class="ver">1.0.0.16800</span>)</h2>' "$log" ||
    { cat "$log"; fail "the install log's title"; }
tr -d '\r' < "$log" | sed -nE 's,^Installed file (.*[.](QPK|VT2Archive))$,\1,p' > "$T/archives"
[ "$(wc -l < "$T/archives")" -eq 3 ] || { cat "$log"; fail "archives written"; }
while IFS= read -r archive; do
    "$Q" verify "$archive" > /dev/null || fail "qpktool verify $archive"
done < "$T/archives"
# The launcher starts when the installer quits.
for _ in $(seq 100); do [ -e "$T/VN-launched" ] && break; sleep 0.1; done
[ -e "$T/VN-launched" ] || fail "the launcher did not run"

sums > "$T/after"
"$I" --path "$T/VN/" --patchlist p.qpk --errors "$T/m.log" </dev/null > "$T/out" 2>&1
status=$?
[ $status -eq 1 ] || { cat "$T/out" "$T/m.log"; fail "second run: status $status"; }
tail -n 3 "$T/m.log" | grep -q 'must be 16755\.0\.0\.0 exactly; you have the newer 16800\.0\.0\.0' ||
    { cat "$T/m.log"; fail "second run: the version condition"; }
sums | diff "$T/after" - || fail "second run changed the product"
echo ok
