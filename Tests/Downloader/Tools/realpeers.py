"""Standard BitTorrent software as peers on loopback, one context manager
per program. Standard library only.

    with Opentracker([info_hash]) as tracker:            tracker.url
    with LibtorrentPeer(torrent, data, seed=True) as lt:  lt.port
    with Aria2(torrent, folder, seed=False) as aria2:     aria2.wait(120)
    with Transmission(torrent, folder) as transmission:   transmission.port

Each one picks free ports, keeps its state below a private temporary
prefix, starts its program, waits until it listens and, on leaving (also
when the check failed), stops it and collects its log into .output. When
the block is left by an exception, the tail of that log goes to standard
error. REALPEERS_KEEP=1 keeps the prefixes for a look afterwards.

The peers speak plain TCP BitTorrent only: DHT, local peer discovery, peer
exchange, uTP and port mapping are off everywhere, and encryption too
where the program lets it be turned off.

Helpers for the checks: free_port, wait_for, info_hash, write_payload,
make_torrent, tracked_torrent, differing_files, lt_closing.
"""
import filecmp
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
from make_payload import payload_bytes  # noqa: E402

# python3-libtorrent is built for Debian's interpreter, not for whichever
# python3 runs the check.
LT_PYTHON = "/usr/bin/python3"
LT_PEER = os.path.join(TOOLS, "lt_peer.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(test, seconds, step=0.1):
    """True once test() holds, polled every step seconds; test's last
    answer after seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(step)
    return test()


def missing_programs(*names):
    """The programs of names that cannot run here; "libtorrent" stands for
    python3-libtorrent under Debian's interpreter."""
    missing = []
    for name in names:
        if name == "libtorrent":
            if not os.path.exists(LT_PYTHON) or subprocess.run(
                    [LT_PYTHON, "-c", "import libtorrent"], stderr=subprocess.DEVNULL).returncode != 0:
                missing.append("python3-libtorrent")
        elif shutil.which(name) is None:
            missing.append(name)
    return missing


def _bdecode_end(data, at):
    """The index just past the bencoded value that starts at at."""
    kind = data[at:at + 1]
    if kind == b"i":
        return data.index(b"e", at) + 1
    if kind in (b"l", b"d"):
        at += 1
        while data[at:at + 1] != b"e":
            at = _bdecode_end(data, at)
        return at + 1
    colon = data.index(b":", at)
    return colon + 1 + int(data[at:colon])


def info_hash(torrent):
    """The 20-byte SHA-1 of the torrent's info dictionary, as it is written."""
    with open(torrent, "rb") as f:
        data = f.read()
    at = 1
    while data[at:at + 1] != b"e":
        key_end = _bdecode_end(data, at)
        value_end = _bdecode_end(data, key_end)
        if data[at:key_end] == b"4:info":
            return hashlib.sha1(data[key_end:value_end]).digest()
        at = value_end
    raise ValueError("%s has no info dictionary" % torrent)


def write_payload(folder, sizes, seed=7):
    """Files of the given sizes (name -> bytes) below folder, their bytes
    fixed by the seed and the name."""
    os.makedirs(folder, exist_ok=True)
    for name, size in sizes.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left, part = size, 0
            # Written in 16-MiB parts, so that a large payload needs no
            # buffer of its size.
            while left > 0:
                step = min(left, 16 << 20)
                f.write(payload_bytes(seed, "%s#%d" % (name, part), step))
                left -= step
                part += 1
    return folder


def make_torrent(payload, out, piece_log, announce):
    """mktorrent's torrent of the payload folder, with 2**piece_log-byte pieces."""
    subprocess.run(["mktorrent", "-l", str(piece_log), "-a", announce, "-o", out, payload], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def tracked_torrent(payload, out, piece_log):
    """mktorrent's torrent of the payload folder announcing to a new
    Opentracker that whitelists it; the tracker, for the caller to enter.
    The tracker's port is in the torrent, so it is chosen first."""
    tracker = Opentracker()
    make_torrent(payload, out, piece_log, tracker.url)
    tracker.whitelist = [info_hash(out).hex()]
    return tracker


def differing_files(source, copy):
    """The relative paths below source whose copy below copy is missing or
    differs, and every file below copy that source lacks (a left-over
    ".part" file, for one)."""
    found = []
    for root, _, names in os.walk(source):
        for name in names:
            relative = os.path.relpath(os.path.join(root, name), source)
            other = os.path.join(copy, relative)
            if not os.path.isfile(other) or not filecmp.cmp(os.path.join(root, name), other, shallow=False):
                found.append(relative)
    for root, _, names in os.walk(copy):
        for name in names:
            relative = os.path.relpath(os.path.join(root, name), copy)
            if not os.path.isfile(os.path.join(source, relative)):
                found.append(relative)
    return sorted(found)


def lt_closing(output):
    """The values of lt_peer.py's closing line, empty when it has none."""
    for line in reversed(output.splitlines()):
        if line.startswith("downloaded="):
            return dict(part.split("=", 1) for part in line.split())
    return {}


def _escape(data):
    # Every byte but letters and digits as %XX: a tracker need not read "+"
    # as a space.
    return urllib.parse.quote_from_bytes(data, safe="")


class _Program:
    """One program below a private prefix, logged to prefix/NAME.log."""

    name = "program"

    def __init__(self):
        self.prefix = tempfile.mkdtemp(prefix="realpeers.%s." % self.name)
        self.log_path = os.path.join(self.prefix, self.name + ".log")
        self.process = None
        self.output = ""
        self.command = []
        self.failed = False

    def _start(self, command, cwd=None):
        self.command = command
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                            cwd=cwd or self.prefix)

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _fail(self, why):
        self.failed = True
        raise RuntimeError("%s %s\ncommand: %s\nlog:\n%s" % (self.name, why, " ".join(self.command),
                                                             self.log_text()[-4000:]))

    def _wait_until(self, test, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if test():
                return
            if self.process.poll() is not None:
                self._fail("ended (exit %d) before %s" % (self.process.returncode, what))
            time.sleep(0.05)
        self._fail("did not reach %s within %d s" % (what, seconds))

    def _accepts(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            return False

    def wait(self, seconds):
        """Waits for the program to end by itself; its exit code, None when
        it still runs after seconds."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the program (SIGTERM, then SIGKILL) and collects its log."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output = self.log_text()
        return self.output

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def __exit__(self, kind, value, trace):
        self.stop()
        # A failure of the program itself already carries its log.
        if kind is not None and not self.failed:
            sys.stderr.write("--- %s log (last 4000 bytes) ---\n%s\n" % (self.name, self.output[-4000:]))
        if not os.environ.get("REALPEERS_KEEP"):
            shutil.rmtree(self.prefix, ignore_errors=True)
        return False


class Opentracker(_Program):
    """opentracker on 127.0.0.1 in whitelist mode; whitelist holds 20-byte
    info hashes (or their hexadecimal text)."""

    name = "opentracker"

    def __init__(self, whitelist=()):
        super().__init__()
        self.whitelist = [h.hex() if isinstance(h, bytes) else h.lower() for h in whitelist]
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/announce" % self.port

    def start(self):
        # Dropping to nobody needs a chroot it can read.
        os.chmod(self.prefix, 0o755)
        root = os.path.join(self.prefix, "chroot")
        os.mkdir(root, 0o755)
        with open(os.path.join(root, "whitelist"), "w") as f:
            f.write("".join(h + "\n" for h in self.whitelist))
        command = ["opentracker", "-i", "127.0.0.1", "-p", str(self.port), "-P", str(self.port), "-d", root]
        if os.geteuid() == 0:
            command += ["-u", "nobody", "-w", "/whitelist"]
        else:
            # Without the chroot the list is found from the working folder.
            command += ["-w", "whitelist"]
        self._start(command, cwd=root)
        self._wait_until(lambda: self._accepts(self.port), 30, "listening")
        if self.whitelist:
            # The list is read on a thread of its own after the socket is up.
            self._wait_until(self._lists_first, 30, "reading its whitelist")

    def seeders(self, info_hash=None):
        """The seeders the tracker counts for a whitelisted hash (the first
        by default), from its scrape answer; -1 when it does not answer."""
        wanted = bytes.fromhex(info_hash.hex() if isinstance(info_hash, bytes) else info_hash or self.whitelist[0])
        url = self.url.replace("/announce", "/scrape") + "?info_hash=" + _escape(wanted)
        try:
            with urllib.request.urlopen(url, timeout=2) as answer:
                found = re.search(rb"8:completei(\d+)e", answer.read())
        except OSError:
            return -1
        return int(found.group(1)) if found else 0

    def wait_for_seeders(self, count=1, seconds=60):
        """True once the tracker counts count seeders of the first hash."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.seeders() >= count:
                return True
            time.sleep(0.1)
        return False

    def _lists_first(self):
        query = "info_hash=%s&peer_id=-RP0001-000000000000&port=1&uploaded=0&downloaded=0&left=0&event=stopped" \
                "&numwant=0&compact=1" % _escape(bytes.fromhex(self.whitelist[0]))
        try:
            with urllib.request.urlopen("%s?%s" % (self.url, query), timeout=2) as answer:
                return b"failure reason" not in answer.read()
        except OSError:
            return False


class LibtorrentPeer(_Program):
    """lt_peer.py seed or leech under Debian's python3. Keyword options:
    upload_rate_limit (bytes/s), connect (HOST:PORT texts), seconds (how
    long it runs at most), default_encryption."""

    name = "libtorrent"

    def __init__(self, torrent, data, seed=True, upload_rate_limit=0, connect=(), seconds=300,
                 default_encryption=False):
        super().__init__()
        torrent, data = os.path.abspath(torrent), os.path.abspath(data)
        self.port = free_port()
        command = [LT_PYTHON, "-u", LT_PEER, "seed" if seed else "leech", torrent, data, "--port", str(self.port),
                   "--for" if seed else "--timeout", str(seconds)]
        if upload_rate_limit:
            command += ["--upload-rate-limit", str(upload_rate_limit)]
        for target in connect:
            command += ["--connect", target]
        if default_encryption:
            command.append("--default-encryption")
        self.planned = command

    def start(self):
        self._start(self.planned)
        self._wait_until(lambda: "listening=" in self.log_text(), 60, "listening")

    def closing(self):
        """lt_peer.py's closing line as a dict (after stop or wait)."""
        return lt_closing(self.output or self.log_text())

    def finished(self):
        return "torrent_finished" in (self.output or self.log_text()).splitlines()


class Aria2(_Program):
    """aria2c without DHT, local discovery or peer exchange. seed=True checks
    the files (-V) and seeds until stopped; seed=False leeches and ends once
    complete. Encryption stays at aria2's default: it dials encrypted first."""

    name = "aria2"

    def __init__(self, torrent, folder, seed, extra=()):
        super().__init__()
        torrent, folder = os.path.abspath(torrent), os.path.abspath(folder)
        self.port = free_port()
        self.seed = seed
        command = ["aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                   "--enable-peer-exchange=false", "--listen-port=%d" % self.port, "--dir=%s" % folder,
                   "--summary-interval=0", "--console-log-level=notice", "--file-allocation=none",
                   "--log=%s" % os.path.join(self.prefix, "aria2-detail.log"), "--log-level=info"]
        command += ["-V", "--seed-ratio=0.0"] if seed else ["--seed-time=0"]
        self.planned = command + list(extra) + [torrent]

    def start(self):
        self._start(self.planned)
        if self.seed:
            self._wait_until(lambda: self._accepts(self.port), 60, "listening")
        else:
            # A leecher may finish before anyone looks.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and self.process.poll() is None and not self._accepts(self.port):
                time.sleep(0.05)

    def log_text(self):
        text = super().log_text()
        try:
            with open(os.path.join(self.prefix, "aria2-detail.log"), errors="replace") as f:
                text += f.read()
        except OSError:
            pass
        return text


class Transmission(_Program):
    """transmission-cli with DHT, local discovery, peer exchange, uTP and
    port mapping off, preferring plaintext; it verifies what folder holds,
    fetches what is missing and seeds until stopped. start returns once the
    files are verified and the torrent has started.

    Transmission never dials an address in 127.0.0.0/11, so on loopback it
    only takes connections: it seeds to whoever dials it and leeches only
    from peers that dial it."""

    name = "transmission"

    def __init__(self, torrent, folder):
        super().__init__()
        self.port = free_port()
        # The programs run in their prefix: paths must not be relative.
        self.torrent = os.path.abspath(torrent)
        self.folder = os.path.abspath(folder)

    def start(self):
        config = os.path.join(self.prefix, "config")
        os.mkdir(config)
        settings = {"dht-enabled": False, "lpd-enabled": False, "pex-enabled": False, "utp-enabled": False,
                    "port-forwarding-enabled": False, "peer-port": self.port, "peer-port-random-on-start": False,
                    "bind-address-ipv4": "127.0.0.1", "rpc-enabled": False, "encryption": 0,
                    "ratio-limit-enabled": False, "idle-seeding-limit-enabled": False,
                    "download-dir": self.folder, "incomplete-dir-enabled": False, "message-level": 3}
        with open(os.path.join(config, "settings.json"), "w") as f:
            json.dump(settings, f, indent=1)
        self._start(["transmission-cli", "-g", config, "-w", self.folder, "-p", str(self.port), "-et", self.torrent])
        self._wait_until(lambda: self._accepts(self.port), 60, "listening")
        # It refuses peers until the torrent has started after the check;
        # the first announce shows that.
        self._wait_until(lambda: "Announcing to tracker" in self.log_text(), 120, "starting the torrent")
