"""What the bench scripts share about the programs they start."""

import subprocess
import sys


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def end_by_stdin(proc, timeout=10):
    """Ends a program that runs until its standard input ends: closes that, and kills the
    program if it is still there after timeout seconds."""
    proc.stdin.close()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
