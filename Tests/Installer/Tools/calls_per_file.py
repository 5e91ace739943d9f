#!/usr/bin/env python3
"""File and descriptor system calls per installed file.

    calls_per_file.py [--files N] [--size BYTES] [--enginetool PATH]
                      [--existing-case ENTRIES] [--keep DIR]
                      [--max-calls X] [--max-newfstatat Y]
    calls_per_file.py --files N --traces TRACE_N TRACE_2N [--max-...]
    calls_per_file.py TRACE_N TRACE_2N N [--max-...]

Runs `enginetool run` under `strace -f -c -e trace=%file,%desc` twice, with
scripts of N and 2N `test_file` elements of BYTES bytes each into empty
targets on tmpfs, and prints what the second run cost more, per file:

    calls-per-file=X
    newfstatat-per-file=Y
    NAME=Z                      the five most frequent calls, per file

The difference removes what every run pays once (start, script, log, exit).
Calls that only wait for or wake another thread are not counted. With
--traces, two saved `strace -c` summaries of such runs are read instead.
The third form reads two saved summaries of runs of any script that
installed N and 2N files, and holds them to the budget of 8 calls per file
unless --max-calls gives another limit.
With --existing-case ENTRIES the target already holds ENTRIES files of
which the script's files are letter-case variants, and the script replaces
them: each must be left as one file with the new bytes. --keep DIR leaves the
two summaries in DIR. With --max-calls or --max-newfstatat the exit code is
1 when a figure is above its limit. Exit 77 when strace cannot trace here.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '..', '..', '..'))
LOCALIZATION = os.path.join(ROOT, 'Tests', 'Installer', 'Fixtures', 'Runs', 'Localization.xml')
DEFAULT_TOOL = os.path.join(ROOT, 'build', 'normal', 'bin', 'enginetool')
SKIP = 77
# File and descriptor calls a new file may cost from parse to commit.
BUDGET = 8
# Waiting for and waking threads: what they cost depends on timing, not on
# the files.
NOT_COUNTED = {'futex', 'futex_waitv', 'poll', 'ppoll', 'select', 'pselect6', 'epoll_wait', 'epoll_pwait',
               'epoll_pwait2', 'eventfd2'}


def file_name(i):
    return 'File%05d.bin' % i


def existing_name(i):
    # Differs from file_name only in letter case.
    return file_name(i).swapcase()


def filler_name(i):
    return 'other%05d.dat' % i


def strace_works():
    try:
        probe = subprocess.run(['strace', '-f', '-o', os.devnull, 'true'], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return probe.returncode == 0


def write_script(path, count, size, replace):
    conflict = ' conflict="replace"' if replace else ''
    with open(path, 'w') as out:
        out.write('<then>\n<test_pass/>\n')
        for i in range(count):
            out.write('<test_file path="{OriginalInstallPath}\\%s" size="%d"%s/>\n' % (file_name(i), size, conflict))
        out.write('</then>\n')


def fill_target(target, count, entries):
    """`entries` files, the first `count` of them case variants of the
    script's names."""
    folder = target
    for i in range(entries):
        name = existing_name(i) if i < count else filler_name(i)
        with open(os.path.join(folder, name), 'w') as out:
            out.write('old\n')


def check_existing_case(target, count, size, entries):
    """Every case variant was replaced: one entry per name ignoring case,
    holding the new bytes. Returns the problems and how many replaced
    files kept the existing spelling."""
    names = os.listdir(target)
    problems = []
    if len(names) != entries:
        problems.append('%d entries in the target, wanted %d' % (len(names), entries))
    by_folded = {}
    for name in names:
        by_folded.setdefault(name.lower(), []).append(name)
    kept = 0
    for i in range(count):
        found = by_folded.get(file_name(i).lower(), [])
        if len(found) != 1:
            problems.append('%s: %r' % (file_name(i), found))
        elif os.path.getsize(os.path.join(target, found[0])) != size:
            problems.append('%s was not replaced' % found[0])
        else:
            kept += found[0] == existing_name(i)
        if len(problems) > 10:
            break
    return problems, kept


def traced_run(tool, work, count, size, entries, trace):
    script = os.path.join(work, 'script-%d.xml' % count)
    write_script(script, count, size, entries is not None)
    target = tempfile.mkdtemp(prefix='calls-target-', dir=work)
    if entries is not None:
        fill_target(target, count, entries)
    env = dict(os.environ)
    xdg = os.path.join(work, 'xdg-%d' % count)
    for variable, folder in (('XDG_RUNTIME_DIR', 'runtime'), ('XDG_CONFIG_HOME', 'config'),
                             ('XDG_DATA_HOME', 'data'), ('XDG_CACHE_HOME', 'cache'), ('HOME', 'home')):
        path = os.path.join(xdg, folder)
        os.makedirs(path, mode=0o700)
        env[variable] = path
    command = ['strace', '-f', '-c', '-e', 'trace=%file,%desc', '-o', trace,
               tool, 'run', script, '--target', target, '--localization', LOCALIZATION,
               '--errors', os.path.join(work, 'errors-%d.log' % count)]
    completed = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)
    if completed.returncode != 0 or 'outcome: success' not in completed.stdout:
        sys.exit('the run of %d files failed (exit %d):\n%s%s' % (count, completed.returncode, completed.stdout,
                                                                  completed.stderr))
    if entries is not None:
        problems, kept = check_existing_case(target, count, size, entries)
        if problems:
            sys.exit('the run of %d files did not replace the variants:\n%s' % (count, '\n'.join(problems)))
        print('replaced-%d: %d under the existing spelling, %d under the script\'s' % (count, kept, count - kept))
    shutil.rmtree(target)


def read_summary(path):
    """strace -c's table: syscall name to number of calls."""
    calls = {}
    with open(path) as source:
        for line in source:
            fields = line.split()
            if len(fields) < 5 or not re.match(r'^\d+(\.\d+)?$', fields[0]) or fields[-1] == 'total':
                continue
            calls[fields[-1]] = calls.get(fields[-1], 0) + int(fields[3])
    if not calls:
        sys.exit('%s holds no strace -c summary' % path)
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--files', type=int, default=1000)
    parser.add_argument('--size', type=int, default=4096)
    parser.add_argument('--enginetool', default=DEFAULT_TOOL)
    parser.add_argument('--existing-case', type=int, metavar='ENTRIES')
    parser.add_argument('--traces', nargs=2, metavar=('TRACE_N', 'TRACE_2N'))
    parser.add_argument('--keep', metavar='DIR')
    parser.add_argument('--max-calls', type=float)
    parser.add_argument('--max-newfstatat', type=float)
    parser.add_argument('saved', nargs='*', metavar='TRACE_N TRACE_2N N')
    options = parser.parse_args()
    if options.saved:
        if len(options.saved) != 3 or options.traces or not options.saved[2].isdigit():
            parser.error('give two saved traces and the file count, or none')
        options.traces = options.saved[:2]
        options.files = int(options.saved[2])
        if options.max_calls is None:
            options.max_calls = BUDGET
    if options.files <= 0:
        parser.error('--files must be positive')

    if options.traces:
        small, large = (read_summary(path) for path in options.traces)
    else:
        if shutil.which('strace') is None or not strace_works():
            print('strace cannot trace here: skipped')
            return SKIP
        base = '/dev/shm' if os.path.isdir('/dev/shm') and os.access('/dev/shm', os.W_OK) else None
        work = tempfile.mkdtemp(prefix='calls-per-file-', dir=base)
        try:
            traces = [os.path.join(work, 'trace-%d.txt' % count) for count in (options.files, 2 * options.files)]
            for count, trace in zip((options.files, 2 * options.files), traces):
                entries = None
                if options.existing_case is not None:
                    entries = max(options.existing_case, count)
                traced_run(os.path.abspath(options.enginetool), work, count, options.size, entries, trace)
            small, large = (read_summary(path) for path in traces)
            if options.keep:
                os.makedirs(options.keep, exist_ok=True)
                for trace in traces:
                    shutil.copy(trace, options.keep)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    per_file = {name: (large.get(name, 0) - small.get(name, 0)) / options.files
                for name in set(small) | set(large) if name not in NOT_COUNTED}
    total = sum(per_file.values())
    stats = per_file.get('newfstatat', 0.0)
    print('calls-per-file=%.2f' % total)
    print('newfstatat-per-file=%.2f' % stats)
    for name, value in sorted(per_file.items(), key=lambda item: (-item[1], item[0]))[:5]:
        print('%s=%.2f' % (name, value))
    over = []
    if options.max_calls is not None and total > options.max_calls:
        over.append('calls per file %.2f above %g' % (total, options.max_calls))
    if options.max_newfstatat is not None and stats > options.max_newfstatat:
        over.append('newfstatat per file %.2f above %g' % (stats, options.max_newfstatat))
    for text in over:
        print(text)
    return 1 if over else 0


if __name__ == '__main__':
    sys.exit(main())
