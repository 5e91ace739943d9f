#!/bin/sh
# bundle.sh BUILD: a standalone bundle end to end in one run of the
# patcher's installer: start-up runs again after each component patch,
# the tools patch first and then the game's, and the pass that finds
# nothing left ends the run quietly.
set -u
BUILD=$1
. "$(dirname "$0")/common.sh"

run_patch bundle.qpk
# One block per installed component patch; the last pass shows nothing.
[ "$(grep -c '^MESSAGE: .* was installed successfully\.' "$T/m.log")" -eq 2 ] || { cat "$T/m.log"; fail "passes"; }
[ "$(grep -c '^====  Message Log' "$T/m.log")" -eq 2 ] || { cat "$T/m.log"; fail "message blocks"; }
[ "$(component_build "$T/VN/Vantor II.app/Contents/Resources/CorvaldeComponent.xml")" = 101 ] || fail "the tools build"
base=$T/VN/Versions/Base16755
[ "$(component_build "$base/VT2.app/Contents/Resources/CorvaldeComponent.xml")" = 16800 ] || fail "the VN build"
[ "$(archived_sha1 "$base/patch-2.VT2Archive" 'Data\a.txt')" = "$(sha1 "$T/VN-new/Data/a.txt")" ] || fail "a.txt"
echo ok
