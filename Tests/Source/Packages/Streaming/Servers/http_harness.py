#!/usr/bin/env python3
"""Starts and stops the HTTP test servers on free loopback ports.

  http_harness.py start --state DIR --root WWW
  http_harness.py stop --state DIR
  http_harness.py serve --state DIR --root WWW

start runs, in the background,
  nginx   (Debian's nginx-light) from nginx.conf.in with the prefix DIR/nginx,
          serving WWW, its access log in DIR/nginx/requests.log;
  fault   fault_server.py, for stalls, cut bodies, redirects and odd answers;
  plain   python3 -m http.server on WWW, which ignores Range,
waits until each answers and prints nginx=PORT, fault=PORT and plain=PORT,
one per line, for the shell to eval. The servers are children of a small
supervisor (this script), which reaps them: a container's first process
need not. stop ends the supervisor and each server by the process ids that
start saved in DIR/servers.json and waits until they have gone. serve runs
the same servers in the foreground, prints the same lines and stops them
when its standard input closes (or on SIGTERM), so that a test that dies
leaves no server behind.

The servers run as the current user and write only below DIR. Proxy
settings are removed from their environment.
"""
import argparse
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
START_TIMEOUT = 60.0   # generous: CI starts many of these side by side
STOP_TIMEOUT = 20.0
NGINX_ATTEMPTS = 5

sys.dont_write_bytecode = True


def server_environment():
    env = dict(os.environ)
    for name in list(env):
        if name.lower() in ("http_proxy", "https_proxy", "all_proxy"):
            del env[name]
    env["no_proxy"] = "127.0.0.1,localhost"
    env["PYTHONUNBUFFERED"] = "1"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port, token):
    """True when the server on port is the nginx that holds token."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /__harness HTTP/1.0\r\nHost: localhost\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        return token.encode() in data
    except OSError:
        return False


def spawn(command, log):
    with open(log, "ab") as out:
        return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=out,
                                env=server_environment(), close_fds=True)


def start_nginx(state, root):
    prefix = os.path.join(state, "nginx")
    for folder in ("", "client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(prefix, folder), exist_ok=True)
    with open(os.path.join(HERE, "nginx.conf.in")) as f:
        template = f.read()
    conf = os.path.join(prefix, "nginx.conf")
    error_log = os.path.join(prefix, "error.log")
    for _ in range(NGINX_ATTEMPTS):
        port = free_port()
        token = secrets.token_hex(8)
        text = template.replace("@PREFIX@", prefix).replace("@PORT@", str(port)).replace("@ROOT@", root)
        # Tells our nginx from anything else that took the port meanwhile.
        text = text.replace("        absolute_redirect off;\n",
                            "        absolute_redirect off;\n        location = /__harness { return 200 \"%s\"; }\n"
                            % token)
        with open(conf, "w") as f:
            f.write(text)
        with open(error_log, "ab") as out:
            process = subprocess.Popen(["nginx", "-p", prefix, "-c", conf, "-e", error_log],
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=server_environment(),
                                       close_fds=True)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and process.poll() is None:
            if answers(port, token):
                return process, port
            time.sleep(0.05)
        stop_child(process)
    raise RuntimeError("nginx did not start; see %s" % error_log)


def start_printing(command, prefix, log):
    """Starts a server that prints "...PORT..." first; returns it and the port."""
    process = spawn(command, log)
    line = read_line(process, START_TIMEOUT)
    if line is None:
        stop_child(process)
        raise RuntimeError("%s did not start; see %s" % (command[1], log))
    if prefix is not None:
        if not line.startswith(prefix + "="):
            stop_child(process)
            raise RuntimeError("%s said %r" % (command[1], line))
        port = int(line.split("=", 1)[1])
    else:
        # "Serving HTTP on 127.0.0.1 port 40123 (http://...) ..."
        words = line.split()
        port = int(words[words.index("port") + 1])
    return process, port


def read_line(process, timeout, index=0):
    """Line index (from 0) of the process's standard output; None when it
    ends first or the time passes."""
    os.set_blocking(process.stdout.fileno(), False)
    deadline = time.monotonic() + timeout
    buffered = PENDING.setdefault(process.pid, [b""])
    while time.monotonic() < deadline:
        lines = buffered[0].split(b"\n")
        if len(lines) > index + 1:
            return lines[index].decode(errors="replace")
        try:
            chunk = os.read(process.stdout.fileno(), 4096)
        except BlockingIOError:
            chunk = None
        if chunk:
            buffered[0] += chunk
        elif chunk == b"" or process.poll() is not None:
            return None
        else:
            time.sleep(0.02)
    return None


PENDING = {}


def start_all(state, root):
    state = os.path.abspath(state)
    root = os.path.abspath(root)
    os.makedirs(state, exist_ok=True)
    started = []
    try:
        nginx, nginx_port = start_nginx(state, root)
        started.append(("nginx", nginx, nginx_port))
        fault, fault_port = start_printing([sys.executable, os.path.join(HERE, "fault_server.py"), "--root", root],
                                           "fault",
                                           os.path.join(state, "fault.log"))
        started.append(("fault", fault, fault_port))
        plain, plain_port = start_printing([sys.executable, "-m", "http.server", "--bind", "127.0.0.1",
                                            "--directory", root, "0"], None, os.path.join(state, "plain.log"))
        started.append(("plain", plain, plain_port))
    except BaseException:
        for _, process, _ in started:
            stop_child(process)
        raise
    with open(os.path.join(state, "servers.json"), "w") as f:
        json.dump({"supervisor": os.getpid(),
                   "servers": [{"name": name, "pid": p.pid, "port": port} for name, p, port in started]}, f)
    return started


def stop_child(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout is not None:
        process.stdout.close()


def marker(name):
    return {"nginx": b"nginx", "fault": b"fault_server.py", "plain": b"http.server",
            "supervisor": b"http_harness.py"}[name]


def alive(pid, name):
    """The process pid still runs (a zombie has gone) and is the one we started."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmdline = f.read()
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    if stat.rsplit(")", 1)[1].split()[0] == "Z":
        return False
    return marker(name) in cmdline


def wait_gone(pid, name, timeout):
    deadline = time.monotonic() + timeout
    while alive(pid, name) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid, name)


def signal_if_alive(pid, name, number):
    if alive(pid, name):
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass


def stop(state):
    path = os.path.join(state, "servers.json")
    try:
        with open(path) as f:
            saved = json.load(f)
    except OSError:
        return 0
    processes = [(s["pid"], s["name"]) for s in saved["servers"]]
    # The supervisor stops and reaps its servers; should it fail to, they
    # are ended directly.
    signal_if_alive(saved["supervisor"], "supervisor", signal.SIGTERM)
    wait_gone(saved["supervisor"], "supervisor", STOP_TIMEOUT)
    status = 0
    for pid, name in processes + [(saved["supervisor"], "supervisor")]:
        signal_if_alive(pid, name, signal.SIGTERM)
        if not wait_gone(pid, name, STOP_TIMEOUT):
            signal_if_alive(pid, name, signal.SIGKILL)
            if not wait_gone(pid, name, 5):
                print("%s (pid %d) does not stop" % (name, pid), file=sys.stderr)
                status = 1
    try:
        os.unlink(path)
    except OSError:
        pass
    return status


def serve(state, root, watch_stdin):
    """Runs the servers as our children until standard input closes
    (watch_stdin) or SIGTERM arrives, then stops and reaps them."""
    stopping = []

    def on_term(*_):
        stopping.append(1)

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    started = start_all(state, root)
    try:
        for name, _, port in started:
            print("%s=%d" % (name, port))
        sys.stdout.flush()
        if not watch_stdin:
            # Nothing more goes to standard output, whose reader leaves.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
        while not stopping:
            if watch_stdin:
                try:
                    if not os.read(0, 4096):
                        break
                except InterruptedError:
                    continue
            else:
                signal.pause()
    finally:
        for _, process, _ in started:
            stop_child(process)
        try:
            os.unlink(os.path.join(os.path.abspath(state), "servers.json"))
        except OSError:
            pass
    return 0


def start_supervisor(state, root):
    """start: a detached supervisor runs the servers; prints their ports."""
    state = os.path.abspath(state)
    os.makedirs(state, exist_ok=True)
    with open(os.path.join(state, "supervisor.log"), "ab") as log:
        supervisor = subprocess.Popen([sys.executable, os.path.abspath(__file__), "supervise", "--state", state,
                                       "--root", os.path.abspath(root)], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=log, start_new_session=True, close_fds=True,
                                      env=server_environment())
    lines = []
    for _ in range(3):
        line = read_line(supervisor, START_TIMEOUT, len(lines))
        if line is None:
            stop_child(supervisor)
            print("the servers did not start; see %s" % os.path.join(state, "supervisor.log"), file=sys.stderr)
            return 1
        lines.append(line)
    supervisor.stdout.close()
    print("\n".join(lines))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("command", choices=["start", "stop", "serve", "supervise"])
    parser.add_argument("--state", required=True)
    parser.add_argument("--root")
    args = parser.parse_args()
    if args.command == "stop":
        return stop(os.path.abspath(args.state))
    if args.root is None:
        parser.error("--root is needed")
    if args.command == "start":
        return start_supervisor(args.state, args.root)
    return serve(args.state, args.root, watch_stdin=args.command == "serve")


if __name__ == "__main__":
    sys.exit(main())
