#!/usr/bin/env python3
"""apptool's platform commands from the shell: disc volumes in a fake root
and on this machine, the machine identity record, shortcuts, the completion
notice and the disc eject on a private D-Bus with python-dbusmock, the
engine's hooks under a changed environment, and permission checks.

usage: platform_checks.py APPTOOL CHECK
"""
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

from apptool_checks import check, installer_form, run

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "Fixtures", "App")
MAKE_FAKE_ROOT = os.path.join(HERE, "make_fake_root.py")
DEBIAN_PYTHON = "/usr/bin/python3"


def with_env(**changes):
    env = dict(os.environ)
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def check_volumes(app, tmp):
    subprocess.run([sys.executable, MAKE_FAKE_ROOT, tmp, os.path.join(FIXTURES, "volumes.json")], check=True)
    env = with_env(CORVALDE_PLATFORM_ROOT=tmp)
    listed = run(app, "volumes", "list", env=env).splitlines()
    check(listed == [f"1 My Disc\t{tmp}/m/My Disc/", f"2 DISC2\t{tmp}/m/cd/"], f"list: {listed}")
    os.makedirs(f"{tmp}/m/cd/Data")
    open(f"{tmp}/m/cd/Data/X.QPK", "w").close()
    out = run(app, "volumes", "find", "disc2", "Data\\x.qpk", env=env).splitlines()
    check(out == ["root=" + installer_form(f"{tmp}/m/cd/")], f"find disc2: {out}")
    out = run(app, "volumes", "find", "DISC2", "Data\\y.qpk", env=env).splitlines()
    check(out == ["root="], f"find missing file: {out}")
    out = run(app, "volumes", "find", "", "", env=env).splitlines()
    check(out == ["root=" + installer_form(f"{tmp}/m/My Disc/")], f"find any: {out}")
    out = run(app, "volumes", "root", "2", env=env).splitlines()
    check(out == [f"root={tmp}/m/cd/"], f"root 2: {out}")
    for path, want in ((f"{tmp}/m/cd/Data/missing", "1"), (f"{tmp}/m/img/x", "0"), (f"{tmp}/m/cdx", "0")):
        out = run(app, "volumes", "on-ejectable", path, env=env).strip()
        check(out == want, f"on-ejectable {path}: {out}, wanted {want}")
    run(app, "volumes", "eject-all", env=env)
    with open(f"{tmp}/ejected.log") as f:
        ejected = f.read().splitlines()
    check(ejected == ["eject /dev/sdb1", "eject /dev/sr0"], f"ejected.log: {ejected}")
    check(run(app, "volumes", "list", env=env) == "", "discs still listed after eject-all")
    with open(f"{tmp}/proc/self/mountinfo") as f:
        left = f.read()
    check(" 7:0 " in left and " 8:1 " in left and " 8:17 " not in left and " 11:0 " not in left,
          f"mountinfo after eject: {left}")
    # A disc inserted later is seen by the next walk.
    os.makedirs(f"{tmp}/m/cd2")
    with open(f"{tmp}/proc/self/mountinfo", "a") as f:
        f.write(f"40 1 11:0 / {tmp}/m/cd2 ro shared:9 - iso9660 /dev/sr0 ro\n")
    out = run(app, "volumes", "list", env=env).splitlines()
    check(out == [f"1 DISC2\t{tmp}/m/cd2/"], f"inserted disc: {out}")


def check_volumes_real(app, _tmp):
    env = with_env(CORVALDE_PLATFORM_ROOT=None)
    targets = set(subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True, text=True,
                                 check=True).stdout.splitlines())
    decoded = {t.encode().decode("unicode_escape").encode("latin-1").decode() for t in targets}
    for line in run(app, "volumes", "list", env=env).splitlines():
        root = line.split("\t", 1)[1]
        point = root[:-1] if root != "/" else root
        check(point in targets or point in decoded, f"{point} is no mount point")
        device = subprocess.run(["findmnt", "-rn", "-o", "SOURCE", "--target", point], capture_output=True,
                                text=True).stdout.strip()
        removable = subprocess.run(["lsblk", "-no", "RM", device], capture_output=True, text=True).stdout.split()
        check(removable[:1] == ["1"], f"{point} on {device} is not removable: {removable}")


def primary_mac():
    best = None
    for name in os.listdir("/sys/class/net"):
        if name == "lo":
            continue
        base = f"/sys/class/net/{name}/"
        try:
            index = int(open(base + "ifindex").read())
            kind = int(open(base + "type").read())
            address = bytes.fromhex(open(base + "address").read().strip().replace(":", ""))
        except (OSError, ValueError):
            continue
        if kind == 1 and len(address) == 6 and any(address) and (best is None or index < best[0]):
            best = (index, address)
    return best[1] if best else None


def check_machine_id(app, tmp):
    first = run(app, "machine-id", "--dump").splitlines()
    second = run(app, "machine-id", "--dump").splitlines()
    check(first[0] == second[0] and first[0].startswith("id="), f"identity differs: {first[0]} {second[0]}")
    record = bytes.fromhex(first[1][len("record="):])
    check(len(record) == 296, f"record of {len(record)} bytes")
    check(hashlib.sha1(record).digest()[:16].hex() == first[0][3:], "id is not the record's SHA-1")
    host = socket.gethostname().encode()
    check(record[:256] == host + b"\0" * (256 - len(host)), "host name field")
    mac = primary_mac()
    if mac is not None:
        check(record[256:262] == mac, f"MAC {record[256:262].hex()} != {mac.hex()}")
    check(record[262:264] == b"\0\0", "padding after the MAC")
    check(record[264:268] == (1).to_bytes(4, "little"), "processor record version")
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    check(int.from_bytes(record[280:288], "little") == memory, "memory field")
    volume = os.statvfs(".")
    check(int.from_bytes(record[288:296], "little") == volume.f_blocks * volume.f_frsize, "working volume field")


def readlink(path):
    return os.readlink(path) if os.path.islink(path) else None


def check_shortcut(app, tmp):
    loc = os.path.join(FIXTURES, "Localization.xml")
    target = f"{tmp}/target"
    open(target, "w").write("t")
    for _ in range(2):
        out = run(app, "shortcut", "--loc", loc, target, f"{tmp}/link").splitlines()
        check(out[0] == "code=1" and readlink(f"{tmp}/link") == target, f"link: {out}")
    os.makedirs(f"{tmp}/dir/inside")
    out = run(app, "shortcut", "--loc", loc, target, f"{tmp}/dir").splitlines()
    check(out == ["code=2", f"message=Kann die Verknüpfung target nicht anlegen. Der Ordner {tmp}/dir ist schon da."],
          f"folder: {out}")
    check(os.path.isdir(f"{tmp}/dir/inside") and not os.path.islink(f"{tmp}/dir"), "folder changed")
    open(f"{tmp}/file", "w").write("old")
    out = run(app, "shortcut", "--loc", loc, target, f"{tmp}/file").splitlines()
    check(out[0] == "code=1" and readlink(f"{tmp}/file") == target, f"file: {out}")
    os.makedirs(f"{tmp}/o")
    open(f"{tmp}/o/x", "w").write("x")
    os.symlink(f"{tmp}/o", f"{tmp}/l2")
    out = run(app, "shortcut", "--loc", loc, target, f"{tmp}/l2").splitlines()
    check(out[0] == "code=1" and readlink(f"{tmp}/l2") == target, f"link to folder: {out}")
    check(os.path.isdir(f"{tmp}/o") and os.path.exists(f"{tmp}/o/x"), "the old link's folder changed")
    # A shortcut in a folder that is missing is a warning, and nothing is made.
    out = run(app, "shortcut", "--loc", loc, target, f"{tmp}/nowhere/s").splitlines()
    check(out[0] == "code=2" and not os.path.exists(f"{tmp}/nowhere"), f"missing folder: {out}")


class PrivateBus:
    """A dbus-daemon of its own, for the session or as the system bus."""

    def __init__(self, tmp):
        self.process = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        self.mocks = []

    def mock(self, *args, log):
        env = with_env(DBUS_SESSION_BUS_ADDRESS=self.address)
        process = subprocess.Popen([DEBIAN_PYTHON, "-m", "dbusmock", "--session", "-l", log, *args], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mocks.append(process)
        return process

    def wait_for(self, name):
        env = with_env(DBUS_SESSION_BUS_ADDRESS=self.address)
        for _ in range(100):
            out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                                 env=env, capture_output=True, text=True).stdout
            if "boolean true" in out:
                return
            time.sleep(0.1)
        sys.exit(f"{name} never appeared on the bus")

    def close(self):
        for process in self.mocks:
            process.terminate()
            process.wait(timeout=10)
        self.process.terminate()
        self.process.wait(timeout=10)


def check_notify(app, tmp):
    bundle = f"{tmp}/My Game.app"
    os.makedirs(f"{bundle}/Contents/Resources")
    open(f"{bundle}/Contents/Resources/Icon.png", "w").close()
    bus = PrivateBus(tmp)
    try:
        env = with_env(DBUS_SESSION_BUS_ADDRESS=bus.address)
        out = run(app, "notify", "--not-front", "Sample", "Done", env=env).strip()
        check(out == "attention=1 posted=0", f"no service: {out}")
        bus.mock("--template", "notification_daemon", log=f"{tmp}/n.log")
        bus.wait_for("org.freedesktop.Notifications")
        out = run(app, "notify", "--not-front", "--bundle", bundle, "Sample", "Done", env=env).strip()
        check(out == "attention=1 posted=1", f"posted: {out}")
        out = run(app, "notify", "--front", "Sample", "Again", env=env).strip()
        check(out == "attention=0 posted=0", f"in front: {out}")
    finally:
        bus.close()
    calls = [line for line in open(f"{tmp}/n.log").read().splitlines() if " Notify " in line]
    check(len(calls) == 1, f"Notify calls: {calls}")
    icon = "file://" + bundle.replace(" ", "%20") + "/Contents/Resources/Icon.png"
    for part in ('"Sample"', '"Done"', f'"{icon}"', '"category": "transfer.complete"', " -1"):
        check(part in calls[0], f"{part} missing in {calls[0]}")
    out = run(app, "notify", "--not-front", "Sample", "Done", env=with_env(DBUS_SESSION_BUS_ADDRESS=None)).strip()
    check(out == "attention=1 posted=0", f"without a session bus: {out}")


UDISKS_SETUP = r'''
import dbus, sys
import dbusmock
bus = dbus.SessionBus()
mock = dbus.Interface(bus.get_object("org.freedesktop.UDisks2", "/org/freedesktop/UDisks2/Manager"),
                      dbusmock.MOCK_IFACE)
base = "/org/freedesktop/UDisks2/"
mock.AddMethod("org.freedesktop.UDisks2.Manager", "ResolveDevice", "a{sv}a{sv}", "ao",
               "ret = [dbus.ObjectPath('%sblock_devices/' + args[0]['path'].split('/')[-1])] "
               "if args[0]['path'] != '/dev/none' else []" % base)
busy = "raise dbus.exceptions.DBusException('target is busy', name='org.freedesktop.UDisks2.Error.DeviceBusy')"
for name, unmount in (("sr0", ""), ("sdb1", busy)):
    mock.AddObject(base + "block_devices/" + name, "org.freedesktop.UDisks2.Block",
                   {"Drive": dbus.ObjectPath(base + "drives/" + name)}, [])
    block = dbus.Interface(bus.get_object("org.freedesktop.UDisks2", base + "block_devices/" + name),
                           dbusmock.MOCK_IFACE)
    block.AddMethod("org.freedesktop.UDisks2.Filesystem", "Unmount", "a{sv}", "", unmount)
    mock.AddObject(base + "drives/" + name, "org.freedesktop.UDisks2.Drive", {},
                   [("Eject", "a{sv}", "", "")])
'''


def check_eject(app, tmp):
    bus = PrivateBus(tmp)
    try:
        # The private bus stands in for the system bus.
        env = with_env(DBUS_SYSTEM_BUS_ADDRESS=bus.address, CORVALDE_PLATFORM_ROOT=None)
        out = run(app, "volumes", "eject-device", "/dev/sr0", env=env).strip()
        check(out == "ejected=0", f"without UDisks2: {out}")
        bus.mock("org.freedesktop.UDisks2", "/org/freedesktop/UDisks2/Manager", "org.freedesktop.UDisks2.Manager",
                 log=f"{tmp}/u.log")
        bus.wait_for("org.freedesktop.UDisks2")
        subprocess.run([DEBIAN_PYTHON, "-c", UDISKS_SETUP], env=with_env(DBUS_SESSION_BUS_ADDRESS=bus.address),
                       check=True)
        out = run(app, "volumes", "eject-device", "/dev/sr0", env=env).strip()
        check(out == "ejected=1", f"sr0: {out}")
        # A busy volume stays mounted and its drive is not ejected.
        out = run(app, "volumes", "eject-device", "/dev/sdb1", env=env).strip()
        check(out == "ejected=0", f"busy sdb1: {out}")
        out = run(app, "volumes", "eject-device", "/dev/none", env=env).strip()
        check(out == "ejected=0", f"unknown device: {out}")
    finally:
        bus.close()
    calls = [line.split(" ", 1)[1] for line in open(f"{tmp}/u.log").read().splitlines()]
    check(any("Unmount raised: org.freedesktop.UDisks2.Error.DeviceBusy" in c for c in calls), f"busy: {calls}")
    wanted = ['ResolveDevice {"path": "/dev/sr0"} {}', "Unmount {}", "Eject {}",
              'ResolveDevice {"path": "/dev/sdb1"} {}', "Unmount {}",
              'ResolveDevice {"path": "/dev/none"} {}']
    methods = [c for c in calls if c.split(" ")[0] in ("ResolveDevice", "Unmount", "Eject") and " raised:" not in c]
    check(methods == wanted, f"UDisks2 calls: {methods}")


def check_hooks(app, tmp):
    folder = "\\Games\\Sample\\"
    env = with_env(XDG_DATA_HOME=None, HOME=f"{tmp}/h", XDG_CONFIG_HOME=f"{tmp}/c")
    os.makedirs(f"{tmp}/h")

    def hooks():
        out = run(app, "hooks", "--install-folder", folder, env=env).splitlines()
        return dict(line.split("=", 1) for line in out)

    got = hooks()
    check(got["desktop"] == "" and got["my_documents"] == folder, f"nothing there: {got}")
    for key in ("start_menu", "start_menu_user", "start_menu_user_root", "appdata_user", "appdata_common"):
        check(got[key] == folder, f"{key}: {got[key]}")
    check(got["admin"] == "1" and got["mode_query"] == "0" and int(got["pid"]) > 0, f"constant hooks: {got}")
    os.makedirs(f"{tmp}/h/Desktop")
    check(hooks()["desktop"] == installer_form(f"{tmp}/h/Desktop/"), "Desktop")
    os.makedirs(f"{tmp}/c")
    with open(f"{tmp}/c/user-dirs.dirs", "w") as f:
        f.write('XDG_DESKTOP_DIR="$HOME/Schreibtisch"\n')
    check(hooks()["desktop"] == "", "a desktop folder that is missing")
    os.makedirs(f"{tmp}/h/Schreibtisch")
    check(hooks()["desktop"] == installer_form(f"{tmp}/h/Schreibtisch/"), "user-dirs desktop")
    os.makedirs(f"{tmp}/h/.local/share")
    check(hooks()["my_documents"] == f"{tmp}/h/.local/share\\", "data folder")
    check(not os.path.exists(f"{tmp}/h/.config"), "a hook made a folder")


def check_permissions(app, tmp):
    os.makedirs(f"{tmp}/f")
    os.chmod(f"{tmp}/f", 0o755)
    out = run(app, "permissions", "ensure", "--install-folder", f"{tmp}/f", "--log-dir", tmp).splitlines()
    check(out[0] == "code=0", f"ensure: {out}")
    check(stat.S_IMODE(os.stat(f"{tmp}/f").st_mode) == 0o755, "the folder's mode changed")
    logged = [line for line in open(f"{tmp}/Installer.log").read().splitlines() if f"{tmp}/f" in line]
    check(len(logged) == 1, f"log lines naming the folder: {logged}")
    path = f"{tmp}/p"
    open(path, "w").close()
    for mode in (0o700, 0o755, 0o757, 0o777):
        os.chmod(path, mode)
        shown = int(subprocess.run(["stat", "-c", "%a", path], capture_output=True, text=True).stdout, 8)
        for rights, bit in ((1, 4), (2, 2), (4, 1)):
            for permission_class in (0o100, 0o10, 0o1):
                out = run(app, "permissions", "check", path, str(rights), str(permission_class)).strip()
                want = "permitted=%d" % (1 if shown & (permission_class * bit) else 0)
                check(out == want, f"mode {mode:o} rights {rights} class {permission_class:o}: {out}")


CHECKS = {
    "volumes": check_volumes,
    "volumes-real": check_volumes_real,
    "machine-id": check_machine_id,
    "shortcut": check_shortcut,
    "notify": check_notify,
    "eject": check_eject,
    "hooks": check_hooks,
    "permissions": check_permissions,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CHECKS:
        sys.exit(__doc__)
    tmp = tempfile.mkdtemp(prefix="platform-checks-")
    try:
        CHECKS[sys.argv[2]](sys.argv[1], os.path.realpath(tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{sys.argv[2]}: ok")


if __name__ == "__main__":
    main()
