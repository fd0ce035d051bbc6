"""varkelon-host between the campaign's broker and PLC: its generated settings and tag
map, its start and end by pid, and a watcher that keeps asking its /health."""

import os
import subprocess
import threading
import time
import urllib.error
import urllib.request

from proc import Child, wait_until


class Host:
    def __init__(self, bin_dir, run_dir, stations, broker_port, plc_port, http_port,
                 plc="modbus"):
        self.bin = os.path.join(bin_dir, "varkelon-host")
        self.run_dir = run_dir
        self.http_port = http_port
        self.station_args = []
        for station in stations:
            self.station_args += ["--station", station]
        # The PLC's map: a tag map for Modbus, a node map for OPC UA.
        self.tag_map = os.path.join(run_dir, "nodes.csv" if plc == "opcua" else "tags.csv")
        self.settings = os.path.join(run_dir, "varkelon.ini")
        logs = os.path.join(run_dir, "host-logs")
        os.makedirs(logs, exist_ok=True)
        if os.path.exists(self.tag_map):
            os.remove(self.tag_map)  # the host keeps an existing map; this run wants its own
        write = "--write-node-map" if plc == "opcua" else "--write-tag-map"
        subprocess.run([self.bin] + self.station_args + [write, self.tag_map],
                       check=True, stdout=subprocess.DEVNULL)
        if plc == "opcua":
            section = ("[OpcUa]\nEndpoint=opc.tcp://127.0.0.1:%d\nNodeMap=nodes.csv\n"
                       % plc_port)
        else:
            section = "[Modbus]\nHost=127.0.0.1\nPort=%d\nTagMap=tags.csv\n" % plc_port
        with open(self.settings, "w", encoding="utf-8") as f:
            f.write("[General]\nLogfilePath=%s\n[Backends]\nServer=mqtt\nPlc=%s\n"
                    "[Mqtt]\nHost=127.0.0.1\nPort=%d\n%s" % (logs, plc, broker_port, section))
        self.child = Child("varkelon-host",
                           [self.bin, "--settings", self.settings, "--server", "mqtt",
                            "--plc", plc, "--http", "127.0.0.1:%d" % http_port]
                           + self.station_args,
                           os.path.join(run_dir, "host.out"))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.http_port, path)

    def start(self):
        """Starts it and waits until /health answers (at most 20 s)."""
        self.child.start()
        if not wait_until(lambda: health(self.url("/health"), 1) is not None
                          or not self.child.running(), 20, 0.1) or not self.child.running():
            raise RuntimeError("varkelon-host did not start (see %s)" % self.child.output)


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
    """Asks /health every PERIOD seconds in a thread of its own and keeps, per request,
    when it was sent and how long it waited for its answer (at most TIMEOUT; a host that
    is not running refuses at once)."""

    PERIOD = 0.25
    TIMEOUT = 20

    def __init__(self, url, log):
        self.url = url
        self.log = log
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            sent = time.time()
            health(self.url, self.TIMEOUT)
            took = time.time() - sent
            self.samples.append((sent, took))
            self.log.line("health", sent="%.3f" % sent, took="%.3f" % took)
            self.stop.wait(max(0.0, self.PERIOD - took))

    def longest_wait(self, start, end):
        """The longest wait of a request sent in [start, end], in seconds."""
        return max((took for sent, took in self.samples if start <= sent <= end), default=0.0)
