#!/usr/bin/env python3
"""scripts/skip-reasons on a CTest log of known tests: a GoogleTest skip
and a script's skip are listed with their reasons, a passing test that
merely prints skip-like text is not, and the log of the run in progress
(".tmp") wins over the previous run's.

usage: skip-reasons-selftest.py SKIP_REASONS
"""
import os
import subprocess
import sys
import tempfile

SEPARATOR = "-" * 58


def section(number, name, output, skipped_by_regex=False):
    return "\n".join([
        "%d/9 Testing: %s" % (number, name), "%d/9 Test: %s" % (number, name), 'Command: "x"', "Directory: /tmp",
        '"%s" start time: Dec 25 23:00 UTC' % name, "Output:", SEPARATOR, output.rstrip("\n"), "<end of output>",
        "Test time =   0.01 sec", SEPARATOR,
        "Skip regular expression found in output. Regex=[\\[  SKIPPED \\]]" if skipped_by_regex else "Test Passed.",
        '"%s" end time: Dec 25 23:00 UTC' % name, SEPARATOR, ""])


def main():
    current = "Start testing: Dec 25 23:00 UTC\n" + SEPARATOR + "\n" + "\n".join([
        section(1, "Tftp.Loads", "[ RUN      ] Tftp.Loads\n/src/T.cpp:78: Skipped\nin.tftpd answers no request\n\n"
                "[  SKIPPED ] Tftp.Loads (1 ms)\n", True),
        section(2, "qemu_boot", "SKIPPED: qemu-system-aarch64 is not installed\n"),
        section(3, "wrapper", "[ RUN      ] Inner.Case\n/src/I.cpp:5: Skipped\ninner reason\n[  SKIPPED ] Inner.Case\n"),
        section(4, "Plain.Pass", "[       OK ] Plain.Pass (0 ms)\n"),
    ]) + "\nEnd testing: Dec 25 23:00 UTC\n"
    previous = "Start testing\n" + section(1, "Old.Skip", "SKIPPED: from the previous run\n")
    with tempfile.TemporaryDirectory() as build:
        folder = os.path.join(build, "Testing", "Temporary")
        os.makedirs(folder)
        open(os.path.join(folder, "LastTest.log"), "w").write(previous)
        open(os.path.join(folder, "LastTest.log.tmp"), "w").write(current)
        run = subprocess.run([sys.executable, sys.argv[1], build], capture_output=True, text=True)
    expected = ("\nSkipped tests and why:\n"
                "  Tftp.Loads: in.tftpd answers no request\n"
                "  qemu_boot: qemu-system-aarch64 is not installed\n")
    if run.returncode != 0 or run.stdout != expected:
        print("exit %d, printed:\n%s\nexpected:\n%s" % (run.returncode, run.stdout, expected))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
