"""An X server of the tests' own: Xvfb on the display number it picks."""
import os
import subprocess


def start_xvfb(screen="1600x1000x24"):
    """(the Xvfb process, its DISPLAY value, such as ":3")."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        xvfb.kill()
        xvfb.wait()
        raise RuntimeError("Xvfb gave no display number")
    return xvfb, ":" + number.decode().strip()
