#!/usr/bin/env python3
"""A serial line that stops taking bytes, as a device holding XOFF does: a pty linked as
LINK whose far end never reads and, whenever the program's side is configured afresh,
turns XON/XOFF on there again and sends XOFF, so that the program's next write cannot
finish. Runs until killed."""
import os
import pty
import sys
import termios
import time

link = sys.argv[1]
master, slave = pty.openpty()
if os.path.lexists(link):
    os.remove(link)
os.symlink(os.ttyname(slave), link)
print(os.ttyname(slave), flush=True)
while True:
    # On a pty the master's termios calls act on the program's side.
    attributes = termios.tcgetattr(master)
    if not attributes[0] & termios.IXON:
        attributes[0] |= termios.IXON
        termios.tcsetattr(master, termios.TCSANOW, attributes)
        os.write(master, b"\x13")
    time.sleep(0.001)
