#!/usr/bin/env python3
"""A tiny FIX 4.4 initiator for poking at a FIX acceptor by hand.

It connects, then runs its steps in order and prints every message it sends ("-> ") and
receives ("<- "), with '|' for SOH. Fields are written "tag=value|tag=value" with '|' for SOH.

Steps:
  logon                 send a Logon (98=0, 108=--heartbeat, 553/554 when given)
  send:FIELDS           send a message: FIELDS starts with 35=..; 49, 56, 34 (the probe's own
                        counter) and 52 are put after 35, and 8, 9 and 10 around it
  raw:TEXT              send TEXT as it is ('|' becomes SOH), e.g. a frame with a wrong CheckSum
  expect:TEXT           read until a received message contains TEXT (with '|' for SOH); fails
                        after --timeout seconds
  close                 close the connection
Without steps it runs "logon expect:35=A|".

Exit status: 0 when every step succeeded, 1 when an expect timed out or the connection ended
first, 2 on bad usage.

Example:
  fix_probe.py --port 12336 --sender ORLEQ2 --target ORLEQ --username ORLEQ2 \\
      logon 'expect:35=A|' 'send:35=V|262=R1|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=XAUUSD' \\
      'expect:35=W|' 'send:35=5' 'expect:35=5|'
"""

import argparse
import datetime
import re
import socket
import sys
import time

SOH = "\x01"


def frame(body):
    """Puts BeginString, BodyLength and CheckSum around a body that ends with SOH."""
    head = "8=FIX.4.4" + SOH + "9=%d" % len(body.encode()) + SOH
    text = head + body
    checksum = sum(text.encode()) % 256
    return text + "10=%03d" % checksum + SOH


def sending_time():
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y%m%d-%H:%M:%S.") + "%03d" % (now.microsecond // 1000)


def shown(message):
    return message.replace(SOH, "|")


class Probe:
    def __init__(self, args):
        self.args = args
        self.seq = args.seq
        self.buffer = b""
        self.sock = socket.create_connection((args.host, args.port), timeout=args.timeout)

    def send_text(self, text):
        print("-> " + shown(text), flush=True)
        self.sock.sendall(text.encode())

    def send_fields(self, fields):
        fields = fields.replace("|", SOH)
        if not fields.startswith("35="):
            raise SystemExit("send: fields must start with 35=")
        if not fields.endswith(SOH):
            fields += SOH
        msg_type, rest = fields.split(SOH, 1)
        header = SOH.join([msg_type, "49=" + self.args.sender, "56=" + self.args.target,
                           "34=%d" % self.seq, "52=" + sending_time()]) + SOH
        self.seq += 1
        self.send_text(frame(header + rest))

    def logon(self):
        fields = "35=A|98=0|108=%d" % self.args.heartbeat
        if self.args.username:
            fields += "|553=" + self.args.username
        if self.args.password:
            fields += "|554=" + self.args.password
        self.send_fields(fields)

    def next_message(self, deadline):
        """Returns the next whole message, or None at the deadline or when the peer closed."""
        while True:
            match = re.search(rb"10=\d{3}\x01", self.buffer)
            if match:
                message, self.buffer = self.buffer[:match.end()], self.buffer[match.end():]
                text = message.decode(errors="replace")
                print("<- " + shown(text), flush=True)
                return text
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                print("-- connection closed by peer", flush=True)
                return None
            self.buffer += chunk

    def expect(self, text):
        wanted = text.replace("|", SOH)
        deadline = time.monotonic() + self.args.timeout
        while True:
            message = self.next_message(deadline)
            if message is None:
                print("-- expected %r, not received" % text, flush=True)
                return False
            if wanted in message:
                return True


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--sender", default="ORLEQ2", help="our SenderCompID (49)")
    parser.add_argument("--target", default="ORLEQ", help="our TargetCompID (56)")
    parser.add_argument("--username", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--seq", type=int, default=1, help="first MsgSeqNum to send")
    parser.add_argument("--heartbeat", type=int, default=30, help="HeartBtInt of the Logon")
    parser.add_argument("--timeout", type=float, default=5.0, help="seconds per expect step")
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args()

    probe = Probe(args)
    for step in args.steps or ["logon", "expect:35=A|"]:
        kind, _, value = step.partition(":")
        if kind == "logon":
            probe.logon()
        elif kind == "send":
            probe.send_fields(value)
        elif kind == "raw":
            probe.send_text(value.replace("|", SOH))
        elif kind == "expect":
            if not probe.expect(value):
                return 1
        elif kind == "close":
            probe.sock.close()
            return 0
        else:
            print("unknown step: " + step, file=sys.stderr)
            return 2
    probe.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
