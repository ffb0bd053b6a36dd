#!/usr/bin/env python3
"""The runners' manual pages are made from their --help and say the same:
every option --help names is in the page, and the page renders.

usage: check-man-pages.py MAN_DIR RUNNER...
"""
import os
import re
import shutil
import subprocess
import sys


def main():
    man_dir, runners = sys.argv[1], sys.argv[2:]
    if shutil.which("help2man") is None:
        print("SKIPPED: help2man is not installed (apt-get install help2man)")
        return 77
    failed = False
    for runner in runners:
        name = os.path.basename(runner)
        help_run = subprocess.run([runner, "--help"], capture_output=True, text=True)
        page = os.path.join(man_dir, name + ".1")
        if help_run.returncode != 0:
            print("%s: --help exits %d" % (name, help_run.returncode))
            failed = True
            continue
        if not os.path.exists(page):
            print("%s: no manual page %s" % (name, page))
            failed = True
            continue
        source = open(page).read()
        # roff writes a dash as "\-".
        text = source.replace("\\-", "-")
        for option in sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", help_run.stdout))):
            if option not in text:
                print("%s: %s is in --help but not in the page" % (name, option))
                failed = True
        if shutil.which("man"):
            shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80"))
            if shown.returncode != 0 or "SYNOPSIS" not in shown.stdout or "EXIT STATUS" not in shown.stdout.upper():
                print("%s: man -l does not show a synopsis and the exit status:\n%s" % (name, shown.stdout + shown.stderr))
                failed = True
        print("%s: %s checked" % (name, page))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
