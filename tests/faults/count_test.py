"""The counting step, the records and the schedule, on small logs made here."""

import sys

sys.dont_write_bytecode = True  # nothing of a run lands in the source tree

import os
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import count  # noqa: E402
import records  # noqa: E402
import schedule  # noqa: E402

ST = "M1_StampInspection_1"
TO = ST + "/Data_ToPlc"
FROM = ST + "/Data_FromPlc"


class Logs:
    """Peer logs with the times a test gives."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.files = {}

    def add(self, name, t, event, **fields):
        line = "%.3f %s" % (t, event) + "".join(" %s=%s" % kv for kv in fields.items())
        self.files.setdefault(name, []).append(line + "\n")

    def station(self, *args, **kw):
        self.add("station-%s.log" % ST, *args, **kw)

    def plc(self, *args, **kw):
        self.add("plc.log", *args, **kw)

    def fault(self, n, kind, start, end):
        self.add("faults.log", start, "fault", n=n, kind=kind, phase="start")
        self.add("faults.log", end, "fault", n=n, kind=kind, phase="end")

    def run(self, end=1000.0):
        self.add("faults.log", end, "campaign", phase="end")
        for name, lines in self.files.items():
            os.makedirs(os.path.dirname(os.path.join(self.dir.name, name)), exist_ok=True)
            with open(os.path.join(self.dir.name, name), "w") as f:
                f.writelines(lines)
        return count.Run(self.dir.name).run()


def base(logs):
    """A host started at 100 and a station in order in the PLC from 101."""
    logs.add("faults.log", 100, "host", phase="start")
    logs.plc(101, "status", st=ST, code=3)


def to_plc(logs, seq, sent, received=None, held=None):
    logs.station(sent, "send", ch=TO, seq=seq)
    if received is not None:
        c = records.counter_of(seq)
        logs.plc(received, "recv", ch=TO, seq=seq, counter=c,
                 held=c - 1 if held is None else held, ok="ok")


def from_plc(logs, seq, sent, *receptions):
    """receptions: (time, retained) pairs."""
    logs.plc(sent, "send", ch=FROM, seq=seq)
    for t, retained in receptions:
        logs.station(t, "recv", ch=FROM, seq=seq, counter=records.counter_of(seq),
                     retained=retained, ok="ok")


def totals(run):
    out = {}
    for w in run.windows:
        for k, v in w.counts.items():
            out[k] = out.get(k, 0) + v
    return out


class Classes(unittest.TestCase):
    def test_unreceived_record_is_superseded_only_within_a_fault(self):
        logs = Logs()
        base(logs)
        logs.fault(1, "host-kill", 120, 122)
        to_plc(logs, 1, 101, 101.1)
        to_plc(logs, 2, 103)             # the line was up: lost
        to_plc(logs, 3, 105, 105.1)
        to_plc(logs, 4, 119.5)           # its life lay in the fault: superseded
        to_plc(logs, 5, 121.5)
        to_plc(logs, 6, 123, 123.1)
        run = logs.run()
        t = totals(run)
        self.assertEqual((t.get("lost"), t.get("superseded"), t.get("received")), (1, 2, 3))
        self.assertEqual(run.windows[0].counts.get("lost"), 1)  # counted before the fault
        self.assertAlmostEqual(run.windows[1].recovery, 1.1, places=3)

    def test_last_record_of_a_channel_must_arrive(self):
        logs = Logs()
        base(logs)
        to_plc(logs, 1, 101, 101.1)
        to_plc(logs, 2, 103)
        self.assertEqual(totals(logs.run()).get("lost"), 1)

    def test_repeats_at_a_station(self):
        cases = [  # receptions of seq 2 after it arrived live at 105.1, what they are
            ([(106, 1)], {"replay": 1}),
            ([(106, 0)], {"duplicated": 1}),
            ([(106, 1), (107, 0)], {"replay": 1, "duplicated": 1}),
        ]
        for later, expected in cases:
            with self.subTest(later=later):
                logs = Logs()
                base(logs)
                from_plc(logs, 1, 101, (101.5, 0))
                from_plc(logs, 2, 105, (105.1, 0), *later)
                t = totals(logs.run())
                for what in ("replay", "duplicated", "redelivered"):
                    self.assertEqual(t.get(what, 0), expected.get(what, 0), what)

    def test_a_record_sent_twice_after_a_host_start_is_a_duplicate(self):
        # The allowance is for the record delivered before the start, not a new one.
        logs = Logs()
        base(logs)
        from_plc(logs, 1, 101, (101.5, 0))
        logs.add("faults.log", 110, "host", phase="start")
        from_plc(logs, 2, 111.9)
        logs.station(112.5, "recv", ch=FROM, seq=2, counter=2, retained=0, ok="ok")
        logs.station(113.5, "recv", ch=FROM, seq=2, counter=2, retained=0, ok="ok")
        t = totals(logs.run())
        self.assertEqual((t.get("redelivered"), t.get("duplicated")), (None, 1))

    def test_the_redelivery_after_a_host_start_is_not_a_duplicate(self):
        logs = Logs()
        base(logs)
        from_plc(logs, 1, 101, (101.5, 0))
        logs.add("faults.log", 110, "host", phase="start")
        logs.station(112, "recv", ch=FROM, seq=1, counter=1, retained=0, ok="ok")
        logs.station(113, "recv", ch=FROM, seq=1, counter=1, retained=0, ok="ok")
        t = totals(logs.run())
        self.assertEqual((t.get("redelivered"), t.get("duplicated")), (1, 1))

    def test_an_older_retained_record_counts_by_how_soon_the_host_puts_it_right(self):
        # The broker restarted at 107 with an older save; the host connected to it in
        # second 110, the station got the older record at 108.5.
        for put_back, expected in ((111.5, "stale ok"), (113.5, "out of order")):
            with self.subTest(put_back=put_back):
                logs = Logs()
                base(logs)
                logs.fault(1, "broker-kill-persistent", 105, 107)
                logs.add("broker/mosquitto.log", 0, "x")
                logs.files["broker/mosquitto.log"] = [
                    "110: New client connected from 127.0.0.1:5 as varkelon-vm-7 (p2, c1, k10).\n",
                    "108: New client connected from 127.0.0.1:6 as faults-M1-8 (p2, c1, k5).\n"]
                from_plc(logs, 1, 101, (101.5, 0))
                from_plc(logs, 2, 103, (103.5, 0))
                logs.station(108.5, "recv", ch=FROM, seq=1, counter=1, retained=1, ok="ok")
                logs.station(put_back, "recv", ch=FROM, seq=2, counter=2, retained=0, ok="ok")
                t = totals(logs.run())
                self.assertEqual(t.get(expected), 1)
                self.assertEqual(t.get("duplicated"), None)  # putting it back is no repeat

    def test_the_record_put_back_into_an_empty_broker_reaches_a_station_once_more(self):
        # The broker restarted without a save at 107, the host connected to it in second
        # 108 and put back the station's record, which the station (subscribed again
        # first) got live; only once per restart, and only soon after that connection.
        cases = [  # live receptions of seq 2, what they are
            ([108.6], {"put back": 1}),
            ([108.6, 109.5], {"put back": 1, "duplicated": 1}),
            ([115.0], {"duplicated": 1}),
        ]
        for again, expected in cases:
            with self.subTest(again=again):
                logs = Logs()
                base(logs)
                logs.fault(1, "broker-kill", 105, 107)
                logs.files["broker/mosquitto.log"] = [
                    "108: New client connected from 127.0.0.1:5 as varkelon-vm-7 (p2, c1, k10).\n"]
                from_plc(logs, 1, 101, (101.5, 0))
                from_plc(logs, 2, 103, (103.5, 0), *[(t, 0) for t in again])
                t = totals(logs.run())
                for what in ("put back", "duplicated"):
                    self.assertEqual(t.get(what, 0), expected.get(what, 0), what)

    def test_an_older_record_never_put_right_or_handed_over_live(self):
        for retained in (1, 0):
            with self.subTest(retained=retained):
                logs = Logs()
                base(logs)
                from_plc(logs, 1, 101, (101.5, 0))
                from_plc(logs, 2, 103, (103.5, 0))
                logs.station(110, "recv", ch=FROM, seq=1, counter=1, retained=retained,
                             ok="ok")
                self.assertEqual(totals(logs.run()).get("out of order"), 1)

    def test_plc_side(self):
        logs = Logs()
        base(logs)
        to_plc(logs, 1, 101, 101.1)
        to_plc(logs, 2, 103, 103.1)
        logs.plc(104, "recv", ch=TO, seq=2, counter=2, held=2, ok="ok")  # full transfer
        logs.plc(105, "recv", ch=TO, seq=2, counter=2, held=1, ok="ok")  # taken again
        logs.plc(106, "recv", ch=TO, seq=1, counter=1, held=2, ok="ok")  # older
        logs.plc(107, "start", registers="lost")
        logs.plc(108, "recv", ch=TO, seq=2, counter=2, held=0, ok="ok")  # lost its copy
        t = totals(logs.run())
        self.assertEqual((t.get("duplicated"), t.get("out of order"), t.get("redelivered")),
                         (1, 1, 1))

    def test_corrupt_and_unknown_records(self):
        logs = Logs()
        base(logs)
        to_plc(logs, 1, 101, 101.1)
        logs.plc(102, "recv", ch=TO, seq=1, counter=1, held=0, ok="corrupt")
        logs.plc(103, "recv", ch=TO, seq=9, counter=9, held=1, ok="ok")
        logs.plc(104, "recv", ch=TO, seq=0, counter=0, held=1, ok="empty")
        t = totals(logs.run())
        self.assertEqual((t.get("corrupt"), t.get("unknown")), (1, 1))

    def test_recovery_waits_for_status_3_and_both_directions(self):
        logs = Logs()
        base(logs)
        logs.fault(1, "plc-kill-lost", 120, 122)
        logs.plc(122.1, "status", st=ST, code=0)
        to_plc(logs, 1, 123, 123.2)
        from_plc(logs, 1, 124, (126.0, 0))
        logs.plc(127.5, "status", st=ST, code=3)
        run = logs.run()
        self.assertAlmostEqual(run.windows[1].recovery, 5.5, places=3)

    def test_no_recovery_before_the_next_fault(self):
        logs = Logs()
        base(logs)
        logs.fault(1, "plc-freeze", 120, 122)
        logs.fault(2, "host-kill", 140, 141)
        to_plc(logs, 1, 123)
        to_plc(logs, 2, 142, 142.1)
        run = logs.run()
        self.assertIsNone(run.windows[1].recovery)

    def test_sigterm_must_write_status_0_and_end_the_host_cleanly(self):
        for code, exit_code, failed in ((0, 0, {}), (3, 0, {"no status 0": 1}),
                                        (0, None, {"no clean exit": 1})):
            with self.subTest(code=code, exit_code=exit_code):
                logs = Logs()
                base(logs)
                logs.fault(1, "host-term", 120, 123)
                logs.plc(120.2, "status", st=ST, code=code)
                logs.add("faults.log", 120.5, "host", phase="exit", code=exit_code)
                counts = logs.run().windows[1].counts
                for what in ("no status 0", "no clean exit"):
                    self.assertEqual(counts.get(what, 0), failed.get(what, 0), what)

    def test_records_before_the_host_started_are_superseded(self):
        logs = Logs()
        logs.add("faults.log", 95, "campaign", phase="start")
        base(logs)
        to_plc(logs, 1, 97)
        to_plc(logs, 2, 99)
        to_plc(logs, 3, 101, 101.1)
        t = totals(logs.run())
        self.assertEqual((t.get("superseded"), t.get("lost")), (2, None))

    def test_a_torn_last_line_is_skipped(self):
        logs = Logs()
        base(logs)
        to_plc(logs, 1, 101, 101.1)
        logs.files["plc.log"].append("102.000 recv ch=%s seq=1 coun" % TO)
        self.assertEqual(totals(logs.run()).get("received"), 1)


class Records(unittest.TestCase):
    def test_a_record_names_itself(self):
        sender = records.sender_id(3, records.FROM_PLC, "Handshake")
        values = records.make(40000, sender, 10)
        self.assertEqual(records.read(values, sender, 10), ("ok", 40000))
        self.assertEqual(values[0], records.counter_of(40000))
        self.assertEqual(records.counter_of(32767), 32767)
        self.assertEqual(records.counter_of(32768), 1)  # wraps past 0

    def test_what_is_not_the_record_it_claims(self):
        sender = records.sender_id(1, records.TO_PLC, "Data")
        good = records.make(5, sender, 50)
        for name, values, length, expected in (
                ("zeros", [0] * 50, 50, "empty"),
                ("an element changed", good[:20] + [good[20] + 1] + good[21:], 50, "corrupt"),
                ("another sender", records.make(5, sender + 1, 50), 50, "corrupt"),
                ("too short", good[:49], 50, "corrupt"),
                ("not numbers", ["5"] * 50, 50, "corrupt"),
                ("counter of another", [6] + good[1:], 50, "corrupt")):
            with self.subTest(name):
                self.assertEqual(records.read(values, sender, length)[0], expected)


class Schedule(unittest.TestCase):
    def test_a_seed_repeats_the_plan_and_every_kind_comes(self):
        kinds = list(schedule.KINDS)
        a = schedule.plan(42, kinds, 3, 20, (1, 4), (3, 8), 10)
        self.assertEqual(a, schedule.plan(42, kinds, 3, 20, (1, 4), (3, 8), 10))
        self.assertNotEqual(a, schedule.plan(43, kinds, 3, 20, (1, 4), (3, 8), 10))
        self.assertEqual(sorted(f.kind for f in a), sorted(kinds * 3))
        for f in a:
            self.assertTrue(20 <= f.wait <= 30)
            low, high = (3, 8) if f.kind in schedule.FREEZES else (1, 4)
            self.assertTrue(low <= f.duration <= high)
            self.assertEqual(f.station >= 0, f.kind == "station-kill")

    def test_the_broker_runs_as_its_next_kill_needs(self):
        F = schedule.Fault
        plan = [F(1, "broker-kill", 1, 1, -1), F(2, "host-kill", 1, 1, -1),
                F(3, "broker-kill-persistent", 1, 1, -1), F(4, "broker-kill", 1, 1, -1)]
        # The restart after a persistent kill must read its save, whatever comes next.
        self.assertEqual([schedule.persistent_after(plan, i) for i in (-1, 0, 1, 2, 3)],
                         [False, True, True, True, True])
        self.assertFalse(schedule.persistent_after(plan[2:] + plan[:1], 1))


if __name__ == "__main__":
    unittest.main()
