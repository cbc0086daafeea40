#!/usr/bin/env python3
"""The line's equipment drives vx7update-cli watch over its control, as a handler or a PLC
would: a TCP client selects a lot, starts two simulated ports and follows every event to
the counts; a second client only watches; serial numbers come over the channel; a stop in
the middle of a write is recorded as interrupted; bad input of each kind gets its error
and the connection and the station go on; an address outside this computer needs its
token; a signal program follows each port; a serial control line on a pty pair.
Arguments: the source folder, the build folder."""

import json
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

source_dir, build_dir = sys.argv[1], sys.argv[2]
bin_dir = os.path.join(build_dir, "bin")
work = tempfile.mkdtemp()
config = os.path.join(work, "vx7update.ini")
with open(os.path.join(source_dir, "config", "vx7update-demo.ini"), "rb") as src:
    with open(config, "wb") as dst:
        dst.write(src.read())
os.chmod(config, 0o600)
processes = []
VERSION = "2.00.0001"


def fail(why):
    print("FAIL:", why)
    for name in sorted(os.listdir(work)):
        path = os.path.join(work, name)
        if os.path.isfile(path) and name.endswith((".log", ".jsonl", ".signals")):
            print("---", name)
            with open(path, encoding="utf-8", errors="replace") as f:
                print(f.read())
    sys.exit(1)


def sim(port, *options):
    """A simulated module on COMn with its control pipe, ready when this returns."""
    control = os.path.join(work, "control%d" % port)
    log = open(os.path.join(work, "sim%d.log" % port), "w")
    processes.append(subprocess.Popen(
        [os.path.join(bin_dir, "vx7sim"), "--port", "COM%d" % port, "--ports-dir", work,
         "--config", config, "--restart-ms", "300", "--version-after-update", VERSION,
         "--control", control, *options], stdout=log, stderr=subprocess.STDOUT))
    for _ in range(200):
        if os.path.islink(os.path.join(work, "com%d" % port)) and os.path.exists(control):
            return
        time.sleep(0.05)
    fail("vx7sim on COM%d did not start" % port)


def hand(port, command):
    with open(os.path.join(work, "control%d" % port), "w") as control:
        control.write(command + "\n")


def watch(name, ports, *options):
    """watch on the ports with the options; returns the process once it says where its
    control is, and that place."""
    args = [os.path.join(bin_dir, "vx7update-cli"), "--ports-dir", work, "--config", config,
            "--record", os.path.join(work, name + ".jsonl"), "--fast"]
    for port in ports:
        args += ["--port", "COM%d" % port]
    log_path = os.path.join(work, name + ".log")
    log = open(log_path, "w")
    process = subprocess.Popen(args + ["watch", *options], stdout=log, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)
    processes.append(process)
    for _ in range(200):
        with open(log_path, encoding="utf-8") as f:
            found = re.search(r"外部制御 (\S+)", f.read())
        if found:
            return process, found.group(1)
        if process.poll() is not None:
            fail("watch %s ended with %s before it listened" % (name, process.returncode))
        time.sleep(0.05)
    fail("watch %s does not say where it listens" % name)


def end(process, name):
    process.send_signal(signal.SIGINT)
    try:
        return process.wait(60)
    except subprocess.TimeoutExpired:
        fail("watch %s did not end" % name)


def records(name):
    with open(os.path.join(work, name + ".jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f]


class Client:
    """The equipment's end: lines out, replies and events in, every line kept in order."""

    def __init__(self, where, token=None):
        host, port = where[len("tcp:"):].rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=5)
        self.buffer = b""
        self.events = []
        self.lines = []
        if token is not None:
            self.sock.sendall(token + b"\r\n")

    def line(self, timeout=120):
        deadline = time.time() + timeout
        while b"\r\n" not in self.buffer:
            left = deadline - time.time()
            if left <= 0:
                fail("nothing came: %r" % self.lines[-5:])
            ready, _, _ = select.select([self.sock], [], [], left)
            if ready:
                got = self.sock.recv(65536)
                if not got:
                    return None
                self.buffer += got
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        if any(b > 0x7E or (b < 0x20) for b in line):
            fail("a line not of ASCII: %r" % line)
        text = line.decode("ascii")
        self.lines.append(text)
        if text.startswith("EVENT "):
            self.events.append(text[len("EVENT "):])
        return text

    def send(self, raw):
        self.sock.sendall(raw)

    def ask(self, command):
        """One command's reply; the events before it are kept."""
        self.sock.sendall(command.encode("ascii") + b"\r\n")
        while True:
            text = self.line()
            if text is None:
                fail("the station closed the connection at %s" % command)
            if not text.startswith("EVENT "):
                return text

    def until(self, pattern, count=1, timeout=120):
        """Events until count of them, since the connection began, match."""
        def matched():
            return sum(1 for e in self.events if re.fullmatch(pattern, e))
        while matched() < count:
            text = self.line(timeout)
            if text is None:
                fail("closed while waiting for %s" % pattern)

    def port_events(self, port):
        return [e for e in self.events if e.split(" ")[1] == port]


def expect(reply, pattern):
    if not re.fullmatch(pattern, reply):
        fail("reply %r is not %r" % (reply, pattern))


STEPS = ["link", "program-mode", "connect", "id-check", "erase", "write", "verify", "restore"]


def unit_events(port, seq, serial="-"):
    """A unit's events, from its module found to its removal, on a port without faults."""
    return (["FOUND %s rom=1.00.0000" % port, "START %s seq=%d serial=%s" % (port, seq, serial),
             "STATE %s writing" % port] + ["STEP %s %s" % (port, s) for s in STEPS] +
            ["STATE %s power-cycle" % port, "STATE %s writing" % port, "STEP %s version" % port,
             "END %s seq=%d verdict=OK serial=%s rom=1.00.0000 after=%s stage=- interrupted=0 "
             "seconds=" % (port, seq, serial, VERSION), "STATE %s remove" % port,
             "REMOVED %s" % port, "STATE %s waiting" % port])


def same_events(got, wanted, what):
    # The seconds are the unit's own; everything else is byte for byte.
    trimmed = [re.sub(r"seconds=[0-9.]+$", "seconds=", e) for e in got]
    if trimmed != wanted:
        fail("%s: events\n  %s\nnot\n  %s" % (what, "\n  ".join(got), "\n  ".join(wanted)))


try:
    # --- Two ports, a module each, a signal program, a second client that only watches.
    signals = os.path.join(work, "lights.signals")
    light = os.path.join(work, "light.sh")
    with open(light, "w") as f:
        f.write('#!/bin/sh\necho "$1 $2" >>"%s"\n' % signals)
    os.chmod(light, 0o755)
    sim(10, "--hands", "1")
    sim(11, "--hands", "1", "--fault", "erase-fail=0xFFFC0000")
    station, where = watch("two", [10, 11], "--control", "tcp:127.0.0.1:0", "--signal-command",
                           light)
    equipment = Client(where)
    watcher = Client(where)
    expect(equipment.ask("PORTS"), "OK PORTS COM10 COM11")
    expect(watcher.ask("START"), r"ERR read-only START: this connection only watches "
                                 r"\(controlled by 127\.0\.0\.1:[0-9]+\)")
    expect(equipment.ask("START"), "ERR wrong-state no lot selected; SELECT first")
    expect(equipment.ask("SELECT LOT-7 %s" % VERSION),
           "OK SELECT lot=LOT-7 version=%s rewrite=0 serial=0 repeat=0" % VERSION)
    expect(equipment.ask("START"), "OK START COM10 COM11")
    equipment.until(r"END COM11 .*")
    # Bad input of every kind while the units run: an error each, and on it goes.
    for raw, reply in [
            (b"FROB\r\n", "ERR unknown-command FROB"),
            (b"STATUS " + b"X" * 300 + b"\r\n", "ERR too-long a line is at most 256 bytes"),
            ("STATUS COM10 ロット\n".encode(), "ERR bad-byte byte 0xE3 at column 14 is not printable ASCII"),
            (b"STATUS\x07 COM10\r", "ERR bad-byte byte 0x07 at column 7 is not printable ASCII"),
            (b"STATUS COM99\n", "ERR bad-port COM99 is not a port of this station"),
            (b"START COM10\r\n", "ERR wrong-state COM10 runs already"),
            (b"SELECT LOT-8 %s\r\n" % VERSION.encode(), "ERR wrong-state SELECT while COM10 runs; STOP first"),
            (b"SERIAL COM10 A1\r\n", "ERR wrong-state the lot takes no serial numbers"),
            (b"SELECT LOT-8\r\n", "ERR bad-argument SELECT LOT VERSION [rewrite] [serial] [repeat]")]:
        equipment.send(raw)
        while True:
            text = equipment.line()
            if not text.startswith("EVENT "):
                break
        expect(text, re.escape(reply))
    hand(11, "remove")
    equipment.until(r"REMOVED COM11")
    equipment.until(r"END COM10 .*")
    equipment.until(r"STATE COM10 waiting", 2)
    expect(equipment.ask("COUNTS"), "OK COUNTS lot=LOT-7 total=2 ok=1 ng=1 skip=0")
    expect(equipment.ask("RESULT COM11"),
           "OK RESULT COM11 seq=[12] verdict=NG serial=- rom=1.00.0000 after=- "
           r"stage=erase interrupted=0 seconds=[0-9.]+")
    expect(watcher.ask("STATUS COM10"), "OK STATUS COM10 state=waiting step=- percent=100 "
                                        "seq=[12] serial=-")
    expect(equipment.ask("STOP"), "OK STOP COM10 COM11")
    expect(watcher.ask("STOP"), r"ERR read-only STOP: .*")
    seq10 = int(re.search(r"END COM10 seq=(\d)", " ".join(equipment.events)).group(1))
    wanted10 = ["STATE COM10 waiting"] + unit_events("COM10", seq10) + ["STATE COM10 stopped"]
    same_events(equipment.port_events("COM10"), wanted10, "COM10")
    seq11 = 3 - seq10
    wanted11 = (["STATE COM11 waiting"] + unit_events("COM11", seq11)[:8] + [
        "STEP COM11 restore",
        "END COM11 seq=%d verdict=NG serial=- rom=1.00.0000 after=- stage=erase interrupted=0 "
        "seconds=" % seq11, "STATE COM11 remove", "REMOVED COM11", "STATE COM11 waiting",
        "STATE COM11 stopped"])
    same_events(equipment.port_events("COM11"), wanted11, "COM11")
    # The one who watches heard the very same events.
    while len(watcher.events) < len(equipment.events):
        watcher.line()
    if watcher.events != equipment.events:
        fail("the watching client heard other events")
    if end(station, "two") != 1:
        fail("watch with an NG unit did not end with 1")
    with open(signals) as f:
        lights = f.read().split("\n")
    for port, verdict in (("COM10", "ok"), ("COM11", "ng")):
        got = [line.split(" ")[1] for line in lights if line.startswith(port + " ")]
        if got != ["busy", verdict, "idle"]:
            fail("the signals of %s: %s" % (port, got))
    with open(os.path.join(work, "two.log"), encoding="utf-8") as f:
        log = f.read()
    if len(re.findall(r"外部制御: 127\.0\.0\.1:\d+ が接続しました", log)) != 2:
        fail("the log does not name both connections")
    print("two ports: every event and reply in order, a watcher, the signals, the counts")

    # --- Serial numbers over the channel, a duplicate refused, a stop in the middle of a write.
    sim(12, "--hands", "2")
    sim(14, "--hands", "1")
    station, where = watch("serial", [12, 14], "--control", "tcp:127.0.0.1:0")
    equipment = Client(where)
    expect(equipment.ask("SELECT LOT-S %s serial" % VERSION),
           "OK SELECT lot=LOT-S version=%s rewrite=0 serial=1 repeat=0" % VERSION)
    expect(equipment.ask("SERIAL COM12 SN-1"), "ERR wrong-state COM12 waits for no serial number")
    expect(equipment.ask("START COM12 COM14"), "OK START COM12 COM14")
    equipment.until(r"STATE COM12 serial-wanted")
    expect(equipment.ask("SERIAL COM12 SN-1"), "OK SERIAL COM12 SN-1")
    # A number another port's unit has begun with: refused when this port's unit takes it
    # (its record is seconds away still), and the unit waits on for another.
    equipment.until(r"START COM12 seq=1 serial=SN-1")
    equipment.until(r"STATE COM14 serial-wanted")
    expect(equipment.ask("SERIAL COM14 SN-1"), "OK SERIAL COM14 SN-1")
    equipment.until(r"REFUSED COM14 serial=SN-1 reason=duplicate")
    expect(equipment.ask("STATUS COM14"), "OK STATUS COM14 state=serial-wanted step=- percent=0 "
                                          "seq=0 serial=-")
    expect(equipment.ask("SERIAL COM14 SN-3"), "OK SERIAL COM14 SN-3")
    equipment.until(r"END COM14 seq=2 verdict=OK serial=SN-3 .*")
    equipment.until(r"END COM12 seq=1 verdict=OK serial=SN-1 .*")
    equipment.until(r"STATE COM12 serial-wanted", 2)
    expect(equipment.ask("SERIAL COM12 SN-1"), "ERR serial-refused COM12 SN-1 duplicate")
    expect(equipment.ask("SERIAL COM12 SN-2"), "OK SERIAL COM12 SN-2")
    equipment.until(r"STEP COM12 write", 2)
    expect(equipment.ask("STOP COM12"), "OK STOP COM12")
    stopped = equipment.port_events("COM12")[-2:]
    if not re.fullmatch(r"END COM12 seq=3 verdict=NG serial=SN-2 rom=1\.00\.0000 after=- "
                        r"stage=\S+ interrupted=1 seconds=[0-9.]+", stopped[-2]) or \
            stopped[-1] != "STATE COM12 stopped":
        fail("the stop's events: %s" % stopped)
    expect(equipment.ask("COUNTS"), "OK COUNTS lot=LOT-S total=3 ok=2 ng=1 skip=0")
    if end(station, "serial") != 1:
        fail("watch with a stopped unit did not end with 1")
    units = sorted(records("serial"), key=lambda r: r["sequence"])
    if [(r["serial"], r["verdict"], r.get("interrupted", False)) for r in units] != \
            [("SN-1", "OK", False), ("SN-3", "OK", False), ("SN-2", "NG", True)]:
        fail("the serial lot's records: %s" % units)
    print("serial numbers over the channel, a duplicate refused, a stop mid-write recorded")

    # --- Outside this computer: only with a token, from a file only its owner reads.
    token_path = os.path.join(work, "token")
    with open(token_path, "w") as f:
        f.write("s3cret-token\n")
    os.chmod(token_path, 0o644)
    for options, what in [([], "--control-token FILE"), (["--control-token", token_path],
                                                          "others can read it")]:
        run = subprocess.run(
            [os.path.join(bin_dir, "vx7update-cli"), "--ports-dir", work, "--config", config,
             "--record", os.path.join(work, "outside.jsonl"), "--port", "COM12", "watch",
             "--control", "tcp:0.0.0.0:0", *options], capture_output=True, text=True, timeout=60)
        if run.returncode != 2 or what not in run.stderr:
            fail("an outside address was taken (%s): %s %s" % (what, run.returncode, run.stderr))
    os.chmod(token_path, stat.S_IRUSR | stat.S_IWUSR)
    station, where = watch("outside", [12], "--control", "tcp:0.0.0.0:0", "--control-token",
                           token_path)
    where = "tcp:127.0.0.1:" + where.rsplit(":", 1)[1]
    stranger = Client(where, b"guess")
    expect(stranger.line(), "ERR token refused")
    if stranger.line(5) is not None:
        fail("a refused connection stays open")
    silent = Client(where)
    silent.send(b"PORTS\r\n")  # taken as its token: refused, nothing answered
    expect(silent.line(), "ERR token refused")
    trusted = Client(where, b"s3cret-token")
    expect(trusted.line(), "OK TOKEN control")
    expect(trusted.ask("PORTS"), "OK PORTS COM12")
    if end(station, "outside") != 0:
        fail("watch that ran no unit did not end with 0")
    with open(os.path.join(work, "outside.log"), encoding="utf-8") as f:
        log = f.read()
    if log.count("のトークンが違います") != 2 or "s3cret" in log:
        fail("the log of the token's connections")
    print("an outside address: refused without its token, the token never logged")

    # --- A serial control line on a pty pair.
    sim(13, "--hands", "1")
    master, slave = os.openpty()
    line_name = os.ttyname(slave)
    station, where = watch("line", [13], "--control", line_name, "--lot", "LOT-L",
                           "--expect-version", VERSION)
    if where != line_name + "@9600":
        fail("the serial line is not %s: %s" % (line_name, where))
    received = b""

    def on_line(command, pattern, timeout=120):
        global received
        if command:
            os.write(master, command)
        deadline = time.time() + timeout
        while True:
            for text in received.split(b"\r\n")[:-1]:
                if re.fullmatch(pattern, text.decode("ascii")):
                    received = received[received.index(text) + len(text) + 2:]
                    return text.decode()
            if time.time() > deadline:
                fail("on the line, no %s in %r" % (pattern, received))
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                received += os.read(master, 4096)

    on_line(b"START\r", "OK START COM13")
    on_line(None, "EVENT END COM13 seq=1 verdict=OK .*")
    on_line(b"COUNTS\n", "OK COUNTS lot=LOT-L total=1 ok=1 ng=0 skip=0")
    on_line(b"\xff\r\n", "ERR bad-byte byte 0xFF at column 1 is not printable ASCII")
    if end(station, "line") != 0:
        fail("the line's watch did not end with 0")
    print("a serial control line: started, its unit OK, its counts")
finally:
    for process in processes:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
    for process in processes:
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
    shutil.rmtree(work, ignore_errors=True)
print("OK")
