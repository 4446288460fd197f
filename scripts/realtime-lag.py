#!/usr/bin/env python3
"""How far behind a stream fed in real time comes out.

    scripts/realtime-lag.py [--program PATH] [--rate HZ] [--threads N] [--seconds S]

Writes a 16-bit stereo tone into `PROGRAM -j N -s RATE /dev/stdin /dev/stdout`
at real-time pace, 20 ms at a time, and prints the largest lag between the
audio sent and the audio the bytes received so far carry.
"""
import argparse
import math
import os
import subprocess
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument("--program", default=os.path.join(here, "..", "build", "quavrel"))
ap.add_argument("--rate", type=int, default=44100)
ap.add_argument("--threads", default="4")
ap.add_argument("--seconds", type=float, default=8.0)
a = ap.parse_args()

kbps = 192 if a.rate >= 32000 else 64
env = dict(os.environ)
env.setdefault("MPEGTABLES", os.path.join(here, "..", "tables"))
p = subprocess.Popen([a.program, "-j", a.threads, "-s", str(a.rate / 1000), "-b", str(kbps), "/dev/stdin",
                      "/dev/stdout"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
arrivals = []


def read():
    got = 0
    while True:
        b = p.stdout.read1(65536)
        if not b:
            return
        got += len(b)
        arrivals.append((time.monotonic(), got))


reader = threading.Thread(target=read)
start = time.monotonic()
reader.start()
total, sent, step = int(a.seconds * a.rate), 0, a.rate // 50
while sent < total:
    n = min(step, total - sent)
    p.stdin.write(b"".join(int(8000 * math.sin(2 * math.pi * 440 * (sent + i) / a.rate)).to_bytes(2, "little", signed=True) * 2
                           for i in range(n)))
    p.stdin.flush()
    sent += n
    pause = start + sent / a.rate - time.monotonic()
    if pause > 0:
        time.sleep(pause)
p.stdin.close()
reader.join()
p.wait()
# Bytes carry audio at the stream's bitrate; only arrivals while audio was still being sent count.
lag = max([(t - start) - got * 8 / (kbps * 1000) for t, got in arrivals if t - start < a.seconds] or [0.0])
print(f"{a.rate} Hz, -j {a.threads}: at most {lag:.2f} s behind ({len(arrivals)} reads, exit {p.returncode})")
