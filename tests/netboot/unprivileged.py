#!/usr/bin/env python3
"""The TFTP loader tests run by a user without root: each one passes or
skips with its reason, and none waits for a server that cannot answer.

Run as root; the tests themselves run as "nobody" (runuser). Exits 77
(skipped) when not root or when runuser or the user is missing.
usage: unprivileged.py NETBOOT_TESTS
"""
import os
import pwd
import re
import shutil
import subprocess
import sys
import time


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(77)


def main():
    program = sys.argv[1]
    if os.geteuid() != 0:
        skip("needs root to run the tests as another user")
    if shutil.which("runuser") is None:
        skip("runuser is not installed (util-linux)")
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        skip("there is no user nobody")
    if subprocess.run(["runuser", "-u", "nobody", "--", "test", "-x", program]).returncode != 0:
        skip("nobody cannot run %s (the build is not readable by other users)" % program)
    start = time.monotonic()
    result = subprocess.run(["runuser", "-u", "nobody", "--", program, "--gtest_filter=TftpLoaderTest.*:TftpDhcpDriverTest.*"],
                            capture_output=True, text=True, timeout=240, cwd="/tmp")
    took = time.monotonic() - start
    print(result.stdout[-4000:] + result.stderr[-2000:])
    ok = result.returncode == 0
    # A skip names its reason on the line after "Skipped".
    for reason in re.findall(r": Skipped\n(.*)\n", result.stdout):
        if not reason.strip():
            print("a skip without a reason")
            ok = False
    if took > 60:
        print("took %.0f s: a test waited for a server that does not answer" % took)
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
