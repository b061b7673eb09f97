#!/usr/bin/env python3
"""An answering phone driven by asyncio: the engine's event descriptor is one
more reader of the loop, so calls are answered while other coroutines run.
Every incoming call is answered and greeted with a WAVE file; Ctrl-C ends it.

    PYTHONPATH=build/apps/python examples/python/asyncio_answer.py \\
        --listen 127.0.0.1:5070 --greeting hello.wav
"""

import argparse
import asyncio
import signal

import kivsip


class AnsweringPhone(kivsip.UserAgent):
    def __init__(self, greeting):
        super().__init__()
        self.greeting = greeting
        self.calls = 0

    def OnIncomingCallStarted(self, account, call_id, name, user, to_user, from_uri, to_uri):
        print(f"call from {from_uri}", flush=True)
        self.AcceptCall(-1, call_id, -2, -2)

    def OnConnectedCall(self, account, line, address, port):
        self.calls += 1
        print(f"answered on line {line}", flush=True)
        if self.greeting and self.PlayWaveOpen(line, self.greeting):
            self.PlayWaveStart(line, 0)

    def OnHungupCall(self, account, line):
        print(f"line {line} hung up", flush=True)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:5070")
    ap.add_argument("--greeting", default="")
    args = ap.parse_args()
    host, port = args.listen.rsplit(":", 1)
    phone = AnsweringPhone(args.greeting)
    phone.Initialize()
    # An account to receive calls on; it never registers.
    phone.AddAccountSIP("main", 0, host, int(port), "", "answer", "answer", "", host, host, 5060)
    loop = asyncio.get_running_loop()
    loop.add_reader(phone.fileno(), phone.process_events)
    stop = asyncio.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(s, stop.set)
    print("ready", flush=True)
    await stop.wait()
    loop.remove_reader(phone.fileno())
    for line in range(8):
        if phone.IsLineBusy(line):
            phone.DisconnectCall(line)
    phone.UnInitialize()
    phone.process_events(0.2)
    print(f"answered {phone.calls} call(s)", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
