"""Evaluates a Python expression over the desktop front end's snapshot.

  gui_snap.py SNAP TOOLS [--wait TENTHS] EXPRESSION

s is the last snapshot object with a "gtk" entry, m the make_skin module
from TOOLS. Prints the value (a list or tuple space-separated, True as 1);
with --wait, retries until the expression is true. Exit 1 when it never
is.
"""
import json
import sys
import time

sys.path.insert(0, sys.argv[2])
import make_skin as m  # noqa: E402


def last(path):
    found = None
    try:
        with open(path) as f:
            for line in f:
                if '"gtk":' in line:
                    try:
                        found = json.loads(line)
                    except ValueError:
                        pass
    except OSError:
        pass
    return found


def main():
    args = sys.argv[3:]
    tenths = 1
    if args[0] == '--wait':
        tenths = int(args[1])
        args = args[2:]
    value = None
    for _ in range(tenths):
        s = last(sys.argv[1])
        try:
            value = eval(args[0], {'s': s, 'm': m})
        except (TypeError, KeyError, IndexError, AttributeError):
            value = None
        if value:
            break
        time.sleep(0.1)
    if isinstance(value, (list, tuple)):
        print(' '.join(str(v) for v in value))
    elif value is True:
        print(1)
    elif value is not None and value is not False:
        print(value)
    return 0 if value else 1


if __name__ == '__main__':
    sys.exit(main())
