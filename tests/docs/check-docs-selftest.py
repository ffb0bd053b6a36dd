#!/usr/bin/env python3
"""scripts/check-docs on a document of known examples: the right ones pass
(a cut included), a wrong output, a failing script and a failing command
fail, and blocks not marked runnable are not run.

usage: check-docs-selftest.py CHECK_DOCS
"""
import os
import subprocess
import sys
import tempfile

DOCUMENT = """# examples

```console runnable
$ printf 'one\\ntwo\\nthree\\nfour\\n'
one
[...]
four
$ echo a \\
    b
a b
```

```sh runnable
test -d "$WORK" && touch "$WORK/made" && test -f "$WORK/made"
```

```console runnable
$ echo right
wrong
```

```sh runnable
false
```

```console runnable
$ sh -c 'echo out; exit 3'
out
```

```sh
exit 1  # not marked: never run
```
"""


def main():
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "examples.md")
        open(path, "w").write(DOCUMENT)
        run = subprocess.run([sys.executable, sys.argv[1], path], capture_output=True, text=True)
    lines = run.stdout.splitlines()
    verdicts = [line.split()[0] for line in lines if line.startswith(("ok ", "FAILED "))]
    expected = ["ok", "ok", "FAILED", "FAILED", "FAILED"]
    ok = run.returncode == 1 and verdicts == expected and lines[-1] == "5 runnable examples, 3 failed"
    if not ok:
        print("exit %d, verdicts %s (expected %s):\n%s" % (run.returncode, verdicts, expected, run.stdout))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
