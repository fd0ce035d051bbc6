"""varkelon-host between the campaign's broker and PLC: the tag map, each host's
generated settings, its start and end by pid, and a watcher that keeps asking its
/health.

A host has an id of its own (`HostId`, and `ClientId` varkelon-ID, so that its broker
connections are varkelon-ID, varkelon-ID-2, ...) and files named after it in the run's
folder: host-ID.ini, host-ID-logs/, host-ID.out. Several hosts can run side by side on
one tag map, each with its own settings (a pair of hosts shares the broker, the PLC
and the stations); a host's `extra` settings are added to its file as they are.
"""

import json
import os
import subprocess
import threading
import time
import urllib.error
import urllib.request

from proc import Child, wait_until

WRITE_TIMEOUT = 3  # TimerTimeOut: how long a write waits for the broker's acknowledgement
TEST_WAIT = 10     # TimerTestConnection
HEARTBEAT = "Ch1.Varkelon_heartbeat"  # the heartbeat register's default name
OWNER = "Ch1.Varkelon_owner"  # a pair's owner register, its default name


# The PLC's map: a tag map for Modbus, a node map for OPC UA.
MAPS = {"modbus": "tags.csv", "opcua": "nodes.csv"}


def write_tag_map(bin_dir, run_dir, stations, plc="modbus", pair=False):
    """The run's PLC map for the stations, with the host's heartbeat (and, for a pair,
    the owner register)."""
    path = os.path.join(run_dir, MAPS[plc])
    if os.path.exists(path):
        os.remove(path)  # the host keeps an existing map; this run wants its own
    args = []
    for station in stations:
        args += ["--station", station]
    write = "--write-node-map" if plc == "opcua" else "--write-tag-map"
    subprocess.run([os.path.join(bin_dir, "varkelon-host")] + args
                   + [write, path, "--heartbeat"] + (["--pair"] if pair else []), check=True,
                   stdout=subprocess.DEVNULL)
    return path


class Host:
    def __init__(self, bin_dir, run_dir, host_id, stations, broker_port, plc_port, http_port,
                 connections=0, extra=None, plc="modbus"):
        self.bin = os.path.join(bin_dir, "varkelon-host")
        self.id = host_id
        self.http_port = http_port
        self.connections = connections
        self.client_id = "varkelon-" + host_id
        station_args = []
        for station in stations:
            station_args += ["--station", station]
        self.settings = os.path.join(run_dir, "host-%s.ini" % host_id)
        logs = os.path.join(run_dir, "host-%s-logs" % host_id)
        os.makedirs(logs, exist_ok=True)
        sections = {
            "General": {"LogfilePath": logs, "TimerTestConnection": TEST_WAIT,
                        "TimerTimeOut": WRITE_TIMEOUT},
            "Backends": {"Server": "mqtt", "Plc": plc},
            "Mqtt": {"Host": "127.0.0.1", "Port": broker_port, "ClientId": self.client_id,
                     "HostId": host_id, "Connections": connections},
        }
        if plc == "opcua":
            sections["OpcUa"] = {"Endpoint": "opc.tcp://127.0.0.1:%d" % plc_port,
                                 "NodeMap": MAPS[plc]}
        else:
            sections["Modbus"] = {"Host": "127.0.0.1", "Port": plc_port, "TagMap": MAPS[plc]}
        for section, keys in (extra or {}).items():
            sections.setdefault(section, {}).update(keys)
        with open(self.settings, "w", encoding="utf-8") as f:
            for section, keys in sections.items():
                f.write("[%s]\n" % section)
                f.writelines("%s=%s\n" % kv for kv in keys.items())
        self.child = Child("varkelon-host-" + host_id,
                           [self.bin, "--settings", self.settings, "--server", "mqtt",
                            "--plc", plc, "--http", "127.0.0.1:%d" % http_port]
                           + station_args,
                           os.path.join(run_dir, "host-%s.out" % host_id))

    def connection_client_id(self, number):
        """The client id of broker connection `number` (1 is the first, the host's own)."""
        return self.client_id if number == 1 else "%s-%d" % (self.client_id, number)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def start(self):
        """Starts it and waits until /health answers (at most 20 s)."""
        self.child.start()
        self.wait_started()

    def wait_started(self):
        """Waits until the started host's /health answers (at most 20 s)."""
        if not wait_until(lambda: health(self.url("/health"), 1) is not None
                          or not self.child.running(), 20, 0.1) or not self.child.running():
            raise RuntimeError("varkelon-host did not start (see %s)" % self.child.output)


    def role(self):
        """What its /health says of its role in a pair ("active", "standby"), or None
        without an answer."""
        try:
            with urllib.request.urlopen(self.url("/health"), timeout=2) as response:
                body = response.read()
        except urllib.error.HTTPError as e:
            body = e.read()
        except (OSError, ValueError):
            return None
        try:
            return json.loads(body).get("role")
        except (ValueError, AttributeError):
            return None


def health(url, timeout):
    """The HTTP status of one GET, or None when unanswered or refused."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code
    except (OSError, ValueError):
        return None


class HealthWatch:
    """Asks /health every PERIOD seconds in a thread of its own and logs, per request,
    when it was sent and how long it waited for its answer (at most TIMEOUT; a host that
    is not running refuses at once)."""

    PERIOD = 0.25
    TIMEOUT = 20

    def __init__(self, host, log):
        self.url = host.url("/health")
        self.host_id = host.id
        self.log = log
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            sent = time.time()
            health(self.url, self.TIMEOUT)
            took = time.time() - sent
            self.log.line("health", host=self.host_id, sent="%.3f" % sent, took="%.3f" % took)
            self.stop.wait(max(0.0, self.PERIOD - took))
