"""The campaign's own cable: a TCP proxy between varkelon-host and its broker and PLC.

Each route listens on a port of 127.0.0.1 and forwards every connection made to it to
its target port, both ways, byte for byte (TCP_NODELAY on both sockets, so it adds no
delay of its own). A route belongs to a host (its tag), so that a later campaign with
two hosts gives each its own routes. On an MQTT route the proxy reads the client id
from the first packet (CONNECT) before it opens the connection to the broker.

A cut pulls a cable without closing anything: the connections it matches stop being
read on both sides, so nothing passes either way and neither end is told (the bytes
wait in the sockets' buffers, as a sender's TCP keeps retransmitting them). A
connection opened while a cut matches it is accepted and held the same way, its target
not even connected. When the cut is restored everything flows again in order, and an
end that closed meanwhile is seen closed only then, as after a real cable; what an end
that reset its connection meanwhile sent is dropped (its TCP would stop resending). A cut
matches by route, by host (all its routes: "the host's cable"), and on an MQTT route
optionally by client id (one of the host's broker connections).

The campaign talks to it over a control port, one line a command, one line back:

  cut NAME [route=R] [host=H] [client=ID]   ->  ok held=N   (connections held now)
  restore NAME                              ->  ok released=N
  status                                    ->  ok conns=N cuts=NAME,...

Its log names every connection with the address its target sees (`via`), so a
register write the PLC logs from that address can be traced to its route and host.

  proxy.py --control PORT --log FILE --route NAME:HOST:LISTEN:TARGET:mqtt|raw ...
"""

import sys

sys.dont_write_bytecode = True  # nothing of a run lands in the source tree

import argparse
import asyncio
import os
import signal
import socket
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402
from proc import Child, PYTHON, HERE, wait_until  # noqa: E402

HELLO_LIMIT = 65536  # a first MQTT packet longer than this carries no client id we use


@dataclass
class Route:
    name: str
    host: str
    listen: int
    target: int
    mqtt: bool


def parse_route(text):
    try:
        name, host, listen, target, kind = text.split(":")
        if kind not in ("mqtt", "raw") or not name or not host:
            raise ValueError
        return Route(name, host, int(listen), int(target), kind == "mqtt")
    except ValueError:
        raise argparse.ArgumentTypeError("takes NAME:HOST:LISTEN:TARGET:mqtt|raw, not %r" % text)


def mqtt_client_id(data):
    """The client id of an MQTT CONNECT at the start of `data`: a string, "" when the
    packet is no CONNECT or is malformed, None while it is still incomplete."""
    if not data:
        return None
    if data[0] != 0x10:
        return ""
    length, shift, i = 0, 0, 1
    while True:
        if i >= len(data):
            return None
        length |= (data[i] & 0x7F) << shift
        i += 1
        if not data[i - 1] & 0x80:
            break
        shift += 7
        if shift > 21:
            return ""
    if len(data) < i + length:
        return None if i + length <= HELLO_LIMIT else ""
    body = data[i:i + length]
    try:
        n = int.from_bytes(body[0:2], "big")
        level = body[2 + n]
        at = 2 + n + 1 + 1 + 2  # level, flags, keep-alive
        if level == 5:  # properties before the payload
            plen, shift = 0, 0
            while True:
                plen |= (body[at] & 0x7F) << shift
                at += 1
                if not body[at - 1] & 0x80:
                    break
                shift += 7
            at += plen
        idlen = int.from_bytes(body[at:at + 2], "big")
        raw = body[at + 2:at + 2 + idlen]
        if len(raw) != idlen:
            return ""
        return raw.decode("utf-8", "replace")
    except IndexError:
        return ""


@dataclass
class Cut:
    route: str = None
    host: str = None
    client: str = None

    def matches(self, conn):
        return ((self.route is None or conn.route.name == self.route)
                and (self.host is None or conn.route.host == self.host)
                and (self.client is None or conn.client == self.client))


def nodelay(transport):
    sock = transport.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def address(pair):
    return "%s:%d" % pair[:2] if pair else "-"


class Side(asyncio.Protocol):
    """One socket of a connection: what it reads goes to the other side, and so does
    its end (a half close passes on as one). While the connection is held nothing is
    read; what the loop still hands over (a read already under way) waits here, and so
    does an end seen meanwhile, until the release."""

    def __init__(self, conn, name):
        self.conn, self.name = conn, name
        self.transport = None
        self.full = False  # the other side's write buffer is full
        self.stash = b""
        self.ended = None  # "eof" or "lost", seen while the connection was held
        self.eof = False   # its end has been passed on

    def connection_made(self, transport):
        self.transport = transport
        nodelay(transport)
        if self is self.conn.down:
            self.conn.proxy.opened(self.conn, transport)

    def data_received(self, data):
        if self.conn.held:
            self.stash += data
            self.conn.update()
            return
        self.conn.received(self, data)

    def eof_received(self):
        if self.conn.held:
            self.ended = "eof"
        else:
            self.conn.ended(self)
        return True  # the other way may still carry data

    def connection_lost(self, exc):
        if self.conn.held:
            self.ended = "lost"
        else:
            self.conn.closed(self)

    def release(self):
        """What waited while the connection was held goes on now."""
        data, self.stash = self.stash, b""
        if data:
            self.conn.received(self, data)
        if self.ended == "eof":
            self.conn.ended(self)
        elif self.ended == "lost":
            self.conn.closed(self)
        self.ended = None

    # The other side's transport calls these on this side's protocol as its own
    # writer: pause_writing when its buffer is full. Here they throttle the reading
    # of the side that feeds it.
    def pause_writing(self):
        other = self.conn.other(self)
        if other:
            other.full = True
            self.conn.update()

    def resume_writing(self):
        other = self.conn.other(self)
        if other:
            other.full = False
            self.conn.update()


class Conn:
    def __init__(self, proxy, number, route):
        self.proxy, self.number, self.route = proxy, number, route
        self.down = Side(self, "host")
        self.up = None  # the target's side, once connected
        self.client = None if route.mqtt else ""
        self.hello = b""  # what came from the host before the target's side was open
        self.held = False
        self.opening = False
        self.gone = False

    def other(self, side):
        return self.up if side is self.down else self.down

    def update(self):
        """Reads a side only while no cut holds the connection and its peer can take
        more; a held connection is not read at all, so its ends learn nothing."""
        for side in (self.down, self.up):
            if side is None or side.transport is None or side.transport.is_closing():
                continue
            want = not self.held and not side.full
            if want != side.transport.is_reading():
                (side.transport.resume_reading if want else side.transport.pause_reading)()

    def received(self, side, data):
        if side is self.down and self.up is None:
            self.hello += data
            if self.client is None:
                self.client = mqtt_client_id(self.hello)
                if self.client is not None:
                    self.proxy.log.line("client", conn=self.number, id=self.client or "-")
                    self.held = self.proxy.held(self)
                    if self.held:
                        self.proxy.log.line("hold", conn=self.number)
            self.update()
            if self.client is not None and not self.held:
                self.open()
            return
        peer = self.other(side)
        if peer is not None and peer.transport is not None:
            peer.transport.write(data)

    def open(self):
        if self.opening or self.up is not None or self.gone:
            return
        self.opening = True
        asyncio.get_running_loop().create_task(self.connect())

    async def connect(self):
        loop = asyncio.get_running_loop()
        try:
            _, up = await loop.create_connection(lambda: Side(self, "target"), "127.0.0.1",
                                                 self.route.target)
        except OSError as e:
            self.proxy.log.line("refused", conn=self.number, error=type(e).__name__)
            self.close()
            return
        if self.gone:
            up.transport.close()
            return
        self.up = up
        self.proxy.log.line("upstream", conn=self.number,
                            via=address(up.transport.get_extra_info("sockname")))
        if self.hello:
            up.transport.write(self.hello)
            self.hello = b""
        self.update()

    def reset_under_cut(self):
        """The side whose end reset the connection while it was held, or None. A pulled
        cable carries no reset either, but a sender that resets stops resending: what it
        sent before and the proxy holds would never have arrived."""
        for side in (self.down, self.up):
            sock = side.transport.get_extra_info("socket") if side and side.transport else None
            if sock is not None and sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                return side
        return None

    def hold(self, held):
        self.held = held
        if not held and not self.gone:
            side = self.reset_under_cut()
            if side is not None:  # nothing it held goes on; the other end is closed at once
                self.proxy.log.line("reset", conn=self.number, by=side.name)
                self.gone = True
                for s in (self.down, self.up):
                    if s is not None and s.transport is not None:
                        s.transport.abort()
                self.proxy.conns.pop(self.number, None)
                return
        self.update()
        if not held:
            for side in (self.down, self.up):
                if side is not None and not self.gone:
                    side.release()
            if self.client is not None:
                self.open()  # one accepted under the cut meets its target now

    def ended(self, side):
        """The side's end sent its last byte: the other end is told the same, after
        everything before it. Closed when both ends have done so."""
        if self.gone:
            return
        side.eof = True
        peer = self.other(side)
        if peer is None or peer.transport is None or peer.eof:
            self.proxy.log.line("close", conn=self.number, by=side.name)
            self.close()
            return
        self.proxy.log.line("eof", conn=self.number, by=side.name)
        if peer.transport.can_write_eof():
            peer.transport.write_eof()

    def closed(self, side):
        if self.gone:
            return
        self.proxy.log.line("close", conn=self.number, by=side.name)
        self.close()

    def close(self):
        if self.gone:
            return
        self.gone = True
        for s in (self.down, self.up):
            if s is not None and s.transport is not None:
                s.transport.close()  # what the other end sent before its close still goes
        self.proxy.conns.pop(self.number, None)


class Proxy:
    def __init__(self, args):
        self.args = args
        self.log = records.Log(args.log)
        self.routes = args.route
        self.conns = {}
        self.cuts = {}
        self.next = 1

    def held(self, conn):
        return any(cut.matches(conn) for cut in self.cuts.values())

    def accept(self, route):
        conn = Conn(self, self.next, route)
        self.next += 1
        self.conns[conn.number] = conn
        return conn

    def opened(self, conn, transport):
        self.log.line("open", conn=conn.number, route=conn.route.name, host=conn.route.host,
                      **{"from": address(transport.get_extra_info("peername"))})
        if not conn.route.mqtt:
            conn.held = self.held(conn)
            if conn.held:
                self.log.line("hold", conn=conn.number)
            # After the loop has begun reading the new socket, which it does once this
            # returns, or the pause would be undone.
            asyncio.get_running_loop().call_soon(conn.update)
            if not conn.held:
                conn.open()

    def command(self, line):
        words = line.split()
        if not words:
            return "error empty command"
        if words[0] == "cut" and len(words) >= 2:
            fields = dict(w.partition("=")[::2] for w in words[2:])
            unknown = set(fields) - {"route", "host", "client"}
            if unknown or not fields:
                return "error cut takes route=, host= or client="
            cut = Cut(**fields)
            self.cuts[words[1]] = cut
            held = [c for c in self.conns.values() if cut.matches(c)]
            for c in held:
                c.hold(True)
            self.log.line("cut", name=words[1], held=len(held),
                          **{k: v for k, v in fields.items()})
            return "ok held=%d" % len(held)
        if words[0] == "restore" and len(words) == 2:
            if self.cuts.pop(words[1], None) is None:
                return "error no cut %s" % words[1]
            released = [c for c in list(self.conns.values()) if c.held and not self.held(c)]
            for c in released:
                c.hold(False)
            self.log.line("restore", name=words[1], released=len(released))
            return "ok released=%d" % len(released)
        if words[0] == "status":
            return "ok conns=%d cuts=%s" % (len(self.conns), ",".join(self.cuts) or "-")
        return "error unknown command %r" % words[0]

    async def control(self, reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                writer.write((self.command(line.decode("utf-8", "replace")) + "\n").encode())
                await writer.drain()
        finally:
            writer.close()

    async def serve(self):
        loop = asyncio.get_running_loop()
        servers = []
        for route in self.routes:
            servers.append(await loop.create_server(lambda r=route: self.accept(r).down,
                                                    "127.0.0.1", route.listen,
                                                    reuse_address=True))
        servers.append(await asyncio.start_server(self.control, "127.0.0.1",
                                                  self.args.control, reuse_address=True))
        stop = loop.create_future()
        for number in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(number, lambda: stop.done() or stop.set_result(0))
        self.log.line("start", routes=",".join(r.name for r in self.routes))
        print("listening", flush=True)
        await stop
        for server in servers:
            server.close()
        for conn in list(self.conns.values()):
            conn.close()
        self.log.line("end")


class ProxyPeer:
    """The campaign's handle on the proxy process and its control port."""

    def __init__(self, run_dir, control_port):
        self.control_port = control_port
        self.log = os.path.join(run_dir, "proxy.log")
        self.output = os.path.join(run_dir, "proxy.out")
        self.routes = []
        self.child = None

    def route(self, name, host, listen, target, mqtt):
        self.routes.append(Route(name, host, listen, target, mqtt))
        return listen

    def start(self):
        argv = [PYTHON, os.path.join(HERE, "proxy.py"), "--control", str(self.control_port),
                "--log", self.log]
        for r in self.routes:
            argv += ["--route", "%s:%s:%d:%d:%s" % (r.name, r.host, r.listen, r.target,
                                                    "mqtt" if r.mqtt else "raw")]
        self.child = Child("proxy", argv, self.output)
        self.child.start()
        if not wait_until(lambda: self.ask("status") is not None or not self.child.running(), 10) \
                or not self.child.running():
            raise RuntimeError("the proxy did not start (see %s)" % self.output)

    def ask(self, line):
        """The answer to one command, or None when the proxy cannot be reached."""
        try:
            with socket.create_connection(("127.0.0.1", self.control_port), timeout=5) as s:
                s.sendall((line + "\n").encode())
                answer = s.makefile("r", encoding="utf-8").readline().strip()
        except OSError:
            return None
        return answer or None

    def command(self, line):
        answer = self.ask(line)
        if answer is None or not answer.startswith("ok"):
            raise RuntimeError("the proxy refused %r: %s" % (line, answer))
        return answer

    def cut(self, name, **selector):
        return self.command("cut %s %s" % (name, " ".join(
            "%s=%s" % kv for kv in selector.items() if kv[1] is not None)))

    def restore(self, name):
        return self.command("restore %s" % name)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--control", type=int, required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--route", type=parse_route, action="append", required=True)
    asyncio.run(Proxy(parser.parse_args()).serve())


if __name__ == "__main__":
    main()
