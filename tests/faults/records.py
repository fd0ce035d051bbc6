"""The records the campaign's peers exchange, and the lines of their logs.

A record is an array of 16-bit numbers that names itself, so that a receiver can tell
which record it got and whether it arrived whole:

  element 0     the order counter, 1 to 32767 (0 means "nothing sent yet")
  element 1     the sender: station number * 4 + direction * 2 + channel
  elements 2-3  the record's sequence number, high and low 15 bits
  elements 4..  a pattern made from the sequence number and the sender

The sequence number rises by one per new record of a channel for the whole campaign
(a sender that restarts continues from its own log), so the counting step never has to
guess through a wrapped counter.
"""

import json
import threading
import time

WRAP = 32767
CHANNELS = ("Data", "Handshake")
LENGTH = {"Data": 50, "Handshake": 10}
TO_PLC, FROM_PLC = 0, 1


def counter_of(seq):
    """The 16-bit order counter of a sequence number: 1 to 32767, never 0."""
    return (seq - 1) % WRAP + 1


def sender_id(station_number, direction, channel):
    return station_number * 4 + direction * 2 + CHANNELS.index(channel)


def _pattern(seq, sender, k):
    return (seq * 7 + k * 13 + sender) % 32768


def make(seq, sender, length):
    values = [counter_of(seq), sender, seq // 32768, seq % 32768]
    values += [_pattern(seq, sender, k) for k in range(4, length)]
    return values


def read(values, sender, length):
    """What a received array is: ("empty", 0), ("ok", seq) or ("corrupt", seq or -1).

    An array of zeros (a declared array, or a PLC that lost its registers) is empty. A
    record is corrupt when it is not the expected length, comes from another sender,
    or its counter or pattern do not belong to its sequence number."""
    if not isinstance(values, list) or not all(isinstance(v, (int, float)) for v in values):
        return "corrupt", -1
    if all(v == 0 for v in values):
        return "empty", 0
    if len(values) != length or any(v != int(v) for v in values):
        return "corrupt", -1
    values = [int(v) for v in values]
    seq = values[2] * 32768 + values[3]
    if seq <= 0 or values[1] != sender or values[0] != counter_of(seq):
        return "corrupt", seq
    if any(values[k] != _pattern(seq, sender, k) for k in range(4, length)):
        return "corrupt", seq
    return "ok", seq


def channel_key(station, channel, direction):
    """The name both ends log a channel under: STATION/Data_ToPlc and so on."""
    return "%s/%s_%s" % (station, channel, "ToPlc" if direction == TO_PLC else "FromPlc")


class Log:
    """An append-only log, one line per event, each line written at once and whole."""

    def __init__(self, path):
        self.path = path
        self.file = open(path, "a", buffering=1, encoding="utf-8")
        self.lock = threading.Lock()

    def line(self, event, **fields):
        text = "%.3f %s" % (time.time(), event)
        for key, value in fields.items():
            text += " %s=%s" % (key, value)
        with self.lock:
            self.file.write(text + "\n")


def parse_line(text):
    """(time, event, {field: value}) of a log line, or None for a torn or foreign one."""
    words = text.split()
    if len(words) < 2 or not text.endswith("\n"):
        return None
    try:
        t = float(words[0])
    except ValueError:
        return None
    fields = {}
    for word in words[2:]:
        key, sep, value = word.partition("=")
        if not sep:
            return None
        fields[key] = value
    return t, words[1], fields


def read_log(path):
    """Every whole line of a log, in order; a missing log is empty."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
    except FileNotFoundError:
        return []
    return [parsed for parsed in map(parse_line, lines) if parsed]


def last_sent(path):
    """The highest sequence number sent per channel, from a sender's own log."""
    out = {}
    for _, event, fields in read_log(path):
        if event == "send":
            out[fields["ch"]] = max(out.get(fields["ch"], 0), int(fields["seq"]))
    return out


def payload(values):
    return json.dumps(values, separators=(",", ":"))
