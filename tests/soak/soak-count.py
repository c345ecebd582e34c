#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""soak-count.py LOGS: counts a soak run (scripts/soak) per message, what each sender
was told against what reached the receivers, and judges each difference by the wire
contract's promises (the rules are in scripts/soak's header). Prints the counts with
their causes and ends with one line; all findings go to LOGS/findings.txt.
Exit status: 0 nothing the contract forbids, 1 something it forbids, 2 the logs do
not tell (a run that went wrong)."""

import collections
import glob
import os
import re
import sys

NS = 1_000_000_000
# A message sent this long before another was routed before it (the bus keeps order).
READ_PAST = NS // 2
# Events are logged just before the signal goes: this much earlier still counts.
SLACK = NS // 10
# A plain qcop send holds no lock: a receiver quitting this long after it may lose it.
DIRECT_QUIT = NS
STALE = 60 * NS
SHOWN = 10


class Instance:
    def __init__(self, entity, number, start):
        self.entity, self.number, self.start = entity, number, start
        self.end = None
        self.status = None
        self.kills = []     # SIGKILL, ours (kill or escalate)
        self.quits = []     # (time, how): term or quit
        self.escalated = []
        self.stops = []     # (stop, cont or end)
        self.deaf = []
        self.mode = ""
        self.arrivals = []  # (time, key)
        self.nests = []     # times a nested loop began
        self.first_cut = False  # the bus was killed while it started
        self.logged_start = None  # its own first line: the application object exists

    @property
    def name(self):
        return f"{self.entity}.{self.number}"

    def alive_during(self, a, b, run_end):
        end = self.end if self.end is not None else run_end
        return self.start <= b and end >= a

    def unclean(self):
        """Ended without taking what it handed out off its file: SIGKILL or a crash."""
        return bool(self.kills) or (self.end is not None and not self.quits and self.status != 0)


class Message:
    def __init__(self, sender, seq, channel, t0, stream):
        self.sender, self.seq, self.channel, self.t0, self.stream = sender, seq, channel, t0, stream
        self.t1 = None
        self.outcome = "untold"
        self.asked = None
        self.why = ""
        self.arrivals = []  # (time, instance)

    @property
    def key(self):
        return (self.sender, self.seq)

    def tag(self):
        return f"{self.sender} #{self.seq} to {self.channel.rsplit('/', 1)[-1]}"


def fail_harness(text):
    print(f"soak: the logs do not tell: {text}")
    sys.exit(2)


def seconds(t, origin):
    return f"{(t - origin) / NS:.3f}s"


class Run:
    def __init__(self, logs):
        self.logs = logs
        self.instances = {}          # (entity, number) -> Instance
        self.modes = {}
        self.kinds = {}
        self.bus_deaths = []         # times the bus was killed, terminated or died
        self.bus_stalls = []         # (stop, cont or end)
        self.phases = {}
        self.messages = {}
        self.findings = collections.defaultdict(list)   # category -> [text]
        self.allowed = collections.defaultdict(collections.Counter)
        self.phantoms = []
        self.read_chaos()
        self.read_senders()
        self.read_receivers()

    # --- reading ---------------------------------------------------------------

    def read_chaos(self):
        path = os.path.join(self.logs, "chaos.log")
        if not os.path.exists(path):
            fail_harness("no chaos.log")
        open_stops = {}
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                t, verb, entity = int(parts[0]), parts[1], parts[2]
                rest = parts[3:]
                if verb == "phase":
                    self.phases.setdefault(entity, t)
                    continue
                if verb == "receiver":
                    self.modes[entity] = rest[0].split("=", 1)[1] if rest else ""
                    continue
                if verb == "sender":
                    self.kinds[entity] = rest[0].split("=", 1)[1] if rest else ""
                    continue
                number = int(rest[0]) if rest and rest[0].isdigit() else None
                if verb == "start":
                    inst = Instance(entity, number, t)
                    inst.mode = self.modes.get(entity, "")
                    self.instances[(entity, number)] = inst
                    continue
                inst = self.instances.get((entity, number))
                if inst is None:
                    continue
                if verb == "kill":
                    inst.kills.append(t)
                    for word in rest:
                        if word.startswith("during-start="):
                            started = [i for i in self.instances.values() if i.entity == word.split("=", 1)[1]]
                            if started:
                                max(started, key=lambda i: i.start).first_cut = True
                elif verb == "escalate":
                    inst.kills.append(t)
                    inst.escalated.append(t)
                elif verb in ("term", "quit"):
                    inst.quits.append((t, verb))
                elif verb == "stop":
                    open_stops[(entity, number)] = t
                elif verb == "cont":
                    if (entity, number) in open_stops:
                        inst.stops.append((open_stops.pop((entity, number)), t))
                elif verb == "deaf":
                    inst.deaf.append((t, " ".join(rest[1:])))
                elif verb == "ended":
                    inst.end = t
                    for word in rest:
                        if word.startswith("status="):
                            inst.status = int(word.split("=", 1)[1])
                    if (entity, number) in open_stops:
                        inst.stops.append((open_stops.pop((entity, number)), t))
        for (entity, number), t in open_stops.items():
            self.instances[(entity, number)].stops.append((t, self.run_end()))
        for inst in self.instances.values():
            if inst.entity != "bus":
                continue
            self.bus_deaths += inst.kills + [t for t, _ in inst.quits]
            if inst.end is not None and not inst.kills and not inst.quits:
                self.bus_deaths.append(inst.end)
            self.bus_stalls += inst.stops
        if "chaos" not in self.phases:
            fail_harness("chaos.log holds no run")
        self.origin = self.phases["chaos"]

    def run_end(self):
        return self.phases.get("done", 2**62)

    def read_senders(self):
        for path in sorted(glob.glob(os.path.join(self.logs, "*.log"))):
            base = os.path.basename(path)
            entity = base.split(".", 1)[0]
            if entity in ("chaos",) or entity.startswith("r"):
                continue
            stream = entity if entity == "fin" else self.kinds.get(entity, "?")
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    parts = line.rstrip("\n").split(" ")
                    if len(parts) < 4:
                        continue
                    t, verb = int(parts[0]), parts[1]
                    if verb == "try" and len(parts) >= 5:
                        m = Message(parts[2], int(parts[3]), parts[4], t, stream)
                        self.messages[m.key] = m
                    elif verb == "told" and len(parts) >= 5:
                        m = self.messages.get((parts[2], int(parts[3])))
                        if m is None:
                            self.findings["sender logs"].append(f"told without a try: {line.strip()}")
                            continue
                        m.t1, m.outcome = t, parts[4]
                        words = parts[5:]
                        if words and words[0].startswith("rc="):
                            words = words[1:]
                        if words and words[0].startswith("asked="):
                            m.asked = words[0].split("=", 1)[1]
                            words = words[1:]
                        m.why = " ".join(words)
                        if m.outcome == "hung":
                            m.outcome = "untold"

    def read_receivers(self):
        for inst in self.instances.values():
            if not inst.entity.startswith("r"):
                continue
            path = os.path.join(self.logs, f"{inst.name}.log")
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) < 2:
                        continue
                    t, verb = int(parts[0]), parts[1]
                    if verb == "got" and len(parts) == 5:
                        channel, sender, seq = parts[2], parts[3], int(parts[4])
                        key = (sender, seq)
                        inst.arrivals.append((t, key))
                        m = self.messages.get(key)
                        if m is None:
                            self.phantoms.append(f"{inst.name} got {sender} #{seq} on {channel}, which no sender sent")
                        elif m.channel != channel:
                            self.phantoms.append(f"{inst.name} got {m.tag()} on {channel}")
                        else:
                            m.arrivals.append((t, inst))
                    elif verb == "garbled":
                        self.phantoms.append(f"{inst.name} got a soak message that does not decode: {' '.join(parts[2:])}")
                    elif verb == "start":
                        inst.logged_start = t
                    elif verb == "nest-begin":
                        inst.nests.append(t)

    # --- judging ---------------------------------------------------------------

    def receivers_of(self, channel):
        entity = channel.rsplit("/", 1)[-1]
        return sorted((i for i in self.instances.values() if i.entity == entity), key=lambda i: i.start)

    def bus_gone_within(self, a, b):
        for t in self.bus_deaths:
            if a - SLACK <= t <= b:
                return "the bus was killed"
        for s, c in self.bus_stalls:
            if s - SLACK <= b and c >= a:
                return "the bus was stalled"
        return None

    def stopped_within(self, inst, a, b):
        return any(s - SLACK <= b and c >= a for s, c in inst.stops)

    def read_by(self, inst, m):
        """When inst had surely read m: its first arrival sent well after m was told."""
        end = inst.end if inst.end is not None else self.run_end()
        for t, key in inst.arrivals:
            other = self.messages.get(key)
            if other is not None and other.t0 > m.t1 + READ_PAST:
                return min(t, end)
        return end

    def judge_sent_loss(self, m):
        if m.stream == "qcop-direct" and m.asked != "yes":
            return "allowed", "sent after qcop registered did not say it was registered"
        candidates = [i for i in self.receivers_of(m.channel) if i.alive_during(m.t0, m.t1, self.run_end())]
        if not candidates:
            return "fault", "told sent while no receiver of it ran"
        causes = []
        for c in candidates:
            until = self.read_by(c, m)
            if any(k <= until for k in c.kills):
                return "allowed", "the receiver was SIGKILLed"
            if c.end is not None and c.end <= until and c.unclean():
                return "allowed", f"the receiver crashed (status {c.status})"
            gone = self.bus_gone_within(m.t0, until)
            if gone:
                return "allowed", gone
            if m.stream == "qcop-direct" and any(t <= m.t1 + DIRECT_QUIT for t, _ in c.quits):
                return "allowed", "the receiver quit during a plain qcop send, which holds no lock"
            for t, how in c.quits:
                if t <= until:
                    what = "SIGTERM" if how == "term" else "quickQuit()"
                    gap = (t - m.t1) / 1e6
                    when = f"{gap:.1f} ms after" if gap >= 0 else f"{-gap:.1f} ms before"
                    causes.append(f"{c.name} quit cleanly ({what} {when} the sender was told sent)")
            if c.deaf:
                causes.append(f"{c.name} was deaf")
            if self.stopped_within(c, m.t0, until):
                causes.append(f"{c.name} was stopped (SIGSTOP) meanwhile")
        return "fault", "; ".join(causes) or "no cause seen"

    def left_in_files(self):
        left = set()
        for path in glob.glob(os.path.join(self.logs, "left-*.txt")):
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    found = re.search(r'str:"?([^" ]+)"? int:(-?\d+)', line)
                    if found:
                        left.add((found.group(1), int(found.group(2))))
        return left

    def judge_spooled_loss(self, m, left):
        receivers = self.receivers_of(m.channel)
        later = [i for i in receivers if (i.end or self.run_end()) >= m.t1]
        if not later:
            return "allowed", "its receiver never started again"
        if not any(i.alive_during(m.t1, m.t1 + STALE, self.run_end()) for i in receivers):
            return "allowed", "the file went stale: no receiver for a minute"
        if m.key in left:
            return "fault", "still in the spool file at the end: never taken"
        starting = [i for i in later if i.start > m.t1]
        if starting and "connect-after" in starting[0].mode:
            return "fault", (f"waiting in the file when {starting[0].name} started, which connects its handler "
                             "after listenAs(): handed out inside listenAs()?")
        nested = [i for i in later if "nested" in i.mode and i.nests]
        if nested:
            return "fault", f"{nested[0].name} ran nested loops in its handler: cut from a stale position?"
        return "fault", "no cause seen"

    def judge_losses(self):
        left = self.left_in_files()
        self.lost = collections.Counter()
        for m in self.messages.values():
            if m.arrivals:
                continue
            if m.outcome == "dropped":
                self.allowed["dropped, and told"][reason_of(m)] += 1
                continue
            if m.outcome == "untold":
                self.allowed["lost"]["the sender was killed before it was told"] += 1
                continue
            if m.outcome == "spooled":
                verdict, cause = self.judge_spooled_loss(m, left)
            elif m.outcome == "sent":
                verdict, cause = self.judge_sent_loss(m)
            else:
                verdict, cause = "fault", f"told {m.outcome!r}"
            if verdict == "allowed":
                self.allowed["lost"][f"told {m.outcome}: {cause}"] += 1
            else:
                self.lost[f"told {m.outcome}: " + re.sub(r"\br\d+\.\d+", "the receiver", cause)] += 1
                self.findings["lost"].append(
                    f"{m.tag()}: told {m.outcome} at {seconds(m.t1, self.origin)}, never arrived: {cause}")

    def judge_arrivals(self):
        for m in self.messages.values():
            if not m.arrivals:
                continue
            if m.outcome == "dropped":
                self.findings["told dropped, arrived"].append(
                    f"{m.tag()}: told dropped ({reason_of(m)}), arrived at {m.arrivals[0][1].name}")
            arrivals = sorted(m.arrivals, key=lambda a: a[0])
            for (t_prev, prev), (t, inst) in zip(arrivals, arrivals[1:]):
                if inst is prev:
                    why = "handed out twice by one run of its receiver"
                elif m.outcome in ("spooled", "untold") and prev.unclean():
                    self.allowed["duplicated"][f"record handed out again after {prev.entity} was SIGKILLed "
                                               "before taking it off the file"] += 1
                    continue
                elif m.outcome not in ("spooled", "untold"):
                    why = f"told {m.outcome}, yet arrived at {prev.name} and again at {inst.name}"
                else:
                    why = f"handed out again by {inst.name} after {prev.name} quit cleanly"
                self.findings["duplicated"].append(f"{m.tag()}: {why}")

    def judge_order(self):
        self.reorder_causes = collections.Counter()
        for inst in self.instances.values():
            if not inst.entity.startswith("r"):
                continue
            highest = {}
            seen = set()
            for t, key in sorted(inst.arrivals):
                if key in seen or key not in self.messages:
                    continue
                seen.add(key)
                sender, seq = key
                top = highest.get(sender)
                if top is None or seq > top[0]:
                    highest[sender] = (seq, t)
                    continue
                m, later = self.messages[key], self.messages[(sender, top[0])]
                cause = f"{m.outcome} #{m.seq} handed out after {later.outcome} #{later.seq}"
                if m.outcome == "spooled" and later.outcome == "sent" and m.t1 is not None and m.t1 >= inst.start:
                    # Appended while this run was up, the record waits for the receiver's
                    # watch; a later message sent meanwhile may be routed before the read.
                    self.allowed["reordered"]["spooled while the receiver ran, read after a later sent was routed"] += 1
                    continue
                between = [x for x in (self.bus_gone_within(m.t0, t),
                                       self.stopped_within(inst, m.t0, t) and "the receiver was stopped") if x]
                kind = f"{m.outcome} after a later {later.outcome}"
                if between:
                    kind += f" ({', '.join(between)} between)"
                self.reorder_causes[kind] += 1
                self.findings["reordered"].append(
                    f"{inst.name}, sender {sender}: {cause} ({', '.join(between) or 'no bus fault between'})")

    def judge_processes(self):
        for inst in sorted(self.instances.values(), key=lambda i: i.start):
            for t, how in inst.deaf:
                settled = "10 s into the quiet end" if how else "5 s undisturbed, as the bus"
                cut = " (its first registration was cut by the bus)" if inst.first_cut else ""
                self.findings["deaf"].append(
                    f"{inst.name} was not registered at {seconds(t, self.origin)}, after {settled}{cut}")
            if inst.end is None:
                continue
            if inst.kills:
                if inst.entity.startswith("r") and inst.escalated and any(h == "term" for _, h in inst.quits):
                    self.findings["processes"].append(f"{inst.name} did not end within 5 s of SIGTERM")
                continue
            if inst.quits:
                # Before the application object exists, SIGTERM still ends it on the spot.
                early = inst.status == 143 and (inst.logged_start is None or inst.logged_start > inst.quits[0][0])
                if inst.entity.startswith("r") and inst.status != 0 and not early:
                    self.findings["processes"].append(f"{inst.name} ended with status {inst.status} after SIGTERM")
                continue
            ended_by_itself = (self.kinds.get(inst.entity, "").startswith(("zmsg", "qcop"))
                               and inst.status == 0 and inst.end >= self.phases.get("final", 2**62))
            if not ended_by_itself:
                self.findings["processes"].append(
                    f"{inst.name} ended at {seconds(inst.end, self.origin)} with status {inst.status}, "
                    "with no signal of ours")

    def stderr_summary(self):
        counts = collections.Counter()
        lines = collections.Counter()
        for path in glob.glob(os.path.join(self.logs, "*.err")):
            base = os.path.basename(path)
            who = "receivers" if base.startswith("r") else "bus" if base.startswith("bus") else "senders"
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    counts[who] += 1
                    lines[re.sub(r"\d+", "N", line.strip())[:110]] += 1
        return counts, lines

    # --- telling ---------------------------------------------------------------

    def report(self):
        self.judge_losses()
        self.judge_arrivals()
        self.judge_order()
        self.judge_processes()
        msgs = list(self.messages.values())
        told = collections.Counter(m.outcome for m in msgs)
        by_stream = collections.defaultdict(collections.Counter)
        for m in msgs:
            by_stream[m.stream][m.outcome] += 1
        if by_stream["qcop-queued"]["spooled"] == 0 and sum(by_stream[s]["spooled"] for s in by_stream) > 20:
            fail_harness("qcop send --queued was never seen to spool while ZMsg senders did: "
                         "its debug line ' spooled' (ezx.spool.send) changed?")
        actions = collections.Counter()
        for inst in self.instances.values():
            kind = "bus" if inst.entity == "bus" else "receiver" if inst.entity.startswith("r") else "sender"
            actions[f"{kind} SIGKILL"] += len(inst.kills) - len(inst.escalated)
            for _, how in inst.quits:
                actions[f"{kind} {'SIGTERM' if how == 'term' else 'quickQuit()'}"] += 1
            actions[f"{kind} SIGSTOP"] += len(inst.stops)
        starts = collections.Counter("bus" if i.entity == "bus" else "receiver" if i.entity.startswith("r")
                                     else "sender" for i in self.instances.values())
        arrived = sum(1 for m in msgs if m.arrivals)
        duration = (self.phases.get("final", self.origin) - self.origin) / NS

        out = []
        out.append(f"soak: {duration:.0f} s of chaos; started {starts['bus']} buses, {starts['receiver']} receivers, "
                   f"{starts['sender']} senders")
        out.append("  done to them: " + ", ".join(f"{k} {v}" for k, v in sorted(actions.items()) if v))
        out.append(f"messages: {len(msgs)} tried; told sent {told['sent']}, spooled {told['spooled']}, "
                   f"dropped {told['dropped']}, untold {told['untold']}; {arrived} arrived")
        for stream in sorted(by_stream):
            c = by_stream[stream]
            out.append(f"  {stream}: " + ", ".join(f"{k} {v}" for k, v in sorted(c.items())))
        for category in ("lost", "duplicated", "reordered", "dropped, and told"):
            allowed = self.allowed[category]
            if allowed:
                out.append(f"{category}, as the contract allows: {sum(allowed.values())}")
                for cause, n in allowed.most_common():
                    out.append(f"  {n:6d}  {cause}")
        sections = [
            ("lost", "lost, which the contract does not allow"),
            ("duplicated", "duplicated, which the contract does not allow"),
            ("reordered", "reordered within one run of a receiver"),
            ("told dropped, arrived", "told dropped, yet arrived"),
            ("deaf", "receivers deaf"),
            ("processes", "processes that ended wrongly"),
            ("sender logs", "sender logs that do not add up"),
        ]
        self.findings["arrived unsent"] = self.phantoms
        sections.insert(4, ("arrived unsent", "arrived, but no sender sent it so"))
        for category, title in sections:
            found = self.findings[category]
            out.append(f"{title}: {len(found)}")
            if category == "lost":
                for cause, n in self.lost.most_common():
                    out.append(f"  {n:6d}  {cause}")
            if category == "reordered":
                for cause, n in self.reorder_causes.most_common():
                    out.append(f"  {n:6d}  {cause}")
            for text in found[:SHOWN]:
                out.append(f"    {text}")
            if len(found) > SHOWN:
                out.append(f"    ... {len(found) - SHOWN} more in findings.txt")
        counts, lines = self.stderr_summary()
        out.append("standard error: " + ", ".join(f"{k} {v} lines" for k, v in sorted(counts.items())))
        for text, n in lines.most_common(5):
            out.append(f"  {n:6d}  {text}")

        with open(os.path.join(self.logs, "findings.txt"), "w", encoding="utf-8") as f:
            for category, title in sections:
                for text in self.findings[category]:
                    f.write(f"{category}: {text}\n")

        faults = [(title, len(self.findings[c])) for c, title in sections if self.findings[c]]
        print("\n".join(out))
        if faults:
            print("soak: FAILED: " + "; ".join(f"{n} {title}" for title, n in faults))
            return 1
        print(f"soak: passed: {len(msgs)} messages, none lost, duplicated or reordered beyond what the contract allows")
        return 0


def reason_of(m):
    why = m.why
    if not why:
        return "no reason given"
    why = re.sub(r"\S*qcop-msg-\S+", "FILE", why)
    why = re.sub(r"EZX/Application/\S+", "CHANNEL", why)
    why = re.sub(r"\d+", "N", why)
    return why[:120]


def main():
    if len(sys.argv) != 2:
        print("usage: soak-count.py LOGS", file=sys.stderr)
        return 2
    return Run(sys.argv[1]).report()


if __name__ == "__main__":
    sys.exit(main())
