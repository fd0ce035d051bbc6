"""The fault scheduler: which faults, in which order, when and for how long, all drawn
from one seeded random generator, so a seed repeats a campaign's schedule."""

import random
from dataclasses import dataclass

KINDS = {
    "broker-kill": "mosquitto killed (SIGKILL), restarted empty as without persistence",
    "broker-kill-persistent": "mosquitto with persistence killed, restarted with its last save",
    "broker-freeze": "mosquitto stopped with SIGSTOP, then resumed",
    "plc-kill-kept": "the PLC killed, restarted with its registers",
    "plc-kill-lost": "the PLC killed, restarted with its registers at zero",
    "plc-freeze": "the PLC stopped with SIGSTOP, then resumed",
    "station-kill": "one station killed (SIGKILL), restarted",
    "host-kill": "varkelon-host killed (SIGKILL), restarted",
    "host-term": "varkelon-host stopped with SIGTERM, restarted",
    "cable": "one of the host's broker connections (drawn at random) silently cut, then "
             "restored: nothing passes either way, nothing is closed",
    "plc-cable": "the host's PLC connections silently cut, then restored",
}
# The kinds of a pair of hosts (--pair): which host is active is asked of their /health
# when the fault comes.
PAIR_KINDS = {
    "pair-active-kill": "the active host of the pair killed (SIGKILL), restarted",
    "pair-active-freeze": "the active host stopped with SIGSTOP, then resumed",
    "pair-active-cable": "the active host's cable pulled (its broker and PLC connections "
                         "silently cut), then restored",
    "pair-standby-kill": "the standby killed (SIGKILL), restarted",
    "pair-both-restart": "both hosts killed (SIGKILL), started again at the same moment",
    "pair-broker-kill": "mosquitto killed under the pair, restarted empty",
}
ALL_KINDS = dict(KINDS, **PAIR_KINDS)
# The faults that take the active host of a pair away: the other must take the line.
PAIR_SWITCHES = ("pair-active-kill", "pair-active-freeze", "pair-active-cable",
                 "pair-both-restart")
FREEZES = ("broker-freeze", "plc-freeze", "pair-active-freeze")
CABLES = ("cable", "plc-cable", "pair-active-cable")
PLC_KINDS = ("plc-kill-kept", "plc-kill-lost", "plc-freeze", "plc-cable")


@dataclass
class Fault:
    number: int
    kind: str
    wait: float      # seconds from the previous fault's end (or the host's start)
    duration: float  # seconds down, frozen or cut
    station: int     # the station a station-kill hits (index), else -1
    connection: int = 0  # the broker connection a cable cuts (1 is the first), else 0


def plan(seed, kinds, per_kind, gap, down, freeze, stations, cable=(5.0, 30.0),
         connections=1):
    """Every kind `per_kind` times in a random order; each fault comes a random time of
    gap to 1.5 gap after the end of the one before, and lasts a random time within the
    range for its kind (down: killed peers, freeze: stopped ones, cable: cut
    connections)."""
    rng = random.Random(seed)
    order = [kind for kind in kinds for _ in range(per_kind)]
    rng.shuffle(order)
    faults = []
    for number, kind in enumerate(order, 1):
        low, high = freeze if kind in FREEZES else cable if kind in CABLES else down
        faults.append(Fault(number, kind, rng.uniform(gap, 1.5 * gap), rng.uniform(low, high),
                            rng.randrange(stations) if kind == "station-kill" else -1,
                            rng.randrange(connections) + 1 if kind == "cable" else 0))
    return faults


def persistent_after(faults, index):
    """Whether the broker that starts after fault `index` (-1: the first start) runs
    with persistence: when the fault restores the broker's save, and else as the next
    broker kill of the plan needs it (with, when none comes)."""
    if index >= 0 and faults[index].kind == "broker-kill-persistent":
        return True
    for fault in faults[index + 1:]:
        if fault.kind.startswith("broker-kill") or fault.kind == "pair-broker-kill":
            return fault.kind == "broker-kill-persistent"
    return True
