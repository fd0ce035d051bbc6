#!/usr/bin/python3
"""varkelon-host through every kind of fault, between peers written for the test.

A private mosquitto, a PLC (plc.py, on pymodbus; with --plc opcua plc_opcua.js, on
node-opcua) and one process per station (station.py, on paho-mqtt), each on a free port
of 127.0.0.1 with a generated configuration, and varkelon-host --server mqtt --plc
modbus (or opcua) --http between them, its broker and PLC connections through the
campaign's own TCP proxy (proxy.py: the cable). Every station and the PLC send a new
record per channel every --period seconds. Faults of every kind come at random moments
(seeded: the seed is printed, --seed repeats it), at least --gap seconds apart:

%(kinds)s

With --pair a hot-standby pair of hosts, h1 and h2 (one [Pair] PairId in each one's
settings), carries the line, and the faults are the pair's kinds (the active host is
the one whose /health says so when the fault comes):

%(pair_kinds)s

While the broker is frozen the host's /health must answer within --health-limit
seconds; a SIGTERM must leave status 0 in the PLC for every station. At the end the
senders stop, the records in flight drain, every process is stopped by its pid, and the
counting step (count.py) classes every record from the peers' logs alone:
%(classes)s
The campaign fails on any record lost, duplicated, out of order, corrupt or unknown,
on a recovery longer than --recovery-limit seconds (or none before the next fault),
on a /health that kept a request waiting too long while the broker was frozen, on a
SIGTERM that did not write status 0, and (--wait-goals on, the default) on waits over
their goals while the host lived: the heartbeat register standing still longer than
--heartbeat-goal, a /health request waiting longer than --health-goal. It prints a
table per fault kind and ends with the lines

  waits: heartbeat longest gap G s while the host lived, health longest wait W s
  faults: F injected, S sent, R received, L lost, D duplicated, U superseded, O out of order, recovery p50 P s max M s

and, with --pair,

  pair: F switch-overs, W writes by a host without the lease, L lost, D duplicated, switch-over p50 P s max M s

(a write without the lease: one the PLC took from a host while the owner register held
another host's claim; a switch-over: from the fault until the new holder's heartbeat
and every station's next record reached the PLC). With a pair the run fails also on a
write without the lease, and on a killed active host, a pulled cable or both hosts
restarted with no switch-over before the next fault.

The logs stay in --run-dir; --count-only DIR counts a finished run again.
"""

import sys

sys.dont_write_bytecode = True  # nothing of a run lands in the source tree

import argparse
import os
import shutil
import signal
import subprocess
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import count  # noqa: E402
import records  # noqa: E402
import schedule  # noqa: E402
from broker import Broker, accepts, free_port  # noqa: E402
from host import HEARTBEAT, WRITE_TIMEOUT, HealthWatch, Host, write_tag_map  # noqa: E402
from plc import OpcUaPlcPeer, PlcPeer  # noqa: E402
from proc import PYTHON, wait_until  # noqa: E402
from proxy import ProxyPeer  # noqa: E402
from station import StationPeer  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PREFIX = "varkelon"
PAIR_ID = "faults"
# A pair's settings: the standby takes over after TakeOverAfterMs of still heartbeat
# and lease without a will; written out, so the run says what it ran with.
PAIR_SETTINGS = {"Pair": {"PairId": PAIR_ID, "TakeOverAfterMs": 3000}}


def help_text():
    def kinds(table):
        return "\n".join("  %-24s %s" % item for item in table.items())
    doc = count.__doc__
    classes = doc[doc.index("Every record is sent once"):doc.index("Recovery of a fault")]
    return __doc__ % {"kinds": kinds(schedule.KINDS), "pair_kinds": kinds(schedule.PAIR_KINDS),
                      "classes": "\n" + classes}


def seconds_range(text):
    low, sep, high = text.partition(":")
    try:
        low, high = float(low), float(high if sep else low)
    except ValueError:
        raise argparse.ArgumentTypeError("takes MIN:MAX in seconds, not %r" % text)
    if not 0 < low <= high:
        raise argparse.ArgumentTypeError("takes 0 < MIN <= MAX, not %r" % text)
    return low, high


def options(argv):
    p = argparse.ArgumentParser(prog="campaign.py", description=help_text(),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"),
                   help="the folder of varkelon-host (default build/bin)")
    p.add_argument("--run-dir", default=os.path.join(ROOT, "build", "faults-run"),
                   help="the folder for the run's configurations and logs (emptied first)")
    p.add_argument("--faults-per-kind", type=int, default=10, metavar="N",
                   help="faults of each kind (default 10)")
    p.add_argument("--kinds", default=None,
                   help="the kinds, separated by commas (default all, of a pair with --pair)")
    p.add_argument("--gap", type=float, default=20.0, metavar="S",
                   help="least seconds from a fault's end to the next fault (default 20)")
    p.add_argument("--stations", type=int, default=100, metavar="N",
                   help="stations (default 100)")
    p.add_argument("--connections", type=int, default=4, metavar="C",
                   help="the host's broker connections, [Mqtt] Connections (default 4; "
                        "0: the host's own default, one per 100 stations)")
    p.add_argument("--seed", type=int, default=None, help="the schedule's seed (default: new)")
    p.add_argument("--period", type=float, default=2.0, metavar="S",
                   help="seconds between a sender's records (default 2)")
    p.add_argument("--down", type=seconds_range, default=(1.0, 4.0), metavar="MIN:MAX",
                   help="seconds a killed peer stays down (default 1:4)")
    p.add_argument("--freeze", type=seconds_range, default=(5.0, 12.0), metavar="MIN:MAX",
                   help="seconds a stopped peer stays frozen (default 5:12)")
    p.add_argument("--cable", type=seconds_range, default=(5.0, 30.0), metavar="MIN:MAX",
                   help="seconds a cut connection stays cut (default 5:30)")
    p.add_argument("--drain", type=float, default=15.0, metavar="S",
                   help="seconds for the last records to arrive (default 15)")
    p.add_argument("--recovery-limit", type=float, default=15.0, metavar="S",
                   help="longest recovery allowed (default 15)")
    p.add_argument("--health-limit", type=float, default=4.0, metavar="S",
                   help="longest wait for /health while the broker is frozen (default 4: "
                        "one write time-out of 3 s and a second)")
    p.add_argument("--put-back", type=float, default=count.PUT_BACK, metavar="S",
                   help="how soon after its reconnection the host must put back its record "
                        "where a restarted broker restored an older one (default 2)")
    p.add_argument("--heartbeat-goal", type=float, default=1.5, metavar="S",
                   help="the longest the heartbeat may stand still while the host lives "
                        "(default 1.5)")
    p.add_argument("--health-goal", type=float, default=float(WRITE_TIMEOUT), metavar="S",
                   help="the longest a /health request may wait while the host lives "
                        "(default %d: one write time-out, TimerTimeOut)" % WRITE_TIMEOUT)
    p.add_argument("--wait-goals", choices=("on", "off"), default="on",
                   help="whether waits over their goals fail the run (default on; off: "
                        "they are reported only)")
    p.add_argument("--short", action="store_true",
                   help="the short form: one fault of each kind, 20 stations on 4 "
                        "connections, gap 15 s, freezes and cuts of 5 to 8 s, drain 10 s")
    p.add_argument("--plc", choices=("modbus", "opcua"), default="modbus",
                   help="the PLC's protocol (default modbus)")
    p.add_argument("--pair", action="store_true",
                   help="a hot-standby pair of hosts carries the line; the pair's kinds")
    p.add_argument("--count-only", metavar="DIR", help="count the logs of a finished run")
    o = p.parse_args(argv)
    if o.short:  # about 280 s, at most about 330 s, whatever the draw
        o.faults_per_kind, o.stations, o.connections = 1, 20, 4
        o.gap, o.drain, o.freeze, o.cable = 15.0, 10.0, (5.0, 8.0), (5.0, 8.0)
    table = schedule.PAIR_KINDS if o.pair else schedule.KINDS
    o.kinds = [k for k in (o.kinds if o.kinds is not None else ",".join(table)).split(",") if k]
    unknown = [k for k in o.kinds if k not in table]
    if unknown:
        p.error("unknown fault kind %s%s (%s)" % (", ".join(unknown),
                                                  " of a pair" if o.pair else "",
                                                  ", ".join(table)))
    if o.pair and o.plc != "modbus":
        p.error("--pair takes the PLC on Modbus (its log names the connection of each write)")
    if o.faults_per_kind < 0 or not 1 <= o.stations <= 200 or o.gap <= 0 or o.period <= 0:
        p.error("--faults-per-kind takes 0 or more, --stations 1 to 200, --gap and --period "
                "more than 0")
    if not 0 <= o.connections <= o.stations:
        p.error("--connections takes 0 to the number of stations")
    if o.seed is None:
        o.seed = int.from_bytes(os.urandom(4), "big")
    return o


def broker_connections(o):
    """How many broker connections the host opens for the run's stations."""
    return o.connections or -(-o.stations // 100)


class Line:
    """The peers of one campaign and what each fault does to them.

    Each host reaches the broker and the PLC through routes of the proxy of its own
    (ID-broker, ID-plc), so that its cable can be pulled alone; the stations reach the
    broker directly. Today's kinds run one host, "h1"; add_host makes another with
    settings of its own."""

    def __init__(self, o, faults):
        self.o, self.faults = o, faults
        self.log = records.Log(os.path.join(o.run_dir, "faults.log"))
        self.broker = Broker(o.run_dir, free_port())
        self.proxy = ProxyPeer(o.run_dir, free_port())
        plc_port = free_port()
        names = ["M1:%d" % (i + 1) for i in range(o.stations)]
        self.names = names
        self.tag_map = write_tag_map(o.bin, o.run_dir, names, o.plc, o.pair)
        peer = OpcUaPlcPeer if o.plc == "opcua" else PlcPeer
        self.plc = peer(o.run_dir, plc_port, self.tag_map, o.period)
        self.health_log = records.Log(os.path.join(o.run_dir, "health.log"))
        self.hosts, self.watches = [], []
        pair = PAIR_SETTINGS if o.pair else None
        self.host = self.add_host("h1", pair)
        if o.pair:
            self.add_host("h2", pair)
        self.stations = [StationPeer(o.run_dir, self.broker.port, PREFIX,
                                     "M1_StampInspection_%d" % (i + 1), i + 1, o.period,
                                     self.host.id, PAIR_ID if o.pair else None)
                         for i in range(o.stations)]

    def add_host(self, host_id, extra=None):
        """A host of its own id and settings (`extra`: {section: {key: value}}) for the
        run's stations, behind routes of its own; started by start_host."""
        broker = self.proxy.route(host_id + "-broker", host_id, free_port(), self.broker.port,
                                  True)
        plc = self.proxy.route(host_id + "-plc", host_id, free_port(), self.plc.port, False)
        host = Host(self.o.bin, self.o.run_dir, host_id, self.names, broker, plc, free_port(),
                    self.o.connections, extra, self.o.plc)
        self.hosts.append(host)
        self.watches.append(HealthWatch(host, self.health_log))
        return host

    def start(self):
        self.log.line("campaign", phase="start", seed=self.o.seed, stations=self.o.stations,
                      connections=self.o.connections, pair=PAIR_ID if self.o.pair else "-")
        self.broker.start(schedule.persistent_after(self.faults, -1))
        self.proxy.start()
        self.start_plc("lost")
        for station in self.stations:
            station.start()
        self.start_host(self.host)
        if self.o.pair:  # the first one up takes the line; the other stands by
            if not wait_until(lambda: self.host.role() == "active", 30, 0.2):
                raise RuntimeError("h1 of the pair did not take the line (see %s)"
                                   % self.host.child.output)
            self.start_host(self.hosts[1])
        for watch in self.watches:
            watch.thread.start()

    def start_plc(self, registers):
        self.plc.start(registers)
        if not wait_until(lambda: accepts(self.plc.port) or not self.plc.child.running(), 60) \
                or not self.plc.child.running():
            raise RuntimeError("the PLC did not start (see %s)" % self.plc.output)

    def start_host(self, host):
        host.start()
        self.log.line("host", phase="start", id=host.id, pid=host.child.pid)

    def start_hosts_at_once(self, hosts):
        for host in hosts:
            host.child.start()
        for host in hosts:
            self.log.line("host", phase="start", id=host.id, pid=host.child.pid)
        for host in hosts:
            host.wait_started()

    def active_and_standby(self):
        """The hosts of the pair as their /health says: (active, standby); waits up to
        20 s for one to be active and the other standing by (a host restarted by the
        fault before may still be starting), then takes h1 as the active one."""
        roles = {}

        def settled():
            roles.update({h.id: h.role() for h in self.hosts})
            return sorted(roles.values()) == ["active", "standby"]
        if wait_until(settled, 20, 0.2):
            active = next(h for h in self.hosts if roles[h.id] == "active")
        else:
            active = self.hosts[0]
        return active, next(h for h in self.hosts if h is not active), roles

    def inject_pair(self, index, fault, cut):
        """A fault of a pair's kind: begins it, waits its duration, ends it."""
        kind = fault.kind
        active, standby, roles = self.active_and_standby()
        self.log.line("fault", n=fault.number, kind=kind, phase="start", active=active.id,
                      roles=",".join("%s:%s" % kv for kv in sorted(roles.items())))
        hit = standby if kind == "pair-standby-kill" else active
        if kind in ("pair-active-kill", "pair-standby-kill"):
            hit.child.kill()
        elif kind == "pair-active-freeze":
            hit.child.signal(signal.SIGSTOP)
        elif kind == "pair-active-cable":
            self.proxy.cut(cut, host=hit.id)
        elif kind == "pair-both-restart":
            for host in self.hosts:
                host.child.kill()
        elif kind == "pair-broker-kill":
            self.broker.child.kill()
        time.sleep(fault.duration)
        if kind in ("pair-active-kill", "pair-standby-kill"):
            self.start_host(hit)
        elif kind == "pair-active-freeze":
            hit.child.signal(signal.SIGCONT)
        elif kind == "pair-active-cable":
            self.proxy.restore(cut)
        elif kind == "pair-both-restart":
            self.start_hosts_at_once(self.hosts)
        elif kind == "pair-broker-kill":
            self.broker.start(schedule.persistent_after(self.faults, index))

    def inject(self, index, fault):
        """Begins the fault, waits its duration, ends it; logs both moments."""
        kind = fault.kind
        station = self.stations[fault.station] if fault.station >= 0 else None
        more = {"station": station.station} if station else {}
        cut = "fault-%d" % fault.number
        if kind in schedule.PAIR_KINDS:
            self.inject_pair(index, fault, cut)
            self.log.line("fault", n=fault.number, kind=kind, phase="end")
            if not self.proxy.child.running():
                raise RuntimeError("the proxy ended (see %s)" % self.proxy.output)
            return
        if kind == "cable":
            more = {"connection": fault.connection,
                    "client": self.host.connection_client_id(fault.connection)}
        self.log.line("fault", n=fault.number, kind=kind, phase="start", **more)
        if kind.startswith("broker-kill"):
            self.broker.child.kill()
        elif kind == "broker-freeze":
            self.broker.child.signal(signal.SIGSTOP)
        elif kind.startswith("plc-kill"):
            self.plc.child.kill()
        elif kind == "plc-freeze":
            self.plc.child.signal(signal.SIGSTOP)
        elif kind == "station-kill":
            station.child.kill()
        elif kind == "host-kill":
            self.host.child.kill()
        elif kind == "host-term":
            code = self.host.child.stop(15)
            self.log.line("host", phase="exit", id=self.host.id, code=code)
        elif kind == "cable":
            self.proxy.cut(cut, route=self.host.id + "-broker", client=more["client"])
        elif kind == "plc-cable":
            self.proxy.cut(cut, route=self.host.id + "-plc")
        time.sleep(fault.duration)
        if kind.startswith("broker-kill"):
            self.broker.start(schedule.persistent_after(self.faults, index),
                              restore=kind == "broker-kill-persistent")
        elif kind == "broker-freeze":
            self.broker.child.signal(signal.SIGCONT)
        elif kind == "plc-kill-kept":
            self.start_plc("kept")
        elif kind == "plc-kill-lost":
            self.start_plc("lost")
        elif kind == "plc-freeze":
            self.plc.child.signal(signal.SIGCONT)
        elif kind == "station-kill":
            station.start()
        elif kind in ("host-kill", "host-term"):
            self.start_host(self.host)
        elif kind in schedule.CABLES:
            self.proxy.restore(cut)
        self.log.line("fault", n=fault.number, kind=kind, phase="end")
        if not self.proxy.child.running():
            raise RuntimeError("the proxy ended (see %s)" % self.proxy.output)

    def drain_and_stop(self):
        for peer in [s.child for s in self.stations] + [self.plc.child]:
            peer.signal(signal.SIGUSR1)
        time.sleep(self.o.drain)
        self.log.line("campaign", phase="end")
        for watch in self.watches:
            watch.stop.set()
        for host in self.hosts:
            host.child.stop(15)
        for station in self.stations:
            station.child.stop(5)
        self.plc.child.stop(5)
        self.proxy.child.stop(5)
        self.broker.child.stop(5)
        for watch in self.watches:
            watch.thread.join(timeout=HealthWatch.TIMEOUT + 1)

    def kill_all(self):
        for child in [h.child for h in self.hosts] + [s.child for s in self.stations] + \
                [self.plc.child, self.proxy.child, self.broker.child]:
            if child is not None:
                child.kill()


def run(o):
    faults = schedule.plan(o.seed, o.kinds, o.faults_per_kind, o.gap, o.down, o.freeze,
                           o.stations, o.cable, broker_connections(o))
    expected = sum(f.wait + f.duration for f in faults) + o.gap + o.drain
    print("faults: seed %d (--seed %d repeats this schedule); %d faults, %d stations on %d "
          "broker connections%s, the PLC on %s, about %d s; logs in %s"
          % (o.seed, o.seed, len(faults), o.stations, broker_connections(o),
             " of each host of a pair" if o.pair else "",
             "OPC UA" if o.plc == "opcua" else "Modbus TCP", expected, o.run_dir), flush=True)
    if os.path.isdir(o.run_dir):
        shutil.rmtree(o.run_dir)
    os.makedirs(o.run_dir)
    line = Line(o, faults)
    began = time.monotonic()
    try:
        line.start()
        for index, fault in enumerate(faults):
            time.sleep(fault.wait)
            what = " (%s)" % line.stations[fault.station].station if fault.station >= 0 else \
                " (connection %d)" % fault.connection if fault.connection else ""
            print("faults: +%4.0f s  #%d %s%s for %.1f s" % (
                time.monotonic() - began, fault.number, fault.kind, what, fault.duration),
                flush=True)
            line.inject(index, fault)
        time.sleep(o.gap)
        print("faults: +%4.0f s  draining for %.0f s" % (time.monotonic() - began, o.drain),
              flush=True)
        line.drain_and_stop()
    except BaseException:
        line.kill_all()
        raise
    return report(o)


def fmt(value):
    return "-" if value is None else "%.1f" % value


def report(o):
    result = count.Run(o.run_dir, o.put_back, HEARTBEAT).run()
    windows = result.windows
    failures, over = [], []
    for w in windows:
        limit_hit = w.recovery is None or w.recovery > o.recovery_limit
        if limit_hit:
            failures.append("#%d %s: %s" % (w.number, w.kind, "no recovery before the next fault"
                                            if w.recovery is None else
                                            "recovery %.1f s" % w.recovery))
        if w.kind == "broker-freeze" and w.health_fault > o.health_limit:
            failures.append("#%d broker-freeze: /health waited %.1f s"
                            % (w.number, w.health_fault))
        for what in count.NOT_ALLOWED + ("no status 0", "no clean exit", "no switch-over"):
            if w.counts.get(what):
                failures.append("#%d %s: %d %s%s" % (
                    w.number, w.kind, w.counts[what], what,
                    " (%d taken twice)" % w.counts["taken twice"]
                    if what == "duplicated" and w.counts.get("taken twice") else ""))
        for note in w.notes:
            failures.append("#%d %s:   %s" % (w.number, w.kind, note))
        if w.beat > o.heartbeat_goal:
            over.append("#%d %s: the heartbeat stood still %.2f s while the host lived "
                        "(goal %.1f s)" % (w.number, w.kind, w.beat, o.heartbeat_goal))
        if w.health > o.health_goal:
            over.append("#%d %s: /health waited %.2f s while the host lived (goal %.1f s)"
                        % (w.number, w.kind, w.health, o.health_goal))
    if result.longest_gap is None:
        over.append("the PLC logged no write of the heartbeat register %s" % HEARTBEAT)
    header = "%-24s %5s %5s %5s %5s %5s %5s %5s %6s %6s %6s %6s %7s" % (
        "kind", "count", "lost", "dup", "twice", "super", "order", "stale", "p50 s", "max s",
        "beat", "health", "allowed")
    print(header)
    total = {}
    for kind in ["start"] + list(schedule.ALL_KINDS):
        group = [w for w in windows if w.kind == kind]
        if not group:
            continue
        c = {}
        for w in group:
            for k, v in w.counts.items():
                c[k] = c.get(k, 0) + v
                total[k] = total.get(k, 0) + v
        rec = [w.recovery for w in group if w.recovery is not None]
        print("%-24s %5d %5d %5d %5d %5d %5d %5d %6s %6s %6s %6s %7d" % (
            kind, len(group) if kind != "start" else 0, c.get("lost", 0),
            c.get("duplicated", 0), c.get("taken twice", 0), c.get("superseded", 0),
            c.get("out of order", 0), c.get("stale ok", 0),
            fmt(count.p50(rec)) if rec else "-", fmt(max(rec)) if rec else "-",
            fmt(max(w.beat for w in group)), fmt(max(w.health for w in group)),
            sum(c.get(a, 0) for a in ("replay", "redelivered", "put back"))))
    print("(count: faults; dup: duplicated, of which twice: records a station took a second "
          "time; super: superseded; order: out of order; stale: older records the host put "
          "right at once; beat: the heartbeat's longest gap, health: the longest /health "
          "wait, s, both while the host lived; allowed: replays, redeliveries and records "
          "put back; start: the first start, no fault)")
    for f in failures:
        print("faults: FAIL " + f)
    for f in over:
        print("faults: %s %s" % ("FAIL" if o.wait_goals == "on" else "over a goal (reported "
                                 "only, --wait-goals off):", f))
    if o.wait_goals == "on":
        failures += over
    stalls = result.peer_stalls()
    if stalls:
        print("faults: the machine held up the campaign's PLC %d times outside its faults "
              "(longest %.2f s); the heartbeat is not measured from each until %.0f s after"
              % (len(stalls), max(b - a for a, b in stalls), count.PLC_GRACE))
    print("waits: heartbeat longest gap %s s while the host lived, health longest wait %s s"
          % tuple("-" if v is None else "%.2f" % v
                  for v in (result.longest_gap, result.longest_health)))
    injected = [w for w in windows if w.kind != "start"]
    recoveries = [w.recovery if w.recovery is not None else w.until - w.end for w in injected]
    print("faults: %d injected, %d sent, %d received, %d lost, %d duplicated, %d superseded, "
          "%d out of order, recovery p50 %.1f s max %.1f s" % (
              len(injected), total.get("sent", 0), total.get("received", 0),
              total.get("lost", 0), total.get("duplicated", 0), total.get("superseded", 0),
              total.get("out of order", 0), count.p50(recoveries), max(recoveries, default=0.0)),
          flush=True)
    if result.pair:
        pair = [w for w in injected if w.kind in schedule.PAIR_KINDS]
        times = [t for _, t in result.switch_overs()]
        print("pair: %d switch-overs, %d writes by a host without the lease, %d lost, "
              "%d duplicated, switch-over p50 %.1f s max %.1f s" % (
                  len(times), sum(w.counts.get(count.UNLEASED, 0) for w in windows),
                  sum(w.counts.get("lost", 0) for w in pair),
                  sum(w.counts.get("duplicated", 0) for w in pair),
                  count.p50(times), max(times, default=0.0)), flush=True)
    return 1 if failures else 0


def main(argv):
    o = options(argv)
    if o.count_only:
        o.run_dir = o.count_only
        return report(o)
    if not os.access(os.path.join(o.bin, "varkelon-host"), os.X_OK):
        print("campaign.py: no varkelon-host in %s (build first, or give --bin)" % o.bin,
              file=sys.stderr)
        return 2
    missing = [package for module, package in (("paho.mqtt.client", "python3-paho-mqtt"),
                                               ("pymodbus.server", "python3-pymodbus"))
               if subprocess.run([PYTHON, "-c", "import " + module],
                                 stderr=subprocess.DEVNULL).returncode != 0]
    if missing:
        print("campaign.py: %s lacks %s (tools/ensure-packages.sh installs it)"
              % (PYTHON, " and ".join(missing)), file=sys.stderr)
        return 2
    if o.plc == "opcua" and not os.path.isdir(os.path.join(ROOT, "tests", "opcua",
                                                           "node_modules", "node-opcua")):
        print("campaign.py: node-opcua is not installed in tests/opcua/node_modules "
              "(tools/ensure-packages.sh installs it)", file=sys.stderr)
        return 2
    try:
        return run(o)
    except RuntimeError as e:
        print("campaign.py: %s" % e, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("campaign.py: interrupted; every peer was stopped", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
