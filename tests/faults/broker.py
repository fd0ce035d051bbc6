"""Debian's mosquitto for the fault campaign: a generated configuration on a loopback
port that stays the same across restarts, started and stopped by pid.

With persistence the broker saves its retained messages every AUTOSAVE seconds and at a
clean stop, as a production broker does (docs/mqtt.md recommends `persistence true`); a
broker killed with SIGKILL and started again with `restore` comes back with what it
saved last. Started without `restore` it comes back empty, as a broker without
persistence does: its old save is removed first.
"""

import os
import socket

from proc import Child, wait_until

AUTOSAVE = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Broker:
    def __init__(self, run_dir, port):
        self.dir = os.path.join(run_dir, "broker")
        os.makedirs(self.dir, exist_ok=True)
        self.port = port
        self.child = None
        self.persistent = False

    def write_config(self):
        lines = ["listener %d 127.0.0.1" % self.port, "allow_anonymous true",
                 "set_tcp_nodelay true"]
        if self.persistent:
            lines += ["persistence true", "persistence_location %s/" % self.dir,
                      "autosave_interval %d" % AUTOSAVE]
        else:
            lines += ["persistence false"]
        # The counting reads when each of the host's connections came and which
        # stations' topics each subscribed.
        lines += ["log_dest stderr", "log_type error", "log_type warning", "log_type notice",
                  "log_type subscribe", "connection_messages true"]
        if os.geteuid() == 0:
            lines += ["user root"]  # mosquitto's own user could not read this folder
        path = os.path.join(self.dir, "mosquitto.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def start(self, persistent, restore=False):
        """Starts it and waits until it accepts connections (at most 10 s)."""
        self.persistent = persistent
        if not restore:
            try:
                os.remove(os.path.join(self.dir, "mosquitto.db"))
            except FileNotFoundError:
                pass
        config = self.write_config()
        self.child = Child("mosquitto", ["/usr/sbin/mosquitto", "-c", config],
                           os.path.join(self.dir, "mosquitto.log"))
        self.child.start()
        if not wait_until(lambda: accepts(self.port) or not self.child.running(), 10) \
                or not self.child.running():
            raise RuntimeError("mosquitto did not start on 127.0.0.1:%d (see %s)"
                               % (self.port, self.child.output))
