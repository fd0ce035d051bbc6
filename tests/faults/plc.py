"""A PLC written for the fault campaign: a Modbus TCP server on Debian's python3-pymodbus.

It serves the holding registers of a tag map as `varkelon-host --write-tag-map` writes
it (int16 rows; the nine variables of each station, docs/modbus.md) and runs a PLC
program on them for every station:

  - it acknowledges each record the host writes into `_bsi_datazs` / `_bsi_handzs`: when
    the array's counter (element 0) differs from the counter the PLC holds
    (`_bsi_datazsauf` / `_bsi_handzsauf`), it takes the record and sets its counter at
    once, within the request;
  - every --period seconds it sends a new record of its own per channel: the array into
    `_bsi_datavs` / `_bsi_handvs` first, then its counter into `_bsi_datavsauf` /
    `_bsi_handvsauf`, sequence numbers rising for the whole campaign;
  - it logs every write into a station's arrays (with the counter it held before, so the
    counting step can tell a new record from a rewrite), every status code the host
    writes into `_bsi_zustand`, every value written into a register of no station
    (the host's heartbeat, `reg name=... value=...`), and every record it sends;
  - it logs each time its own program was held up (a turn more than STALL late: the
    machine gave it no time), so that the counting step does not blame the host for a
    heartbeat it could not take;
  - each write's line names the TCP connection that made it (`by=ADDRESS:PORT`, as the
    PLC sees it: the proxy's side of a connection through the campaign's proxy, whose
    log names the route and host behind it), so a campaign with two hosts can tell
    whose write it was.

Its registers are kept in --state, a file mapped into memory, so each change is in it
at once. Started with --registers kept it takes them back from there (a PLC with retentive memory); with --registers lost it
starts from zeros (a cold start). Either way its program continues its sequence numbers
from its own log.

SIGUSR1 stops new records (the campaign's drain); SIGTERM ends it.

  plc.py --port PORT --tag-map FILE --log FILE --state FILE [--registers kept|lost]
"""

import sys

sys.dont_write_bytecode = True  # nothing of a run lands in the source tree

import argparse
import array
import asyncio
import csv
import logging
import os
import mmap
import re
import signal
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402
from proc import Child, PYTHON, HERE  # noqa: E402

NAME = re.compile(r"\.m(?P<designation>.+)_bsi_(?P<var>zustand|datazsauf|datavsauf|handzsauf|"
                  r"handvsauf|datazs|datavs|handzs|handvs)(?P<number>\d+)>$")
STALL = 0.25  # a turn of the program this late means the process was held up
# The variables of a channel: (array to the PLC, its counter, array from it, its counter).
CHANNEL_VARS = {"Data": ("datazs", "datazsauf", "datavs", "datavsauf"),
                "Handshake": ("handzs", "handzsauf", "handvs", "handvsauf")}


def read_tag_map(path):
    """({station name: {variable: (unit, address, count)}}, in the order of the map;
    {name: (unit, address, 1)} of the single registers of no station, the host's own
    such as its heartbeat)."""
    stations, own = {}, {}
    with open(path, encoding="utf-8-sig") as f:
        rows = [line for line in f if line.strip() and not line.lstrip().startswith("#")]
    for row in csv.reader(rows):
        if not row or row[0] == "name":
            continue
        if row[2].strip() != "holding" or row[4].strip() not in ("int16", "uint16"):
            sys.exit("plc.py: %s: only 16-bit holding registers are served" % row[0])
        var = (int(row[1]), int(row[3]), int(row[5]))
        match = NAME.search(row[0])
        if not match:
            if var[2] != 1:
                sys.exit("plc.py: %s: a register of no station must be a single one" % row[0])
            own[row[0]] = var
            continue
        station = "%s_StampInspection_%s" % (match["designation"], match["number"])
        stations.setdefault(station, {})[match["var"]] = var
    return stations, own


def signed(value):
    return value - 65536 if value >= 32768 else value


class Plc:
    def __init__(self, args):
        self.args = args
        self.log = records.Log(args.log)
        self.stations, self.own = read_tag_map(args.tag_map)
        self.numbers = {name: int(name.rsplit("_", 1)[1]) for name in self.stations}
        self.size = {}
        for variables in list(self.stations.values()) + [self.own]:
            for unit, address, count in variables.values():
                self.size[unit] = max(self.size.get(unit, 0), address + count)
        self.writer = "-"  # the connection whose request is being served
        self.blocks = {}
        registers = _registers_class()
        # The registers live in a file mapped into memory, each unit's after the one
        # before: every change is in the file at once, with no system call, and
        # survives a SIGKILL (a PLC with retentive memory).
        self.offset, total = {}, 0
        for unit in sorted(self.size):
            self.offset[unit] = total
            total += 2 * self.size[unit]
        kept = self.load_state(total) if args.registers == "kept" else None
        for unit, size in self.size.items():
            values = [0] * size
            if kept:
                at = self.offset[unit]
                values = array.array("H", kept[at:at + 2 * size])
                if sys.byteorder != "little":
                    values.byteswap()
                values = values.tolist()
            self.blocks[unit] = registers(self, unit, values)
        with open(args.state, "wb") as f:
            f.truncate(total)
        with open(args.state, "r+b") as f:
            self.saved = mmap.mmap(f.fileno(), total)
        for unit, block in self.blocks.items():
            self.mirror(unit, 0, len(block.values))
        self.seq = dict(records.last_sent(args.log))
        self.sending = True
        self.log.line("start", registers=args.registers)
        for station, variables in self.stations.items():
            self.log.line("status", st=station, code=self.get(variables["zustand"])[0])
            if kept:
                self.reconcile(station)

    def load_state(self, total):
        """The bytes of the registers as they were left, or None."""
        try:
            with open(self.args.state, "rb") as f:
                data = f.read()
        except OSError:
            return None
        return data if len(data) == total else None

    def mirror(self, unit, address, count):
        """Registers address..address+count-1 of unit into the file."""
        values = array.array("H", self.blocks[unit].values[address:address + count])
        if sys.byteorder != "little":
            values.byteswap()
        at = self.offset[unit] + 2 * address
        self.saved[at:at + 2 * count] = values.tobytes()

    def get(self, var):
        unit, address, count = var
        return [signed(v) for v in self.blocks[unit].values[address:address + count]]

    def put(self, var, values):
        unit, address, _ = var
        self.blocks[unit].values[address:address + len(values)] = [v & 0xFFFF for v in values]
        self.mirror(unit, address, len(values))

    def reconcile(self, station):
        """A record that reached the registers but not the log before a kill is logged now."""
        for channel, (_, _, out_var, _) in CHANNEL_VARS.items():
            key = records.channel_key(station, channel, records.FROM_PLC)
            values = self.get(self.stations[station][out_var])
            seq = values[2] * 32768 + values[3] if len(values) > 3 else 0
            if seq > self.seq.get(key, 0):
                self.seq[key] = seq
                self.log.line("send", ch=key, seq=seq, recovered=1)

    def written(self, unit, address, count):
        """A client wrote registers address..address+count-1 of unit."""
        end = address + count
        by = self.writer
        told = False

        def touches(var):
            u, a, n = var
            return u == unit and a < end and address < a + n
        for station, variables in self.stations.items():
            if touches(variables["zustand"]):
                told = True
                self.log.line("status", st=station, code=self.get(variables["zustand"])[0],
                              by=by)
            for channel, (in_var, in_counter, _, _) in CHANNEL_VARS.items():
                if not touches(variables[in_var]):
                    continue
                told = True
                values = self.get(variables[in_var])
                held = self.get(variables[in_counter])[0]
                sender = records.sender_id(self.numbers[station], records.TO_PLC, channel)
                kind, seq = records.read(values, sender, records.LENGTH[channel])
                self.log.line("recv", ch=records.channel_key(station, channel, records.TO_PLC),
                              seq=seq, counter=values[0], held=held, ok=kind, by=by)
                if values[0] != held:
                    self.put(variables[in_counter], [values[0]])  # acknowledged
        for name, var in self.own.items():
            if touches(var):
                told = True
                unit_, at, _ = var
                self.log.line("reg", name=name, value=self.blocks[unit_].values[at], by=by)
        if not told:  # a write into no variable the PLC program knows
            self.log.line("write", unit=unit, address=address, count=count, by=by)

    def send(self, stations):
        """One new record per channel of each station: the array first, then its counter."""
        for station in stations:
            variables = self.stations[station]
            for channel, (_, _, out_var, out_counter) in CHANNEL_VARS.items():
                key = records.channel_key(station, channel, records.FROM_PLC)
                seq = self.seq.get(key, 0) + 1
                self.seq[key] = seq
                sender = records.sender_id(self.numbers[station], records.FROM_PLC, channel)
                values = records.make(seq, sender, variables[out_var][2])
                self.put(variables[out_var], values)
                self.put(variables[out_counter], [values[0]])
        # Nothing else runs on this loop in between, so no request can read a record
        # before its line is in the log.
        for station in stations:
            for channel in CHANNEL_VARS:
                key = records.channel_key(station, channel, records.FROM_PLC)
                self.log.line("send", ch=key, seq=self.seq[key])

    async def program(self):
        """Each station's records at a phase of its own, so that they fall at every
        moment of the host's cycle."""
        loop = asyncio.get_running_loop()
        names = list(self.stations)
        start = loop.time()
        due = {name: start + self.args.period * (1 + i / len(names))
               for i, name in enumerate(names)}
        woke = loop.time()
        while True:
            await asyncio.sleep(0.02)
            now = loop.time()
            if now - woke > STALL:  # this process got no time: the counting must know
                self.log.line("stall", **{"from": "%.3f" % (time.time() - (now - woke)),
                                          "for": "%.3f" % (now - woke)})
            woke = now
            ready = [name for name in names if due[name] <= now]
            for name in ready:
                due[name] += self.args.period
            if ready and self.sending:
                self.send(ready)

    async def serve(self):
        from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext
        from pymodbus.server.async_io import ModbusTcpServer
        logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
        from pymodbus.server.async_io import ModbusConnectedRequestHandler
        slaves = {unit: ModbusSlaveContext(hr=block, zero_mode=True)
                  for unit, block in self.blocks.items()}
        plc = self

        class Handler(ModbusConnectedRequestHandler):
            """Tells the registers which connection a request came on: a request runs
            to its end within execute, so nothing else is served in between."""

            def execute(self, request, *addr):
                peer = self.client_address
                plc.writer = "%s:%d" % peer[:2] if peer else "-"
                try:
                    super().execute(request, *addr)
                finally:
                    plc.writer = "-"

        server = ModbusTcpServer(ModbusServerContext(slaves=slaves, single=False),
                                 address=("127.0.0.1", self.args.port),
                                 allow_reuse_address=True, handler=Handler)
        loop = asyncio.get_running_loop()
        stop = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, lambda: stop.done() or stop.set_result(0))
        loop.add_signal_handler(signal.SIGINT, lambda: stop.done() or stop.set_result(0))
        loop.add_signal_handler(signal.SIGUSR1, lambda: setattr(self, "sending", False))
        serving = asyncio.create_task(server.serve_forever())
        await server.serving
        print("listening on 127.0.0.1:%d" % server.server.sockets[0].getsockname()[1],
              flush=True)
        program = asyncio.create_task(self.program())
        await stop
        program.cancel()
        serving.cancel()
        self.log.line("end")


def _registers_class():
    # pymodbus only where the PLC runs: the campaign imports this module for PlcPeer.
    from pymodbus.datastore import ModbusSequentialDataBlock

    class Registers(ModbusSequentialDataBlock):
        """Holding registers that tell the PLC program of every write a client makes."""

        def __init__(self, plc, unit, values):
            super().__init__(0, values)
            self.plc = plc
            self.unit = unit

        def setValues(self, address, values):  # noqa: N802 (pymodbus's name)
            if not isinstance(values, list):
                values = [values]
            super().setValues(address, values)
            self.plc.mirror(self.unit, address, len(values))
            self.plc.written(self.unit, address, len(values))

    return Registers


class PlcPeer:
    """The campaign's handle on the PLC process."""

    def __init__(self, run_dir, port, tag_map, period):
        self.port = port
        self.log = os.path.join(run_dir, "plc.log")
        self.state = os.path.join(run_dir, "plc-registers")
        self.output = os.path.join(run_dir, "plc.out")
        self.base = [PYTHON, os.path.join(HERE, "plc.py"), "--port", str(port),
                     "--tag-map", tag_map, "--log", self.log, "--state", self.state,
                     "--period", str(period)]
        self.child = None

    def start(self, registers):
        self.child = Child("plc", self.base + ["--registers", registers], self.output)
        self.child.start()


class OpcUaPlcPeer(PlcPeer):
    """The same PLC program on OPC UA: node-opcua (plc_opcua.js) serving the node map."""

    NODE = "/usr/bin/node"

    def __init__(self, run_dir, port, node_map, period):
        super().__init__(run_dir, port, node_map, period)
        self.base = [self.NODE, os.path.join(HERE, "plc_opcua.js"), "--port", str(port),
                     "--node-map", node_map, "--log", self.log, "--state", self.state,
                     "--period", str(period)]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tag-map", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--registers", choices=("kept", "lost"), default="lost")
    parser.add_argument("--period", type=float, default=2.0)
    asyncio.run(Plc(parser.parse_args()).serve())


if __name__ == "__main__":
    main()
