"""The counting step: reads the peers' logs (and the campaign's own log of when each
fault began and ended) and classes every record. It never asks the product.

Every record is sent once (a new sequence number, logged by its sender: a station for
STATION/Data_ToPlc and Handshake_ToPlc, the PLC for Data_FromPlc and Handshake_FromPlc)
and ends in one of three classes:

  received    its receiver (the PLC, or the station) logged it at least once;
  superseded  never received, because a newer record of the same channel replaced it
              while the receiver could not take it: its whole life, from its sending to
              the sending of the next one, lay within a fault (from 1.5 s
              before the fault began until the line had recovered from it). The
              protocol allows this: only the last record of a channel counts;
  lost        never received although the receiver could have taken it, or the last
              record of its channel never arrived. Not allowed.

Every reception of a record the receiver already had is one of:

  replay       a station got, retained, the record it has (the broker's copy on a
               new subscription): allowed;
  redelivered  the first reception of the record it has after a start of the host
               (whose last delivered counter starts at 0) or, at the PLC, after the PLC
               lost its registers (so it no longer holds it): allowed, once;
  stale        a station got, retained, a record older than one it has (a broker
               that restored an older save): allowed only while the host puts its own
               back at once, that is when the station has its newest record again
               within --put-back seconds (2) of the host's reconnection to the restarted
               broker (from the broker's log, which tells it to the second) or of the
               stale reception, whichever is later; otherwise out of order;
  put back     a station got, live, the record it has within --put-back seconds of the
               host's first connection to a broker restarted without its save: the host
               puts back what the broker lost, and a station that subscribed again first
               gets it once more with the counter it has: allowed, once per restart;
  duplicated   the receiver was handed the record it has as a new one (the PLC: with a
               counter other than the one it holds; a station: published again, not
               retained): not allowed;
  out of order a record older than one the receiver has, handed over as new: not
               allowed.

A station takes the PLC's records as docs/mqtt.md tells it to (station.py), and logs
what it took. A take is counted too, where the reception it came with is not already
counted as not allowed:

  taken twice  the station took a record it had taken before (a copy that its rules
               took as new: it would answer it a second time): counted as duplicated;
  taken out of order  it took a record older than one it had taken: counted as out of
               order.

A PLC write whose counter is the one the PLC holds is a rewrite of what it has (the
host's full transfer) and no reception. A reception that does not match its sequence
number is corrupt, one of no record ever sent unknown: both not allowed.

Recovery of a fault: from its end (the peer restarted or resumed) until every station
has, in both directions and on both channels, received a record sent after that end,
and its status code in the PLC is 3.

The waits, while the host lived (not from the start of a fault of the host until its
end, when it runs again): the heartbeat's longest gap, the longest time its register
in the PLC stood still (not counted from the start of a fault of the PLC or its cable,
or of a stall the PLC's process logged, until PLC_GRACE after its end, when the host's
Modbus connection is made again), and the longest wait of a /health request.

With a pair of hosts (the campaign's --pair) the line, not one host, must live: a host
start allows no redelivery (the host that takes the line learns what was delivered from
the broker), and the waits are not measured from the start of a fault that takes the
active host away until its end or the switch-over, whichever is later. Two more counts:

  a switch-over  a claim (a write of the owner register) after a fault began; it took
               from the fault's start until the next change of the heartbeat register
               after the claim and every station's first record sent after the fault's
               start had reached the PLC;
  a write without the lease  a write the PLC took from a host while the owner register
               held another host's claim (its last write was another host's, or nobody
               had claimed yet): not allowed.
"""

import bisect
import glob
import os
import re
import statistics

import records

SLACK = 1.5
PUT_BACK = 2.0
PLC_GRACE = 1.0  # a failed Modbus connection is tried again after a second
HEARTBEAT = "Ch1.Varkelon_heartbeat"
OWNER = "Ch1.Varkelon_owner"
# The faults of a pair that take its active host away, and those of them after which
# the other host must have taken the line (a freeze may end before it could).
PAIR_SWITCHES = ("pair-active-kill", "pair-active-freeze", "pair-active-cable",
                 "pair-both-restart")
MUST_SWITCH = ("pair-active-kill", "pair-active-cable", "pair-both-restart")
BROKER_EMPTIED = ("broker-kill", "pair-broker-kill")  # restarted without its save
# mosquitto's log line for a new client, "1798237166: New client connected from
# 127.0.0.1:41190 as varkelon-h1-2 (p2, c1, k10).": the hosts' client ids begin so.
HOST_CONNECT = re.compile(r"^(\d+): New client connected from \S+ as (varkelon-\S+) \(")
# and for a subscription (log_type subscribe), "1798237166: varkelon-h1-2 1
# varkelon/M1_StampInspection_3/+": which connection carries which station.
HOST_SUBSCRIBE = re.compile(r"^(\d+): (varkelon-\S+) \d+ [^/\s]+/([^/\s]+)/")
PLC_KINDS = ("plc-kill-kept", "plc-kill-lost", "plc-freeze", "plc-cable")

ALLOWED = ("replay", "redelivered", "stale ok", "put back")
UNLEASED = "writes without the lease"
NOT_ALLOWED = ("lost", "duplicated", "out of order", "corrupt", "unknown", UNLEASED)


class Window:
    """A fault (or the start) and what happened until the next one began."""

    def __init__(self, number, kind, start, end, station=None):
        self.number, self.kind, self.start, self.end = number, kind, start, end
        self.station = station
        self.until = None  # the next fault's start, or the end of the campaign
        self.recovered_at = None
        self.counts = {}
        self.health = 0.0        # the longest /health wait while the host lived
        self.health_fault = 0.0  # the same while the fault lasted
        self.beat = 0.0          # the heartbeat's longest gap begun in this window
        self.switched_at = None  # with a pair: when the switch-over was complete
        self.notes = []

    def add(self, what, n=1):
        self.counts[what] = self.counts.get(what, 0) + n

    @property
    def recovery(self):
        return None if self.recovered_at is None else self.recovered_at - self.end


class Run:
    def __init__(self, run_dir, put_back=PUT_BACK, heartbeat=HEARTBEAT, owner=OWNER):
        self.put_back = put_back
        self.heartbeat = heartbeat
        self.owner = owner
        self.pair = False     # a pair of hosts carried the line (the campaign's log says)
        self.host_connects = []  # (whole second, as the broker logs them; client id)
        self.carriers = {}    # station -> [(whole second, client id)]: its subscriptions
        self.sends = {}       # channel -> {seq: first time sent}
        self.receptions = {}  # channel -> [(t, seq, fields)]
        self.takes = {}       # channel -> [(t, seq)]: older records taken as a new start
        self.status = {}      # station -> [(t, code)]
        self.beats = []       # (t, value) of each write of the heartbeat register
        self.plc_writes = []  # (t, event, the connection's address as the PLC saw it,
        #                        the register's name for a "reg" event, else None)
        self.plc_stalls = []  # (from, to): the PLC's program was held up, by the machine
        self.via_host = {}    # that address -> the host whose route of the proxy it is
        self.host_starts, self.plc_cold_starts = [], []
        self.windows, self.health = [], []
        self.campaign_start = self.campaign_end = None
        self.host_exits = []  # (time, exit code) of each SIGTERM
        self.read(run_dir)

    # ---- reading -------------------------------------------------------------------
    def read(self, run_dir):
        for path in sorted(glob.glob(os.path.join(run_dir, "station-*.log"))):
            self.read_peer(path)
        self.read_peer(os.path.join(run_dir, "plc.log"))
        starts = {}
        for t, event, f in records.read_log(os.path.join(run_dir, "faults.log")):
            if event == "host" and f.get("phase") == "start":
                self.host_starts.append(t)
            elif event == "host" and f.get("phase") == "exit":
                self.host_exits.append((t, f.get("code")))
            elif event == "fault" and f["phase"] == "start":
                starts[f["n"]] = (t, f)
            elif event == "fault" and f["phase"] == "end":
                t0, begun = starts.pop(f["n"])
                self.windows.append(Window(int(f["n"]), begun["kind"], t0, t, begun.get("station")))
            elif event == "campaign" and f.get("phase") == "start":
                self.campaign_start = t
                self.pair = f.get("pair", "-") != "-"
            elif event == "campaign" and f.get("phase") == "end":
                self.campaign_end = t
        try:
            with open(os.path.join(run_dir, "broker", "mosquitto.log"), errors="replace") as f:
                for text in f:
                    match = HOST_CONNECT.match(text)
                    if match:
                        self.host_connects.append((int(match[1]), match[2]))
                        continue
                    match = HOST_SUBSCRIBE.match(text)
                    if match:
                        self.carriers.setdefault(match[3], []).append((int(match[1]),
                                                                        match[2]))
        except FileNotFoundError:
            pass
        for t, event, f in records.read_log(os.path.join(run_dir, "health.log")):
            self.health.append((float(f["sent"]), float(f["took"])))
        hosts = {}
        for t, event, f in records.read_log(os.path.join(run_dir, "proxy.log")):
            if event == "open":
                hosts[f["conn"]] = f["host"]
            elif event == "upstream" and f["conn"] in hosts:
                self.via_host[f["via"]] = hosts[f["conn"]]
        first = self.host_starts[0] if self.host_starts else 0.0
        began = first if self.campaign_start is None else min(self.campaign_start, first)
        self.windows.insert(0, Window(0, "start", began, first))
        self.windows.sort(key=lambda w: w.start)
        self.starts = [w.start - SLACK for w in self.windows]
        for w, following in zip(self.windows, self.windows[1:] + [None]):
            w.until = following.start if following else (self.campaign_end or float("inf"))

    def read_peer(self, path):
        for t, event, f in records.read_log(path):
            if "by" in f:
                self.plc_writes.append((t, event, f["by"], f.get("name")))
            if event == "send":
                self.sends.setdefault(f["ch"], {}).setdefault(int(f["seq"]), t)
            elif event == "recv":
                self.receptions.setdefault(f["ch"], []).append((t, int(f["seq"]), f))
            elif event == "take":
                self.takes.setdefault(f["ch"], []).append((t, int(f["seq"])))
            elif event == "status":
                self.status.setdefault(f["st"], []).append((t, int(f["code"])))
            elif event == "reg" and f.get("name") == self.heartbeat:
                self.beats.append((t, int(f["value"])))
            elif event == "stall":
                self.plc_stalls.append((float(f["from"]), float(f["from"]) + float(f["for"])))
            elif event == "start" and f.get("registers") == "lost":
                self.plc_cold_starts.append(t)

    def writer(self, address):
        """The host whose connection through the proxy the PLC saw as `address`, or
        None for one that came another way."""
        return self.via_host.get(address)

    def writes_by_host(self, start=float("-inf"), end=float("inf")):
        """{host (None: unknown): writes into the PLC from start to end}."""
        out = {}
        for t, _, by, _ in self.plc_writes:
            if start <= t <= end:
                out[self.writer(by)] = out.get(self.writer(by), 0) + 1
        return out

    # ---- classing ------------------------------------------------------------------
    def window_at(self, t):
        """The fault a moment belongs to: the last one begun (less SLACK) by then."""
        i = bisect.bisect_right(self.starts, t)
        return self.windows[max(0, i - 1)]

    def count(self, what, t, detail=None):
        w = self.window_at(t)
        w.add(what)
        if detail and what in NOT_ALLOWED and w.counts[what] <= 3:  # a few of each
            w.notes.append("%s: %s" % (what, detail))

    def connects_of(self, station, t):
        """The whole seconds of the host's connections to the broker that carry
        `station` (the connection that last subscribed its topics by `t`, from the
        broker's log); every connection of the host where the log does not say."""
        carriers = [c for at, c in self.carriers.get(station, []) if at <= t + 1]
        if not carriers:
            carriers = [c for _, c in self.carriers.get(station, [])[:1]]
        return [at for at, c in self.host_connects if not carriers or c == carriers[-1]]

    def put_back_by(self, stale_at, station):
        """The latest moment a stale record at a station may stand: PUT_BACK after the
        first connection of the host's that carries the station to the broker's restart
        (a whole second late at worst, as the log has whole seconds), or after the
        stale reception when that is later."""
        restarts = [w.end for w in self.windows
                    if (w.kind.startswith("broker-kill") or w.kind in BROKER_EMPTIED)
                    and w.end <= stale_at + 1]
        since = restarts[-1] - 1 if restarts else stale_at
        connects = [t + 1 for t in self.connects_of(station, stale_at) if t >= since]
        return max(stale_at, min(connects, default=stale_at)) + self.put_back

    def restart_put_back(self, t, station):
        """The broker restart (its fault's end) whose put-back window holds `t`: from the
        first connection carrying the station to the restarted broker (whole seconds in
        the log) until PUT_BACK after it; None outside every such window."""
        restarts = [w.end for w in self.windows if w.kind in BROKER_EMPTIED and w.end <= t + 1]
        if not restarts:
            return None
        connects = [c for c in self.connects_of(station, t) if c >= restarts[-1] - 1]
        if not connects or not min(connects) - 1 <= t <= min(connects) + 1 + self.put_back:
            return None
        return restarts[-1]

    def class_receptions(self, channel):
        """Classes one channel's receptions; returns {seq: first reception time}."""
        from_plc = channel.endswith("_FromPlc")
        station = channel.split("/")[0]
        resets = sorted(([] if self.pair else self.host_starts) if from_plc
                        else self.plc_cold_starts)
        sent = self.sends.get(channel, {})
        got = sorted(self.receptions.get(channel, []), key=lambda r: r[0])
        cls = [None] * len(got)  # what each reception was counted as (None: no repeat)
        first, newest, stale = {}, 0, []  # stale: pending stale receptions (indices)
        next_reset, may_redeliver = 0, False
        put_back_for = set()  # the restarts whose put-back this channel has had

        def counted(i, what, detail=None):
            cls[i] = what
            self.count(what, got[i][0], detail)
        for i, (t, seq, f) in enumerate(got):
            while next_reset < len(resets) and resets[next_reset] <= t:
                may_redeliver = True
                next_reset += 1
            retained = f.get("retained") == "1"
            where = "%s seq %d at %.3f" % (channel, seq, t)
            if f["ok"] == "empty":
                continue
            if f["ok"] != "ok":
                counted(i, "corrupt", where)
                continue
            if seq not in sent:
                counted(i, "unknown", where)
                continue
            if not from_plc and f["counter"] == f["held"]:
                continue  # a rewrite of the record the PLC holds
            put_back = seq >= newest and bool(stale)
            if put_back:
                for s in stale:
                    at = got[s][0]
                    counted(s, "stale ok" if t <= self.put_back_by(at, station)
                            else "out of order",
                            "%s: an older record stood %.1f s" % (channel, t - at))
                stale = []
            if seq > newest:
                newest = seq
                first[seq] = t
                if not retained:
                    may_redeliver = False
            elif seq == newest:
                restart = (self.restart_put_back(t, station)
                           if from_plc and not retained else None)
                if put_back:
                    cls[i] = "put right"  # the host put back the record the station has
                elif from_plc and retained:
                    counted(i, "replay")
                elif may_redeliver:
                    counted(i, "redelivered")
                    may_redeliver = False
                elif restart is not None and restart not in put_back_for:
                    put_back_for.add(restart)
                    counted(i, "put back")
                else:
                    counted(i, "duplicated", where)
            elif from_plc and retained:
                stale.append(i)
            else:
                counted(i, "out of order", where + " after seq %d" % newest)
        for s in stale:
            counted(s, "out of order", "%s: older record never replaced" % channel)
        if from_plc:
            self.class_takes(channel, got, cls)
        return first

    def class_takes(self, channel, got, cls):
        """Counts what a station took that it should not have: a record it had taken
        before, or one older than one it had taken, where the reception it took was
        not already counted as not allowed."""
        takes = [(t, seq, i) for i, (t, seq, f) in enumerate(got)
                 if f.get("take", "no") != "no"]
        for t, seq in self.takes.get(channel, []):  # an older record that stood
            earlier = [i for i, r in enumerate(got) if r[1] == seq and r[0] <= t]
            takes.append((t, seq, earlier[-1] if earlier else None))
        taken, newest = set(), 0
        for t, seq, i in sorted(takes, key=lambda take: take[0]):
            already = i is not None and cls[i] in NOT_ALLOWED
            where = "%s seq %d at %.3f" % (channel, seq, t)
            if already:
                pass
            elif seq < newest:
                self.count("out of order", t, "taken after seq %d: %s" % (newest, where))
            elif seq in taken:
                self.count("duplicated", t, "taken twice: " + where)
                self.window_at(t).add("taken twice")
            taken.add(seq)
            newest = max(newest, seq)

    def class_sent(self, channel, first):
        sent = self.sends.get(channel, {})
        seqs = sorted(sent)
        for i, seq in enumerate(seqs):
            t = sent[seq]
            self.window_at(t).add("sent")
            if seq in first:
                self.window_at(t).add("received")
                continue
            following = sent[seqs[i + 1]] if i + 1 < len(seqs) else None
            if following is not None and any(
                    w.start - SLACK <= t and following <= (w.recovered_at or w.until)
                    for w in self.windows):
                self.window_at(t).add("superseded")
            else:
                self.count("lost", t, "%s seq %d sent at %.3f" % (channel, seq, t))

    # ---- recovery --------------------------------------------------------------------
    def status_at(self, station, t):
        times, codes = self.status_index[station]
        i = bisect.bisect_right(times, t)
        return codes[i - 1] if i else None

    def index(self, first):
        """What recover asks, made quick to answer for long runs: per station its
        channels and its status codes in time order; per channel its sendings in time
        order with the least sequence number from each on, and its first receptions in
        sequence order with the earliest time from each on."""
        self.status_index = {st: ([t for t, _ in tl], [c for _, c in tl])
                             for st, tl in self.status.items()}
        self.channels_of = {}
        for channel in self.sends:
            self.channels_of.setdefault(channel.split("/")[0], []).append(channel)
        self.send_index, self.first_index = {}, {}
        for channel, sent in self.sends.items():
            order = sorted(sent.items(), key=lambda kv: kv[1])
            self.send_index[channel] = ([t for _, t in order],
                                        suffix_min([s for s, _ in order]))
            got = sorted(first.get(channel, {}).items())
            self.first_index[channel] = ([s for s, _ in got], suffix_min([t for _, t in got]))

    def recover(self, w):
        """When every station was back in order after w ended, or None."""
        latest = w.end
        for station in self.status:
            flowing = w.end
            for channel in self.channels_of.get(station, []):
                times, least_seq = self.send_index[channel]
                i = bisect.bisect_left(times, w.end)
                if i == len(times):
                    return None  # nothing sent after the end
                seqs, earliest = self.first_index[channel]
                j = bisect.bisect_left(seqs, least_seq[i])
                if j == len(seqs) or earliest[j] > w.until:
                    return None
                flowing = max(flowing, earliest[j])
            if self.status_at(station, flowing) != 3:
                later = [t for t, code in self.status.get(station, [])
                         if t > flowing and code == 3 and t <= w.until]
                if not later:
                    return None
                flowing = min(later)
            latest = max(latest, flowing)
        return latest

    # ---- waits -----------------------------------------------------------------------
    def host_away(self):
        """The intervals the host did not live: from a fault of the host's start until
        its end (it runs again then), merged and sorted. With a pair: from a fault that
        took the active host away until its end (and the PLC's grace after it, as a
        resumed host reads before it writes) or the switch-over, whichever is later."""
        if self.pair:
            return merge([(w.start, max(w.end + PLC_GRACE, w.switched_at or w.end))
                          for w in self.windows if w.kind in PAIR_SWITCHES])
        return merge([(w.start, w.end) for w in self.windows if w.kind.startswith("host-")])

    def alive(self):
        """The intervals from the host's first start to the campaign's end outside
        host_away. A pair's line has a host from the first claim (the first host up
        waits TakeOverAfterMs for a holder before it takes the line)."""
        began = self.host_starts[0] if self.host_starts else None
        if self.pair:
            began = min((t for t, _ in self.claims()), default=None)
        end = self.campaign_end if self.campaign_end is not None else \
            max([t for t, _ in self.beats] + [began or 0.0])
        return [] if began is None else subtract([(began, end)], self.host_away())

    def heartbeat_gaps(self):
        """[(gap, its start)]: the stretches of time the heartbeat register stood still
        while the host lived and its PLC could be reached, each ended by a change of
        the register or by the end of such time."""
        changes, last = [], None
        for t, value in sorted(self.beats):
            if value != last:
                changes.append(t)
            last = value
        plc_away = [(w.start, w.end + PLC_GRACE) for w in self.windows if w.kind in PLC_KINDS]
        plc_away += [(a, b + PLC_GRACE) for a, b in self.plc_stalls]
        gaps = []
        for a, b in subtract(self.alive(), merge(plc_away)):
            points = [a] + [c for c in changes if a < c < b] + [b]
            gaps += [(q - p, p) for p, q in zip(points, points[1:])]
        return gaps

    def peer_stalls(self):
        """[(from, to)] of the PLC's stalls outside its own faults: the machine held up
        the campaign's PLC (the heartbeat is not measured then)."""
        # (a stall is counted from the program's last turn before it, a moment before
        # the fault that caused it)
        faults = merge([(w.start - 1.0, w.end + SLACK) for w in self.windows
                        if w.kind in PLC_KINDS])
        return [(a, b) for a, b in self.plc_stalls
                if not any(f0 <= a and b <= f1 for f0, f1 in faults)]

    def health_waits(self):
        """[(sent, took)] of the /health requests that were made, and answered, while
        the host lived."""
        alive = self.alive()
        return [(sent, took) for sent, took in self.health
                if any(a <= sent and sent + took <= b for a, b in alive)]

    # ---- a pair ----------------------------------------------------------------------
    def claims(self):
        """[(t, host)] of each write of the owner register, in the PLC's order."""
        return [(t, self.writer(by)) for t, event, by, name in self.plc_writes
                if event == "reg" and name == self.owner]

    def count_unleased(self):
        """Counts each write the PLC took from a host while the owner register held
        another host's claim."""
        holder = None
        for t, event, by, name in self.plc_writes:
            host = self.writer(by)
            if event == "reg" and name == self.owner:
                holder = host
            elif host != holder:
                self.count(UNLEASED, t, "a write (%s) by %s at %.3f while %s" % (
                    event, host or "an unknown connection", t,
                    "%s's claim stood" % holder if holder else "nobody had claimed"))

    def switch_over(self, w, claims):
        """When the switch-over after fault w was complete: the first change of the
        heartbeat register after the first claim since w began, and every station's
        first record sent after w began received by the PLC; None without a claim
        before the next fault, or if that did not happen before it."""
        after = [t for t, _ in claims if w.start <= t < w.until]
        if not after:
            return None
        beats = sorted(self.beats)
        first_beat = None
        for (t0, v0), (t1, v1) in zip(beats, beats[1:]):
            if t1 > after[0] and v1 != v0:
                first_beat = t1
                break
        if first_beat is None or first_beat > w.until:
            return None
        done = first_beat
        for channel, sent in self.sends.items():
            if not channel.endswith("_ToPlc"):
                continue
            later = {seq for seq, t in sent.items() if t >= w.start}
            got = [t for t, seq, f in self.receptions.get(channel, [])
                   if seq in later and f.get("ok") == "ok"]
            if not got or min(got) > w.until:
                return None
            done = max(done, min(got))
        return done

    def pair_counts(self):
        """The switch-overs after each fault, then the writes without the lease."""
        claims = self.claims()
        for w in self.windows:
            if w.kind == "start":
                continue
            w.switched_at = self.switch_over(w, claims)
            if w.switched_at is not None:
                w.add("switch-over")
            elif w.kind in MUST_SWITCH:
                w.notes.append("no switch-over before the next fault")
                w.add("no switch-over")
        self.count_unleased()

    def switch_overs(self):
        """[(kind, seconds from the fault's start)] of each switch-over."""
        return [(w.kind, w.switched_at - w.start) for w in self.windows
                if w.switched_at is not None]

    def run(self):
        if self.pair:
            self.pair_counts()  # before the waits: a switch-over ends the host's absence
        first = {c: self.class_receptions(c)
                 for c in sorted(set(self.sends) | set(self.receptions))}
        waits = self.health_waits()
        self.gaps = self.heartbeat_gaps() if self.beats else []
        self.longest_gap = max((g for g, _ in self.gaps), default=None)
        self.longest_health = max((took for _, took in waits), default=None)
        for gap, at in self.gaps:
            w = self.window_at(at)
            w.beat = max(w.beat, gap)
        self.index(first)
        for w in self.windows:
            w.recovered_at = self.recover(w)
            w.health_fault = max((took for sent, took in self.health
                                  if w.start <= sent <= w.end), default=0.0)
            w.health = max((took for sent, took in waits if w.start <= sent < w.until),
                           default=0.0)
        for channel in self.sends:
            self.class_sent(channel, first.get(channel, {}))
        for w in self.windows:
            if w.kind == "host-term":
                for station in self.status:
                    if not any(w.start <= t <= w.end and code == 0
                               for t, code in self.status[station]):
                        w.notes.append("SIGTERM did not write status 0 for %s" % station)
                        w.add("no status 0")
                for t, code in self.host_exits:
                    if w.start <= t <= w.end and code != "0":
                        w.notes.append("SIGTERM: the host's exit code was %s" % code)
                        w.add("no clean exit")
        return self


def p50(values):
    return statistics.median(values) if values else 0.0


def suffix_min(values):
    """[min(values[i:]) for each i], in one pass."""
    out, least = [0] * len(values), None
    for i in range(len(values) - 1, -1, -1):
        least = values[i] if least is None else min(least, values[i])
        out[i] = least
    return out


def merge(intervals):
    """Overlapping intervals joined, sorted."""
    out = []
    for a, b in sorted(intervals):
        if out and a <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def subtract(intervals, holes):
    """The parts of sorted, disjoint `intervals` outside the sorted, disjoint `holes`."""
    out = []
    for a, b in intervals:
        for h0, h1 in holes:
            if h1 <= a or h0 >= b:
                continue
            if h0 > a:
                out.append((a, h0))
            a = max(a, h1)
        if a < b:
            out.append((a, b))
    return out
