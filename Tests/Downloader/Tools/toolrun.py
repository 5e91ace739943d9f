"""Running a developer tool from the downloader's check scripts: the exit
status is checked, and its key=value lines read back."""

import subprocess
import sys


def run_tool(*args, expect=0):
    """Runs the command; ends the check with its output unless it exits with expect."""
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != expect:
        sys.exit("%s: exit %d, wanted %d\n%s%s" % (" ".join(args), result.returncode, expect, result.stdout,
                                                   result.stderr))
    return result


def run(*args, expect=0):
    """run_tool's key=value lines of the output; a repeated key keeps its last value."""
    result = run_tool(*args, expect=expect)
    return dict(line.partition("=")[::2] for line in result.stdout.splitlines())


def fields_of(text):
    """The key=value lines: a key given once maps to its value, a repeated one to the list of them."""
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        fields.setdefault(key, []).append(value)
    return {key: values[0] if len(values) == 1 else values for key, values in fields.items()}


def check(condition, message):
    if not condition:
        sys.exit(message)
