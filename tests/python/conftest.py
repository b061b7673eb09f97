"""Helpers of the binding's tests: free loopback ports, sipp, tones."""

import math
import os
import socket
import struct
import subprocess
import time
import wave
from pathlib import Path

import pytest

SCENARIOS = Path(__file__).resolve().parents[1] / "integration" / "sipp"


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                    tcp.bind(("127.0.0.1", port))
                    return port
            except OSError:
                continue
    raise RuntimeError("no free port")


class Sipp:
    def __init__(self, scenario, port, tmp_path, target=None, extra=()):
        args = ["sipp"] + ([target] if target else []) + [
            "-sf", str(SCENARIOS / scenario), "-i", "127.0.0.1", "-p", str(port), "-m", "1", "-t", "u1",
            "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
            str(tmp_path / f"sipp-{port}.log")] + list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.2)  # bound before the engine talks to it

    def wait(self, seconds=25):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return -1


@pytest.fixture
def sipp(tmp_path):
    if not os.access("/usr/bin/sipp", os.X_OK):
        pytest.skip("sipp (sip-tester) is not installed")
    started = []

    def start(scenario, port, **kw):
        s = Sipp(scenario, port, tmp_path, **kw)
        started.append(s)
        return s

    yield start
    for s in started:
        if s.process.poll() is None:
            s.process.kill()
            s.process.wait()


def write_tone(path, frequency, seconds, rate=8000):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * frequency * n / rate)))
                               for n in range(int(seconds * rate))))


def read_samples(path):
    with wave.open(str(path), "rb") as w:
        assert w.getframerate() == 8000 and w.getsampwidth() == 2 and w.getnchannels() == 1
        data = w.readframes(w.getnframes())
    return struct.unpack(f"<{len(data) // 2}h", data)


def tone_share(samples, frequency, rate=8000):
    """The share of the signal's energy at the frequency (Goertzel)."""
    coefficient = 2 * math.cos(2 * math.pi * frequency / rate)
    s1 = s2 = 0.0
    energy = 0.0
    for x in samples:
        s1, s2 = x + coefficient * s1 - s2, s1
        energy += x * x
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2 * power / (len(samples) * energy) if energy else 0.0


def pump(phones, until, seconds=10):
    """Pumps the phones' events until until() holds; False after the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for phone in phones:
            phone.process_events(0.01)
        if until():
            return True
    return False
