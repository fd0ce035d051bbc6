"""An inspection station written for the fault campaign, on Debian's python3-paho-mqtt.

As a program it is one station, a client of its own, speaking what docs/mqtt.md asks:

  - it connects with the will STATION/Status = 0 (retained, QoS 1) and, on every
    (re)connection, publishes its status 1, subscribes its two FromPlc topics, puts its
    current ToPlc records back (the broker may have lost them or restored older ones)
    and, when a FromPlc topic holds nothing a moment after that, declares it with an
    array of zeros;
  - every --period seconds it publishes a new Data_ToPlc and Handshake_ToPlc record,
    retained with QoS 1, their sequence numbers rising for the whole campaign (a
    restarted station continues from its log); its status every 10 s;
  - it takes the PLC's records as docs/mqtt.md tells a station to, to the letter: it
    follows the state that speaks for it (the pointer
    `PREFIX/host/HOST_ID/station/STATION`, the host's `PREFIX/host/HOST_ID/STATE` until
    one comes; both subscribed before its records, so that it knows the state when they
    come) and keeps the newest timestamp seen there, ignoring older ones; it takes a
    record when its counter is newer than the last one it took in the 16-bit
    wrap-around order ("When a counter goes backwards"), never one with the counter it
    has (a copy), and an older one only as a new start: when it arrives live as the
    first record with another counter after an online state with a newer timestamp, or
    when it stays on its topic for longer than STOOD seconds ("a few"). On a line of a
    pair of hosts (--pair-id) it follows the pair's lease (`PREFIX/pair/PAIR_ID/LEASE`)
    in place of one host's state: after a lease of a newer epoch ("Two hosts for one
    line") it takes the next record with another counter, live or retained. A restarted
    station continues from its log (the last counter taken, the state it followed, the
    newest timestamps or epoch);
  - it logs every record it sends and every message it receives on a FromPlc topic,
    with the message's retained flag and whether (and why) it took it, and every
    state it receives. It judges nothing: the counting step does.

SIGUSR1 stops new records (the campaign's drain); SIGTERM publishes status 0 and ends.

  station.py --port PORT --station NAME --number N --log FILE [--prefix P] [--period S]
             [--host-id ID | --pair-id ID]
"""

import sys

sys.dont_write_bytecode = True  # nothing of a run lands in the source tree

import argparse
import json
import os
import signal
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402
from proc import Child, PYTHON, HERE  # noqa: E402

STATUS_EVERY = 10.0
DECLARE_AFTER = 1.5
STOOD = 5.0  # "longer than a few seconds": an older counter then counts as a new start


def newer(counter, last):
    """Whether a 16-bit counter is newer than the last one taken: (int16)(new - last) > 0."""
    return 1 <= (counter - last) % 65536 <= 32767


def taken_so_far(path):
    """From a station's own log: {channel key: last counter taken}, {state topic: the
    newest timestamp it accepted there}, the state topic it followed last (or None), the
    newest lease epoch it accepted (or None)."""
    last, newest, followed, epoch = {}, {}, None, None
    for _, event, f in records.read_log(path):
        if event == "recv" and f.get("take", "no") != "no":
            last[f["ch"]] = int(f["counter"])
        elif event == "take":
            last[f["ch"]] = int(f["counter"])
        elif event == "state" and f.get("ignored") != "1" and "topic" in f:
            newest[f["topic"]] = max(newest.get(f["topic"], 0), int(f["ts"]))
        elif event == "follow":
            followed = f["topic"]
        elif event == "lease" and f.get("armed") == "1":
            epoch = int(f["epoch"])
    return last, newest, followed, epoch


def decide(counter, last, retained, armed, retained_too=False):
    """How a station takes a well-formed record: "newer", "online" (an older counter
    taken as the new start: it came live, or with a pair also retained, as the first
    other counter after a newer online or lease) or "no" (the same counter is a copy;
    an older one retained, or not right after an online, is the broker's older copy)."""
    if newer(counter, last):
        return "newer"
    if counter != last and armed and (retained_too or not retained):
        return "online"
    return "no"


class Station:
    def __init__(self, args):
        import paho.mqtt.client as mqtt  # only the station process needs paho
        self.args = args
        self.log = records.Log(args.log)
        self.lock = threading.Lock()
        self.prefix = "%s/%s/" % (args.prefix, args.station)
        sent = records.last_sent(args.log)
        self.seq = {}
        self.current = {}  # channel -> (seq, payload) of the newest record sent
        for channel in records.CHANNELS:
            key = records.channel_key(args.station, channel, records.TO_PLC)
            self.seq[channel] = sent.get(key, 0)
            if self.seq[channel]:
                self.current[channel] = (self.seq[channel], self.record(channel))
        self.sending = True
        self.connected_at = None
        self.seen = set()  # FromPlc topics with a message since the last connection
        self.pointer_topic = "%s/host/%s/station/%s" % (args.prefix, args.host_id,
                                                        args.station)
        last, self.newest_state, followed, self.newest_epoch = taken_so_far(args.log)
        if args.pair_id:
            self.state_topic = "%s/pair/%s/LEASE" % (args.prefix, args.pair_id)
        else:
            self.state_topic = followed or "%s/host/%s/STATE" % (args.prefix, args.host_id)
        self.last_taken = {c: last.get(records.channel_key(args.station, c, records.FROM_PLC), 0)
                           for c in records.CHANNELS}
        self.armed = set()  # channels whose next other counter may be a new start
        self.last_lease = None  # (epoch, holder) of the last lease heard
        self.older = {}  # channel -> (counter, seq, since): an older record on its topic
        self.client = mqtt.Client(client_id="faults-%s-%d" % (args.station, os.getpid()),
                                  clean_session=True, protocol=mqtt.MQTTv311)
        self.client.will_set(self.prefix + "Status", "0", qos=1, retain=True)
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.client.on_connect = self.on_connect
        self.client.on_message = self.on_message
        self.client.on_disconnect = self.on_disconnect
        self.log.line("start", station=args.station)

    def record(self, channel):
        sender = records.sender_id(self.args.number, records.TO_PLC, channel)
        return records.payload(records.make(self.seq[channel], sender,
                                            records.LENGTH[channel]))

    def publish(self, leaf, text):
        self.client.publish(self.prefix + leaf, text, qos=1, retain=True)

    def send(self, channel, seq, text, **more):
        """Publishes a ToPlc record, then logs it as sent."""
        self.publish(channel + "_ToPlc", text)
        self.log.line("send", ch=records.channel_key(self.args.station, channel, records.TO_PLC),
                      seq=seq, **more)

    # paho calls these on its network thread while it holds its own lock, and its
    # publish takes that lock too: so self.lock guards the station's state only and is
    # never held across a call into paho.
    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            return
        with self.lock:
            self.connected_at = time.monotonic()
            self.seen = set()
            current = dict(self.current)
        self.log.line("connected")
        with self.lock:
            state_topic = self.state_topic
        pointer = [] if self.args.pair_id else [(self.pointer_topic, 1)]
        client.subscribe(pointer + [(state_topic, 1),
                          (self.prefix + "Data_FromPlc", 1),
                          (self.prefix + "Handshake_FromPlc", 1)])
        self.publish("Status", "1")
        for channel, (seq, text) in current.items():
            self.send(channel, seq, text, again=1)

    def on_disconnect(self, client, userdata, rc):
        with self.lock:
            self.connected_at = None
        self.log.line("disconnected", rc=rc)

    def on_pointer(self, client, message):
        try:
            topic = json.loads(message.payload)["state"]
            if not isinstance(topic, str) or not topic:
                raise TypeError
        except (ValueError, KeyError, TypeError):
            self.log.line("pointer", ok="bad", retained=int(message.retain))
            return
        with self.lock:
            old, self.state_topic = self.state_topic, topic
            if old != topic:
                self.log.line("follow", topic=topic, retained=int(message.retain))
        if old != topic:
            client.unsubscribe(old)
            client.subscribe(topic, 1)

    def on_state(self, message):
        try:
            state = json.loads(message.payload)
            online, ts = bool(state["online"]), int(state["timestamp"])
        except (ValueError, KeyError, TypeError):
            self.log.line("state", ok="bad", retained=int(message.retain))
            return
        with self.lock:
            newest = self.newest_state.get(message.topic)
            ignored = newest is not None and ts < newest
            armed = online and not ignored and (newest is None or ts > newest)
            if not ignored:
                self.newest_state[message.topic] = ts
            if armed:
                self.armed = set(records.CHANNELS)
            self.log.line("state", topic=message.topic, online=int(online), ts=ts,
                          retained=int(message.retain), ignored=int(ignored),
                          armed=int(armed))

    def on_lease(self, message):
        """A lease of a newer epoch than the newest seen is a switch-over: the next
        record is taken whatever its counter. Epochs run 1 to 65535, then 1 again."""
        try:
            lease = json.loads(message.payload)
            epoch, holder = int(lease["epoch"]), str(lease["holder"])
        except (ValueError, KeyError, TypeError):
            if message.payload:  # an emptied topic is no lease
                self.log.line("lease", ok="bad", retained=int(message.retain))
            return
        with self.lock:
            armed = epoch != 0 and (self.newest_epoch is None
                                    or newer(epoch, self.newest_epoch))
            if armed:
                self.newest_epoch = epoch
                self.armed = set(records.CHANNELS)
            heard, self.last_lease = self.last_lease, (epoch, holder)
            if armed or message.retain or heard != self.last_lease:  # not each second's
                self.log.line("lease", epoch=epoch, holder=holder or "-",
                              retained=int(message.retain), armed=int(armed))

    def on_message(self, client, userdata, message):
        if not self.args.pair_id and message.topic == self.pointer_topic:
            self.on_pointer(client, message)
            return
        with self.lock:
            followed = message.topic == self.state_topic
        if followed:
            (self.on_lease if self.args.pair_id else self.on_state)(message)
            return
        leaf = message.topic[len(self.prefix):]
        channel = leaf[:-len("_FromPlc")] if leaf.endswith("_FromPlc") else None
        if channel not in records.CHANNELS:
            return
        try:
            values = json.loads(message.payload)
        except ValueError:
            values = None
        sender = records.sender_id(self.args.number, records.FROM_PLC, channel)
        kind, seq = records.read(values, sender, records.LENGTH[channel])
        counter = values[0] if isinstance(values, list) and values else -1
        take = "no"
        with self.lock:  # the log's order is the order of the decisions
            self.seen.add(channel)
            self.older.pop(channel, None)  # the topic holds this message now
            if kind == "ok":
                last = self.last_taken[channel]
                take = decide(counter, last, bool(message.retain), channel in self.armed,
                              retained_too=bool(self.args.pair_id))
                if counter != last:
                    self.armed.discard(channel)  # only the first other counter
                if take != "no":
                    self.last_taken[channel] = counter
                elif counter != last:
                    self.older[channel] = (counter, seq, time.monotonic())
            self.log.line("recv", ch=records.channel_key(self.args.station, channel,
                                                         records.FROM_PLC),
                          seq=seq, counter=counter, retained=int(message.retain), ok=kind,
                          take=take)

    def tick(self, now, next_record, next_status):
        """One turn of the main loop; returns the next times to publish."""
        declare, new = [], []
        with self.lock:
            for channel, (counter, seq, since) in list(self.older.items()):
                if now - since > STOOD:
                    del self.older[channel]
                    self.armed.discard(channel)
                    self.last_taken[channel] = counter
                    self.log.line("take", ch=records.channel_key(self.args.station, channel,
                                                                 records.FROM_PLC),
                                  seq=seq, counter=counter, reason="stood")
            if self.connected_at is None:
                return next_record, next_status
            if now - self.connected_at >= DECLARE_AFTER:
                declare = [c for c in records.CHANNELS if c not in self.seen]
                self.seen.update(declare)
            if self.sending and now >= next_record:
                for channel in records.CHANNELS:
                    self.seq[channel] += 1
                    self.current[channel] = (self.seq[channel], self.record(channel))
                    new.append((channel,) + self.current[channel])
                next_record = max(next_record + self.args.period, now)
        for channel in declare:
            self.publish(channel + "_FromPlc", records.payload([0] * records.LENGTH[channel]))
            self.log.line("declare", channel=channel)
        for channel, seq, text in new:
            self.send(channel, seq, text)
        if now >= next_status:
            self.publish("Status", "1")
            next_status = now + STATUS_EVERY
        return next_record, next_status

    def run(self):
        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        signal.signal(signal.SIGUSR1, lambda *_: setattr(self, "sending", False))
        self.client.connect_async("127.0.0.1", self.args.port, keepalive=5)
        self.client.loop_start()
        next_record = time.monotonic() + self.args.period
        next_status = time.monotonic() + STATUS_EVERY
        while not stop.wait(0.05):
            next_record, next_status = self.tick(time.monotonic(), next_record, next_status)
        # A clean end sends no will: say "not in order" first.
        info = self.client.publish(self.prefix + "Status", "0", qos=1, retain=True)
        if self.connected_at is not None:
            info.wait_for_publish(timeout=2)
        self.client.disconnect()
        self.client.loop_stop()
        self.log.line("end")


class StationPeer:
    """The campaign's handle on one station process."""

    def __init__(self, run_dir, port, prefix, station, number, period, host_id, pair_id=None):
        self.station = station
        self.log = os.path.join(run_dir, "station-%s.log" % station)
        self.child = Child(station, [PYTHON, os.path.join(HERE, "station.py"),
                                     "--port", str(port), "--prefix", prefix,
                                     "--station", station, "--number", str(number),
                                     "--period", str(period), "--log", self.log,
                                     "--host-id", host_id]
                           + (["--pair-id", pair_id] if pair_id else []),
                           os.path.join(run_dir, "station-%s.out" % station))

    def start(self):
        self.child.start()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--prefix", default="varkelon")
    parser.add_argument("--station", required=True)
    parser.add_argument("--number", type=int, required=True)
    parser.add_argument("--period", type=float, default=2.0)
    parser.add_argument("--log", required=True)
    parser.add_argument("--host-id", required=True,
                        help="the HostId of the host whose state the station follows")
    parser.add_argument("--pair-id", default="",
                        help="the PairId of a pair of hosts: the station follows its lease "
                             "instead of the host's state")
    Station(parser.parse_args()).run()


if __name__ == "__main__":
    main()
