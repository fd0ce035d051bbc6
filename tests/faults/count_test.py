"""The counting step, the records and the schedule, on small logs made here."""

import sys

sys.dont_write_bytecode = True  # nothing of a run lands in the source tree

import os
import socket
import struct
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import count  # noqa: E402
import proxy  # noqa: E402
import records  # noqa: E402
import schedule  # noqa: E402
import station  # noqa: E402
from broker import free_port  # noqa: E402
from proc import wait_until  # noqa: E402

ST = "M1_StampInspection_1"
TO = ST + "/Data_ToPlc"
FROM = ST + "/Data_FromPlc"


class Logs:
    """Peer logs with the times a test gives."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.files = {}

    def __del__(self):
        self.dir.cleanup()

    def add(self, log, t, event, **fields):
        line = "%.3f %s" % (t, event) + "".join(" %s=%s" % kv for kv in fields.items())
        self.files.setdefault(log, []).append(line + "\n")

    def station(self, *args, **kw):
        self.add("station-%s.log" % ST, *args, **kw)

    def plc(self, *args, **kw):
        self.add("plc.log", *args, **kw)

    def fault(self, n, kind, start, end):
        self.add("faults.log", start, "fault", n=n, kind=kind, phase="start")
        self.add("faults.log", end, "fault", n=n, kind=kind, phase="end")

    def broker(self, *lines):
        """mosquitto's log: whole seconds, as it writes them."""
        self.files["broker/mosquitto.log"] = [line + "\n" for line in lines]

    def beats(self, *times, value=None):
        """Writes of the heartbeat register, one count more each (or all `value`)."""
        for i, t in enumerate(times):
            self.plc(t, "reg", name=count.HEARTBEAT, value=value if value is not None else i,
                     by="127.0.0.1:5")

    def health(self, sent, took):
        self.add("health.log", sent, "health", host="h1", sent=sent, took=took)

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
    """receptions: (time, retained) pairs, or (time, retained, take): what the station
    made of it ("no", "newer", "online")."""
    logs.plc(sent, "send", ch=FROM, seq=seq)
    for t, retained, *take in receptions:
        logs.station(t, "recv", ch=FROM, seq=seq, counter=records.counter_of(seq),
                     retained=retained, ok="ok", take=take[0] if take else "no")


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


class Takes(unittest.TestCase):
    """What a station that follows docs/mqtt.md took: a record taken a second time is
    duplicated, one older than one taken is out of order, counted once per reception."""

    def test_what_a_station_took(self):
        R = "broker-kill"  # restarted empty at 107; the host connected in second 108
        cases = [  # name, fault, receptions of seq 2 after its first (105.1, taken), expected
            ("in order", None, [], {}),
            ("a put-back copy taken as new", R, [(108.6, 0, "online")],
             {"put back": 1, "duplicated": 1, "taken twice": 1}),
            ("a put-back copy ignored", R, [(108.6, 0, "no")], {"put back": 1}),
            ("a replay taken as new", None, [(106, 1, "online")],
             {"replay": 1, "duplicated": 1, "taken twice": 1}),
            ("a duplicate taken is one duplicate", None, [(106, 0, "newer")],
             {"duplicated": 1}),
        ]
        for name, fault, later, expected in cases:
            with self.subTest(name):
                logs = Logs()
                base(logs)
                if fault:
                    logs.fault(1, fault, 105.5, 107)
                    logs.broker("108: New client connected from 127.0.0.1:5 as varkelon-h1 "
                                "(p2, c1, k10).")
                from_plc(logs, 1, 101, (101.5, 0, "newer"))
                from_plc(logs, 2, 105, (105.1, 0, "newer"), *later)
                t = totals(logs.run())
                for what in ("put back", "replay", "duplicated", "taken twice", "out of order"):
                    self.assertEqual(t.get(what, 0), expected.get(what, 0), what)

    def test_an_older_record_taken_is_out_of_order_even_when_put_right(self):
        # A persistent broker restarted at 107 with seq 1; the station, told the host is
        # online anew, took it; the host put seq 2 back in time (at 110.5).
        for how in ("online", "stood"):
            with self.subTest(how):
                logs = Logs()
                base(logs)
                logs.fault(1, "broker-kill-persistent", 105.5, 107)
                logs.broker("109: New client connected from 127.0.0.1:5 as varkelon-h1 "
                            "(p2, c1, k10).")
                from_plc(logs, 1, 101, (101.5, 0, "newer"))
                from_plc(logs, 2, 103, (103.5, 0, "newer"))
                logs.station(108, "recv", ch=FROM, seq=1, counter=1, retained=1, ok="ok",
                             take="online" if how == "online" else "no")
                if how == "stood":
                    logs.station(108.2, "take", ch=FROM, seq=1, counter=1, reason="stood")
                logs.station(110.5, "recv", ch=FROM, seq=2, counter=2, retained=0, ok="ok",
                             take="newer")
                t = totals(logs.run())
                # stale ok at reception, but taken: out of order; seq 2 then a second time
                self.assertEqual((t.get("stale ok"), t.get("out of order"), t.get("taken twice")),
                                 (1, 1, 1))


class StationRule(unittest.TestCase):
    """The campaign's station takes records by docs/mqtt.md's rule: a copy of the record it
    has never counts as new, not even right after an online."""

    def test_how_a_station_takes_a_record(self):
        cases = [  # name, counter, last taken, retained, armed by a newer online, take
            ("newer", 8, 7, False, False, "newer"),
            ("newer across the wrap", 2, 65530, True, False, "newer"),
            ("newer right after an online", 8, 7, True, True, "newer"),
            ("the put-back copy right after an online", 7, 7, False, True, "no"),
            ("the retained copy right after an online", 7, 7, True, True, "no"),
            ("the broker's older copy", 6, 7, True, False, "no"),
            ("the broker's older copy right after an online", 6, 7, True, True, "no"),
            ("an older one live, not after an online", 1, 7, False, False, "no"),
            ("a cold start's first record after an online", 1, 7, False, True, "online"),
        ]
        for name, counter, last, retained, armed, expected in cases:
            with self.subTest(name):
                self.assertEqual(station.decide(counter, last, retained, armed), expected)


class Connections(unittest.TestCase):
    def test_a_put_back_is_timed_by_the_connection_that_carries_the_station(self):
        # The broker restored seq 1 at 107. The host's first connection came back in
        # second 107, the one carrying the station in 110; seq 2 was put back at 112.5,
        # within 2 s of the station's own connection, not of the first.
        for subscribed, expected in ((True, "stale ok"), (False, "out of order")):
            with self.subTest(subscribed=subscribed):
                logs = Logs()
                base(logs)
                logs.fault(1, "broker-kill-persistent", 105, 107)
                lines = ["107: New client connected from 127.0.0.1:5 as varkelon-h1 (p2, c1, k10).",
                         "110: New client connected from 127.0.0.1:6 as varkelon-h1-2 (p2, c1, k10)."]
                if subscribed:
                    lines += ["100: varkelon-h1-2 1 varkelon/%s/+" % ST,
                              "110: varkelon-h1-2 1 varkelon/%s/+" % ST,
                              "107: varkelon-h1 1 varkelon/M1_StampInspection_2/+"]
                logs.broker(*lines)
                from_plc(logs, 1, 101, (101.5, 0))
                from_plc(logs, 2, 103, (103.5, 0))
                logs.station(108.5, "recv", ch=FROM, seq=1, counter=1, retained=1, ok="ok")
                logs.station(112.5, "recv", ch=FROM, seq=2, counter=2, retained=0, ok="ok")
                self.assertEqual(totals(logs.run()).get(expected), 1)


class Waits(unittest.TestCase):
    """The heartbeat's longest gap and the longest /health wait, while the host lived."""

    def test_the_heartbeat_gap_counts_only_while_the_host_lives_and_reaches_the_plc(self):
        steady = [101 + i for i in range(60)]  # a beat a second from 101 to 160
        cases = [  # name, fault (kind, start, end), beats, longest gap, its window
            ("steady", None, steady, 1.0, 0),
            ("stalled by the broker", ("broker-freeze", 120, 128),
             [t for t in steady if not 121 < t < 125] + [124.4], 3.4, 1),
            ("a killed host writes nothing", ("host-kill", 120, 123),
             [t for t in steady if not 120 < t < 124] + [123.8], 1.0, 0),
            ("a restarted host late to beat", ("host-kill", 120, 123),
             [t for t in steady if not 120 < t < 126], 3.0, 1),
            ("a PLC away, back in time", ("plc-kill-kept", 120, 124),
             [t for t in steady if not 119 < t < 126] + [125.9], 1.0, 0),
            ("a PLC away, then a late beat", ("plc-cable", 120, 124),
             [t for t in steady if not 119 < t < 128], 3.0, 1),
            ("the PLC held up by the machine", ("stall", 121.2, 121.8),
             [t for t in steady if not 121 < t < 124] + [123.5], 1.0, 0),
            ("a value written again is no beat", None,
             [t for t in steady if not 120 < t < 124] + [(121, "again"), (122, "again")], 4.0,
             0),
        ]
        for name, fault, beats, gap, window in cases:
            with self.subTest(name):
                logs = Logs()
                base(logs)
                if fault and fault[0] == "stall":
                    logs.plc(fault[1], "stall", **{"from": fault[1],
                                                   "for": fault[2] - fault[1]})
                elif fault:
                    logs.fault(1, *fault)
                value = 0
                for t in sorted(beats, key=lambda b: b[0] if isinstance(b, tuple) else b):
                    if not isinstance(t, tuple):
                        value += 1
                    t = t[0] if isinstance(t, tuple) else t
                    logs.plc(t, "reg", name=count.HEARTBEAT, value=value, by="127.0.0.1:5")
                run = logs.run(end=160.0)
                self.assertAlmostEqual(run.longest_gap, gap, places=3)
                self.assertAlmostEqual(run.windows[window].beat, gap, places=3)

    def test_only_stalls_of_the_plc_outside_its_faults_are_the_machines(self):
        logs = Logs()
        base(logs)
        logs.fault(1, "plc-freeze", 120, 126)
        for start, length in ((119.99, 6.0), (140.0, 0.6)):  # the freeze, then the machine
            logs.plc(start + length, "stall", **{"from": start, "for": length})
        logs.beats(*range(101, 160))
        self.assertEqual(logs.run(end=160.0).peer_stalls(), [(140.0, 140.6)])

    def test_health_waits_count_only_while_the_host_lives(self):
        logs = Logs()
        base(logs)
        logs.fault(1, "broker-freeze", 110, 118)
        logs.fault(2, "host-term", 130, 133)
        logs.health(112.0, 5.2)   # the host lived: counted
        logs.health(129.5, 2.0)   # cut short by the host's end: not counted
        logs.health(131.0, 0.01)  # refused while it was away
        logs.health(140.0, 0.2)
        logs.beats(*range(101, 150))
        run = logs.run(end=150.0)
        self.assertAlmostEqual(run.longest_health, 5.2, places=3)
        self.assertEqual([round(w.health, 1) for w in run.windows], [0.0, 5.2, 0.2])
        self.assertAlmostEqual(run.windows[1].health_fault, 5.2, places=3)


class Writers(unittest.TestCase):
    def test_each_plc_write_is_traced_to_the_host_behind_its_connection(self):
        logs = Logs()
        base(logs)
        for conn, host, via in ((1, "h1", 41000), (2, "h2", 42000), (3, "h1", 43000)):
            logs.add("proxy.log", 100, "open", conn=conn, route=host + "-plc", host=host,
                     **{"from": "127.0.0.1:%d" % (via - 1)})
            logs.add("proxy.log", 100, "upstream", conn=conn, via="127.0.0.1:%d" % via)
        for t, via in ((101, 41000), (102, 42000), (103, 43000), (104, 49000)):
            logs.plc(t, "reg", name=count.HEARTBEAT, value=t, by="127.0.0.1:%d" % via)
        run = logs.run()
        self.assertEqual(run.writes_by_host(), {"h1": 2, "h2": 1, None: 1})
        self.assertEqual(run.writes_by_host(101.5, 103.5), {"h1": 1, "h2": 1})


class Pair(unittest.TestCase):
    """Two hosts, h1 writing the PLC through port 41000 and h2 through 42000."""

    def logs(self):
        logs = Logs()
        logs.add("faults.log", 99, "campaign", phase="start", pair="faults")
        base(logs)
        for conn, host, via in ((1, "h1", 41000), (2, "h2", 42000)):
            logs.add("proxy.log", 100, "open", conn=conn, route=host + "-plc", host=host,
                     **{"from": "127.0.0.1:%d" % (via - 1)})
            logs.add("proxy.log", 100, "upstream", conn=conn, via="127.0.0.1:%d" % via)
        return logs

    @staticmethod
    def write(logs, t, host, event="reg", name=count.HEARTBEAT, **more):
        by = "127.0.0.1:%d" % (41000 if host == "h1" else 42000)
        if event == "reg":
            logs.plc(t, "reg", name=name, value=more.pop("value", int(t * 10)), by=by)
        else:
            logs.plc(t, event, by=by, **more)

    def test_a_write_counts_as_without_the_lease_while_another_host_s_claim_stands(self):
        cases = [  # (t, host, what) after h1 claimed at 100.5; writes without the lease
            ([], 0),
            ([(121, "h2", "owner"), (121.5, "h2", "beat")], 0),  # a switch-over
            ([(121, "h2", "owner"), (121.3, "h1", "beat")], 1),  # h1 wrote on after it
            ([(121, "h2", "owner"), (121.3, "h1", "status")], 1),
            ([(121, "h2", "owner"), (122, "h1", "owner"), (122.5, "h1", "beat")], 0),
        ]
        for later, expected in cases:
            with self.subTest(later=later):
                logs = self.logs()
                self.write(logs, 100.2, "h1")  # before any claim
                self.write(logs, 100.5, "h1", name=count.OWNER, value=1)
                for t in (101, 102, 110, 120):
                    self.write(logs, t, "h1")
                for t, host, what in later:
                    if what == "owner":
                        self.write(logs, t, host, name=count.OWNER, value=int(t))
                    elif what == "beat":
                        self.write(logs, t, host)
                    else:
                        self.write(logs, t, host, event="status", st=ST, code=3)
                t = totals(logs.run())
                self.assertEqual(t.get(count.UNLEASED, 0), expected + 1)  # + the one at 100.2

    def test_a_switch_over_ends_at_the_new_beat_and_every_station_s_next_record(self):
        logs = self.logs()
        logs.fault(1, "pair-active-kill", 120, 123)
        logs.fault(2, "pair-standby-kill", 150, 152)
        logs.fault(3, "pair-active-kill", 180, 183)  # nobody took the line
        self.write(logs, 100.5, "h1", name=count.OWNER, value=1)
        for t in range(101, 120):
            self.write(logs, t, "h1", value=t)
        to_plc(logs, 1, 119, 119.2)
        to_plc(logs, 2, 121)  # sent while nobody wrote: the new host writes it
        self.write(logs, 121.8, "h2", name=count.OWNER, value=2)
        self.write(logs, 122.0, "h2", value=500)
        self.write(logs, 122.4, "h2", value=501)
        logs.plc(122.6, "recv", ch=TO, seq=2, counter=2, held=1, ok="ok", by="127.0.0.1:42000")
        for t in range(123, 180):
            self.write(logs, t, "h2", value=t)
        run = logs.run()
        kinds = [(w.kind, w.switched_at) for w in run.windows]
        self.assertEqual(kinds[1], ("pair-active-kill", 122.6))
        self.assertEqual(kinds[2], ("pair-standby-kill", None))
        self.assertEqual(run.windows[3].counts.get("no switch-over"), 1)
        self.assertEqual([(k, round(t, 3)) for k, t in run.switch_overs()],
                         [("pair-active-kill", 2.6)])
        self.assertEqual(totals(run).get(count.UNLEASED, 0), 0)
        # the heartbeat stood still from the kill until the switch-over: not a gap of
        # the line, whose host was away; the standby's kill is no absence
        self.assertLessEqual(max(g for g, at in run.gaps if at < 150), 1.0)

    def test_a_host_start_allows_no_redelivery_with_a_pair(self):
        for pair, expected in ((False, {"redelivered": 1}), (True, {"duplicated": 1})):
            with self.subTest(pair=pair):
                logs = self.logs() if pair else Logs()
                if not pair:
                    base(logs)
                from_plc(logs, 1, 101, (101.5, 0, "newer"))
                logs.add("faults.log", 110, "host", phase="start", id="h2")
                from_plc(logs, 1, 101, (111, 0, "online"))
                t = totals(logs.run())
                self.assertEqual({k: t[k] for k in expected}, expected)


def connect_packet(client_id, level=4):
    """An MQTT CONNECT with a clean session and keep-alive 10 (3.1.1, or 5 without
    properties)."""
    cid = client_id.encode()
    body = b"\x00\x04MQTT" + bytes([level, 0x02, 0, 10])
    if level == 5:
        body += b"\x00"
    body += len(cid).to_bytes(2, "big") + cid
    return bytes([0x10, len(body)]) + body


class Echo:
    """A target that sends back what it gets and closes when its peer closes."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.got = []  # everything it received, in order
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.echo, args=(c,), daemon=True).start()

    def echo(self, c):
        with c:
            while True:
                try:
                    data = c.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                self.got.append(data)
                c.sendall(data)


class Cable(unittest.TestCase):
    """The campaign's proxy: a cut stops every byte of the connections it matches,
    both ways, closes nothing, and lets all of it through, in order, when restored."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.echo = Echo()
        self.addCleanup(self.echo.server.close)
        self.proxy = proxy.ProxyPeer(self.dir.name, free_port())
        self.ports = {name: self.proxy.route(name, host, free_port(), self.echo.port, mqtt)
                      for name, host, mqtt in (("h1-broker", "h1", True), ("h1-plc", "h1", False),
                                               ("h2-plc", "h2", False))}
        self.proxy.start()
        self.addCleanup(self.proxy.child.stop, 5)

    def connect(self, route, client=None):
        s = socket.create_connection(("127.0.0.1", self.ports[route]), timeout=0.3)
        self.addCleanup(s.close)
        if client is not None:
            s.sendall(connect_packet(client))
            self.assertEqual(self.recv(s, len(connect_packet(client))), connect_packet(client))
        return s

    @staticmethod
    def recv(s, n):
        data = b""
        try:
            while len(data) < n:
                more = s.recv(n - len(data))
                if not more:
                    break
                data += more
        except socket.timeout:
            pass
        return data

    def test_a_cut_holds_what_it_matches_and_nothing_else(self):
        cases = [  # the cut, the connections it must hold (others must pass)
            ({"host": "h1"}, {"broker-1", "broker-2", "plc"}),
            ({"route": "h1-plc"}, {"plc"}),
            ({"route": "h1-broker", "client": "varkelon-h1-2"}, {"broker-2"}),
        ]
        for n, (cut, held) in enumerate(cases):
            with self.subTest(cut=cut):
                conns = {"broker-1": self.connect("h1-broker", "varkelon-h1"),
                         "broker-2": self.connect("h1-broker", "varkelon-h1-2"),
                         "plc": self.connect("h1-plc"), "other": self.connect("h2-plc")}
                self.assertEqual(self.proxy.cut("c%d" % n, **cut), "ok held=%d" % len(held))
                late = self.connect("h1-plc")  # opened under the cut: held by a host's
                for name, s in list(conns.items()) + [("late", late)]:
                    s.sendall(b"before restore " + name.encode())
                for name, s in list(conns.items()) + [("late", late)]:
                    stopped = name in held or (name == "late" and "plc" in held)
                    got = self.recv(s, 15 + len(name))
                    self.assertEqual(got, b"" if stopped else b"before restore " + name.encode(),
                                     name)
                self.proxy.restore("c%d" % n)
                for name, s in list(conns.items()) + [("late", late)]:
                    stopped = name in held or (name == "late" and "plc" in held)
                    if stopped:
                        self.assertEqual(self.recv(s, 15 + len(name)),
                                         b"before restore " + name.encode(), name)
                    s.sendall(b"after")
                    self.assertEqual(self.recv(s, 5), b"after", name)
                    s.close()
                self.assertTrue(wait_until(lambda: self.proxy.ask("status").startswith(
                    "ok conns=0 "), 5))

    def test_a_connection_opened_under_the_cut_with_its_client_id_is_held(self):
        self.proxy.cut("c", route="h1-broker", client="varkelon-h1")
        s = socket.create_connection(("127.0.0.1", self.ports["h1-broker"]), timeout=0.3)
        self.addCleanup(s.close)
        s.sendall(connect_packet("varkelon-h1"))
        self.assertEqual(self.recv(s, 4), b"")  # the target never even saw it
        other = self.connect("h1-broker", "varkelon-h1-3")
        other.sendall(b"x")
        self.assertEqual(self.recv(other, 1), b"x")
        self.proxy.restore("c")
        self.assertEqual(self.recv(s, len(connect_packet("varkelon-h1"))),
                         connect_packet("varkelon-h1"))

    def test_an_end_closed_under_the_cut_is_seen_only_after_the_restore(self):
        s = self.connect("h1-plc")
        self.proxy.cut("c", route="h1-plc")
        s.sendall(b"last words")
        s.shutdown(socket.SHUT_WR)
        time.sleep(0.2)
        self.assertEqual(self.recv(s, 10), b"")  # nothing back, and no end either
        self.proxy.restore("c")
        self.assertEqual(self.recv(s, 10), b"last words")
        s.settimeout(2)
        self.assertEqual(s.recv(1), b"")  # then the target closes after them

    def test_what_an_end_reset_under_the_cut_sent_never_arrives(self):
        s = self.connect("h1-plc")
        s.sendall(b"first")
        self.assertEqual(self.recv(s, 5), b"first")
        self.proxy.cut("c", route="h1-plc")
        s.sendall(b"held request")
        time.sleep(0.2)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # a reset, as a host gives up a request after its time-out
        self.proxy.restore("c")
        self.assertTrue(wait_until(lambda: self.proxy.ask("status").startswith(
            "ok conns=0 "), 5))
        self.assertEqual(b"".join(self.echo.got), b"first")
        other = self.connect("h1-plc")  # the route itself goes on
        other.sendall(b"next")
        self.assertEqual(self.recv(other, 4), b"next")

    def test_the_client_id_of_a_first_packet(self):
        for name, data, expected in (
                ("3.1.1", connect_packet("varkelon-h1-2"), "varkelon-h1-2"),
                ("5", connect_packet("varkelon-h1", level=5), "varkelon-h1"),
                ("incomplete", connect_packet("varkelon-h1")[:9], None),
                ("nothing yet", b"", None),
                ("no CONNECT", b"\x30\x02ab", ""),
                ("a length that runs on", b"\x10\xff\xff\xff\xff\x01", "")):
            with self.subTest(name):
                self.assertEqual(proxy.mqtt_client_id(data), expected)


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
        args = (kinds, 3, 20, (1, 4), (3, 8), 10, (9, 12), 4)
        a = schedule.plan(42, *args)
        self.assertEqual(a, schedule.plan(42, *args))
        self.assertNotEqual(a, schedule.plan(43, *args))
        self.assertEqual(sorted(f.kind for f in a), sorted(kinds * 3))
        for f in a:
            self.assertTrue(20 <= f.wait <= 30)
            low, high = (3, 8) if f.kind in schedule.FREEZES else \
                (9, 12) if f.kind in schedule.CABLES else (1, 4)
            self.assertTrue(low <= f.duration <= high)
            self.assertEqual(f.station >= 0, f.kind == "station-kill")
            self.assertEqual(1 <= f.connection <= 4, f.kind == "cable")
            self.assertEqual(f.connection == 0, f.kind != "cable")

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
