#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The soak's judgement on small runs written by hand: what the contract allows
passes, what it does not fails and is named."""

import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import unittest

# Nothing written into the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
# Its file name has a dash, so it is loaded by path.
found = importlib.util.spec_from_file_location("soakcount", os.path.join(HERE, "soak-count.py"))
soakcount = importlib.util.module_from_spec(found)
found.loader.exec_module(soakcount)

ORIGIN = 1_700_000_000 * soakcount.NS
CHANNEL = "EZX/Application/r1"


def at(seconds):
    return str(ORIGIN + int(seconds * soakcount.NS))


class Run:
    """A run of one bus, receiver r1 and senders z1 (ZMsg) and d1 (plain qcop send);
    r1.1 starts at 1 s, the chaos ends at 20 s."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.chaos = [(0, "receiver r1 mode="), (0, "sender z1 kind=zmsg"), (0, "sender d1 kind=qcop-direct"),
                      (0, "phase chaos seconds=20"), (0.5, "start bus 1 pid=1"), (1, "start r1 1 pid=2"),
                      (1, "start z1 1 pid=3"), (1, "start d1 1 pid=4"), (20, "phase final"), (25, "phase done")]
        self.files = {}

    def event(self, t, text):
        self.chaos.append((t, text))
        return self

    def line(self, name, t, text):
        self.files.setdefault(name, []).append((t, text))

    def send(self, seq, t0, outcome, sender="z1.1", extra=""):
        self.line(f"{sender}.log", t0, f"try {sender} {seq} {CHANNEL}")
        self.line(f"{sender}.log", t0 + 0.001, f"told {sender} {seq} {outcome}{extra}")
        return self

    def got(self, instance, t, seq, sender="z1.1", channel=CHANNEL):
        self.line(f"{instance}.log", t, f"got {channel} {sender} {seq}")
        return self

    def judge(self):
        self.line("r1.1.log", 1.1, "start 2 r1 connect-before")
        for name, lines in list(self.files.items()) + [("chaos.log", self.chaos)]:
            with open(os.path.join(self.dir.name, name), "w", encoding="utf-8") as f:
                for t, text in sorted(lines, key=lambda x: x[0]):
                    f.write(f"{at(t)} {text}\n")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                status = soakcount.Run(self.dir.name).report()
            except SystemExit as exit:
                status = exit.code
        self.dir.cleanup()
        return status, out.getvalue().splitlines()[-1]


class Judgement(unittest.TestCase):
    def verdict(self, run, status, words):
        got, last = run.judge()
        self.assertEqual(got, status, last)
        self.assertIn(words, last)

    def test_allowed(self):
        cases = {
            "delivered": Run().send(0, 2, "sent").got("r1.1", 2.01, 0),
            "sent, then the receiver SIGKILLed": Run().send(0, 2, "sent").event(2.002, "kill r1 1")
            .event(2.05, "ended r1 1 status=137"),
            "sent, then the bus killed": Run().send(0, 2, "sent").event(2.1, "kill bus 1"),
            "sent, the bus stalled meanwhile": Run().send(0, 2, "sent").event(1.9, "stop bus 1")
            .event(3, "cont bus 1"),
            "a plain qcop send, then the receiver quit": Run().send(0, 2, "sent", "d1.1", " rc=0 asked=yes")
            .event(2.3, "term r1 1").event(2.4, "ended r1 1 status=0"),
            "a plain qcop send, nobody registered": Run().send(0, 2, "sent", "d1.1", " rc=0 asked=no"),
            "dropped and told": Run().send(0, 2, "dropped /tmp/qcop-msg-r1 is held by another process"),
            "the sender killed before it was told": Run().event(2.1, "kill z1 1").send(0, 2, "untold"),
            "a record handed out again after a SIGKILL": Run().send(0, 0.5, "spooled").got("r1.1", 1.2, 0)
            .event(1.3, "kill r1 1").event(1.4, "ended r1 1 status=137").event(2, "start r1 2 pid=5")
            .got("r1.2", 2.1, 0),
        }
        for name, run in cases.items():
            with self.subTest(name):
                self.verdict(run, 0, "passed")

    def test_forbidden(self):
        cases = {
            "sent, then the receiver quit cleanly": (Run().send(0, 2, "sent").event(2.002, "term r1 1")
                                                    .event(2.1, "ended r1 1 status=0"), "lost"),
            "sent, read past, and only then the bus killed": (Run().send(0, 2, "sent").send(1, 3, "sent")
                                                              .got("r1.1", 3.01, 1).event(4, "kill bus 1"), "lost"),
            "sent, read past, and only then the receiver SIGKILLed": (
                Run().send(0, 2, "sent").send(1, 3, "sent").got("r1.1", 3.01, 1).event(4, "kill r1 1")
                .event(4.1, "ended r1 1 status=137"), "lost"),
            "spooled, never handed out": (Run().send(0, 0.5, "spooled"), "lost"),
            "sent, arrived twice": (Run().send(0, 2, "sent").got("r1.1", 2.01, 0).got("r1.1", 2.02, 0),
                                    "duplicated"),
            "a record handed out again after a clean quit": (
                Run().send(0, 0.5, "spooled").got("r1.1", 1.2, 0).event(1.3, "term r1 1")
                .event(1.4, "ended r1 1 status=0").event(2, "start r1 2 pid=5").got("r1.2", 2.1, 0), "duplicated"),
            "out of order": (Run().send(0, 2, "sent").send(1, 2.1, "spooled").got("r1.1", 2.2, 1)
                             .got("r1.1", 2.3, 0), "reordered"),
            "arrived unsent": (Run().got("r1.1", 2, 7), "no sender sent"),
            "told dropped, yet arrived": (Run().send(0, 2, "dropped").got("r1.1", 2.1, 0), "told dropped"),
            "deaf": (Run().event(10, "deaf r1 1"), "deaf"),
            "a crash": (Run().event(5, "ended r1 1 status=139"), "ended wrongly"),
        }
        for name, (run, words) in cases.items():
            with self.subTest(name):
                self.verdict(run, 1, words)


if __name__ == "__main__":
    sys.exit(unittest.main())
