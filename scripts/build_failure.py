"""Prints why a build failed from its log (ninja's output): every FAILED:
step with what the compiler or linker said, a line for each step the kernel
ended with a signal, and ninja's own closing lines.
    build_failure.py <build.log>"""
import re
import sys

# The compiler driver's words when the kernel ends one of its programs
# (collect2 for the linker, g++ for cc1plus), and a shell's for a plain command.
SIGNAL = re.compile(r"(terminated with signal (\d+)|terminated program \S+|signal (\d+) \[|\bKilled\b)")
PROGRESS = re.compile(r"^\[\d+/\d+\] ")
KEEP_PER_STEP = 60


def main(path):
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    blocks, current = [], None
    for line in lines:
        if line.startswith("FAILED: "):
            current = [line]
            blocks.append(current)
        elif PROGRESS.match(line) or line.startswith("ninja: "):
            current = None
        elif current is not None:
            current.append(line)
    ninja = [line for line in lines if line.startswith("ninja: ")]
    print(f"build failed: {len(blocks)} step(s) failed (whole output: {path})")
    for block in blocks:
        shown = block[:1] + block[1:KEEP_PER_STEP]
        print("\n".join(shown))
        if len(block) > KEEP_PER_STEP:
            print(f"... {len(block) - KEEP_PER_STEP} more lines of this step in {path}")
    killed = [line for line in lines if SIGNAL.search(line)]
    for line in killed:
        print(f"build: a build step was ended by a signal (the kernel ends a step that runs the machine "
              f"out of memory; see the system log): {line.strip()}")
    if not blocks:
        print("\n".join(lines[-40:]))
    elif ninja:
        print("\n".join(ninja))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
