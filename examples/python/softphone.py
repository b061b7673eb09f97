#!/usr/bin/env python3
"""A softphone in a few dozen lines: registers, calls a number, sends digits,
hangs up after a while. Run with the module on the path:

    PYTHONPATH=build/apps/python examples/python/softphone.py \\
        --server pbx.example.com --user 1001 --call 200
(the password comes from the KIVPHONE_PASSWORD environment variable)
"""

import argparse
import os
import time

import kivsip


class Phone(kivsip.UserAgent):
    def __init__(self, target, seconds):
        super().__init__()
        self.target, self.seconds, self.done, self.hangup_at = target, seconds, False, None

    def OnSuccessToRegister(self, account):
        print("registered; calling", self.target)
        self.DialCall(account, -1, "", "", self.target, -1, -1)

    def OnFailToRegister(self, account, status, reason):
        print("registration failed:", status, reason)
        self.done = True

    def OnConnectedCall(self, account, line, address, port):
        print(f"line {line} connected, audio from {address}:{port}")
        self.DigitDTMF(line, "1", -1)
        self.hangup_at = time.monotonic() + self.seconds

    def OnDialCallFailed(self, account, line, status, reason, contact):
        print("call failed:", status, reason)
        self.done = True

    def OnHungupCall(self, account, line):
        print("the other side hung up")
        self.done = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--port", type=int, default=5060)
    ap.add_argument("--user", required=True)
    ap.add_argument("--call", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    phone = Phone(args.call, args.seconds)
    phone.Initialize()
    phone.AddAccountSIP("main", 0, "", 0, "", args.user, args.user, os.environ.get("KIVPHONE_PASSWORD", ""), "",
                        args.server, args.port)
    phone.RegisterAccountSIP("main", 600)
    while not phone.done:
        phone.process_events(0.2)
        if phone.hangup_at and time.monotonic() > phone.hangup_at:
            phone.DisconnectCall(0)
            phone.done = True
    phone.UnRegisterAccountSIP("main")
    phone.process_events(1)
    phone.UnInitialize()


if __name__ == "__main__":
    main()
