"""The Python binding against real peers: two user agents calling each other
on loopback, registration with sipp, callbacks that raise, wrong arguments,
and the event pump from asyncio and from other threads."""

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import kivsip
from conftest import free_port, pump, read_samples, tone_share, write_tone

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"


class Recorder(kivsip.UserAgent):
    """Keeps every event as (name, args)."""

    def __init__(self):
        super().__init__()
        self.events = []

    def seen(self, name):
        return [args for n, args in self.events if n == name]


# Every callback records itself, so a test sees what the engine reported.
for _name in kivsip.CALLBACKS:
    setattr(Recorder, _name, lambda self, *args, _n=_name: self.events.append((_n, args)))


def pair(transport=0):
    a, b = Recorder(), Recorder()
    pa, pb = free_port(), free_port()
    assert a.Initialize() == 1 and b.Initialize() == 1
    assert a.AddAccountSIP("a", transport, "127.0.0.1", pa, "Alice", "alice", "alice", "", "127.0.0.1", "127.0.0.1", pb) == 1
    assert b.AddAccountSIP("b", transport, "127.0.0.1", pb, "Bob", "bob", "bob", "", "127.0.0.1", "127.0.0.1", pa) == 1
    return a, b


def test_two_user_agents_call_with_a_tone_in_the_recording(tmp_path):
    a, b = pair()
    tone, heard = tmp_path / "tone.wav", tmp_path / "heard.wav"
    write_tone(tone, 1000, 4)
    assert a.DialCall("a", -1, "", "", "bob", -2, -2) == 1
    assert pump([a, b], lambda: b.seen("OnIncomingCallStarted"))
    call_id = b.seen("OnIncomingCallStarted")[0][1]
    assert isinstance(call_id, str) and call_id
    assert b.AcceptCall(-1, call_id, -2, -2) == 1
    assert pump([a, b], lambda: a.seen("OnConnectedCall") and b.seen("OnConnectedCall"))
    line = a.seen("OnConnectedCall")[0][1]
    assert a.PlayWaveOpen(line, str(tone)) == 1 and a.PlayWaveStart(line, 0) == 1
    assert b.StartRecording(0, str(heard), 1, 0) == 1  # what bob receives
    pump([a, b], lambda: False, 2.0)
    assert b.StopRecording(0) == 1
    assert "codec=PCMU" in a.GetCallStatistics(line)
    assert a.DisconnectCall(line) == 1
    assert pump([a, b], lambda: b.seen("OnHungupCall"))
    samples = read_samples(heard)
    assert len(samples) > 8000
    assert tone_share(samples[len(samples) // 2:], 1000) > 0.6
    for phone in (a, b):
        phone.UnInitialize()


def test_registration_against_sipp(sipp):
    port = free_port()
    registrar = sipp("register-digest.xml", port)
    ua = Recorder()
    assert ua.Initialize() == 1
    assert ua.AddAccountSIP("main", 0, "", 0, "", "100", "100", "secret", "example.com", "127.0.0.1", port) == 1
    assert ua.RegisterAccountSIP("main", 3600) == 1
    assert pump([ua], lambda: ua.seen("OnSuccessToRegister") or ua.seen("OnFailToRegister"))
    assert ua.seen("OnSuccessToRegister") == [("main",)]
    assert ua.UnRegisterAccountSIP("main") == 1
    assert pump([ua], lambda: ua.seen("OnSuccessToUnRegister"))
    assert registrar.wait() == 0
    ua.UnInitialize()


def test_an_exception_in_a_callback_is_reported_not_fatal(monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u))

    class Faulty(kivsip.UserAgent):
        def __init__(self):
            super().__init__()
            self.after = []

        def OnInitialized(self):
            raise ValueError("a fault in the application")

        def OnKivErrorMsg(self, method, message, code):
            self.after.append((method, code))

    ua = Faulty()
    assert ua.Initialize() == 1
    ua.process_events(0.2)
    assert ua.callback_errors == 1
    assert len(reported) == 1 and isinstance(reported[0].exc_value, ValueError)
    # Events go on being delivered after the fault.
    assert ua.HoldLine(5) == 0
    assert pump([ua], lambda: ua.after)
    assert ua.after[0][0] == "HoldLine"
    ua.UnInitialize()


@pytest.mark.parametrize("call", [
    lambda ua: ua.AddAccountSIP(None, 0, "", 0, "", "u", "u", "", "", "127.0.0.1", 5060),
    lambda ua: ua.AddAccountSIP("a", "udp", "", 0, "", "u", "u", "", "", "127.0.0.1", 5060),
    lambda ua: ua.AddAccountSIP("a", 0, "", -1, "", "u", "u", "", "", "127.0.0.1", 5060),
    lambda ua: ua.DialCall("a", None, "", "", "200", -2, -2),
    lambda ua: ua.SetVolumeMic(1.5),
    lambda ua: ua.PlayAddPCM(0, "text, not bytes"),
    lambda ua: ua.PlayAddPCM(0, None),
    lambda ua: ua.ChatSendMessageText("a", "bob", "hi", 0, -1),
    lambda ua: ua.SetUserAgentSIP(),
    lambda ua: ua.process_events("soon"),
], ids=["none-text", "str-for-int", "negative-unsigned", "none-int", "float-for-int", "str-for-bytes",
        "none-bytes", "negative-uint64", "missing-argument", "str-timeout"])
def test_wrong_types_raise_type_errors(call):
    ua = kivsip.UserAgent()
    with pytest.raises(TypeError):
        call(ua)
    assert ua.GetVersionSDK() == "8.2"  # still usable


def test_the_pump_is_bound_to_its_thread_and_releases_the_gil():
    ua = kivsip.UserAgent()
    for wrong in (-1, float("nan")):
        with pytest.raises(ValueError):
            ua.process_events(wrong)
    errors = []

    def elsewhere():
        try:
            ua.process_events(0)
        except RuntimeError as e:
            errors.append(str(e))

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    assert errors and "thread that created" in errors[0]
    # While the pump waits without the GIL another Python thread runs.
    counted, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    t = threading.Thread(target=count)
    t.start()
    ua.process_events(0.3)
    stop.set()
    t.join()
    assert counted[0] > 1000


def test_asyncio_drives_a_call_through_fileno():
    async def scenario():
        a, b = pair()
        loop = asyncio.get_running_loop()
        connected = loop.create_future()

        def answer_when_ringing():
            b.process_events(0)
            for args in b.seen("OnIncomingCallStarted"):
                if not b.seen("OnConnectedCall") and b.IsLineBusy(-1) == 0:
                    b.AcceptCall(-1, args[1], -2, -2)

        def on_a():
            a.process_events(0)
            if a.seen("OnConnectedCall") and not connected.done():
                connected.set_result(a.seen("OnConnectedCall")[0])

        loop.add_reader(a.fileno(), on_a)
        loop.add_reader(b.fileno(), answer_when_ringing)
        assert a.DialCall("a", -1, "", "", "bob", -2, -2) == 1
        account, line, address, port = await asyncio.wait_for(connected, 10)
        assert (account, address) == ("a", "127.0.0.1") and port > 0
        a.DisconnectCall(line)
        await asyncio.sleep(0.3)
        loop.remove_reader(a.fileno())
        loop.remove_reader(b.fileno())
        assert b.seen("OnHungupCall")
        a.UnInitialize()
        b.UnInitialize()

    asyncio.run(scenario())


def test_the_asyncio_example_answers_a_call(tmp_path):
    port = free_port()
    greeting = tmp_path / "greeting.wav"
    write_tone(greeting, 700, 2)
    env = dict(os.environ, PYTHONUNBUFFERED="1", PYTHONPATH=str(Path(kivsip.__file__).parent))
    example = subprocess.Popen([sys.executable, str(EXAMPLES / "asyncio_answer.py"), "--listen", f"127.0.0.1:{port}",
                                "--greeting", str(greeting)], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert example.stdout.readline().strip() == "ready"
        caller = Recorder()
        assert caller.Initialize() == 1
        own = free_port()
        assert caller.AddAccountSIP("c", 0, "127.0.0.1", own, "", "carol", "carol", "", "127.0.0.1", "127.0.0.1", port) == 1
        assert caller.DialCall("c", -1, "", "", "answer", -2, -2) == 1
        assert pump([caller], lambda: caller.seen("OnConnectedCall"))
        pump([caller], lambda: False, 0.5)
        assert caller.DisconnectCall(0) == 1
        time.sleep(0.3)
        caller.UnInitialize()
    finally:
        example.send_signal(signal.SIGINT)
        out, _ = example.communicate(timeout=10)
    assert example.returncode == 0
    assert "answered on line 0" in out and "answered 1 call(s)" in out
