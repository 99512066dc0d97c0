#!/usr/bin/python3
"""An example parent of movik-vm, with Python 3's standard library only.

It starts the helper, waits for "booted", reaches the guest's agent through
control.sock (retrying until the agent listens: "booted" means the machine
runs, not that the guest's programs are up), opens an egress port to a small
host service of its own, has the guest say hello to that service, stops the
guest with a grace time, and reports every "error" event the helper prints.

The talk with the guest (talk_to_agent) is that of the example guest in the
movik-vm-guest package, whose agent answers "ping" with "pong" and relays a
control connection to an egress port on "egress PORT relay"; a guest of your
own speaks its own protocol there. The rest is what every parent does.

    python3 parent.py --kernel /usr/share/movik-vm/guest/bzImage \\
        --rootfs /usr/share/movik-vm/guest/rootfs.img --data ./data.img

Exit status 0 when every step worked, no "error" event came and the helper
ended with status 0; 1 otherwise.
"""

import argparse
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

EGRESS_PORT = 6001
SERVICE_SOCKET = "greeter.sock"


def say(text):
    print("parent: " + text, file=sys.stderr, flush=True)


class Helper:
    """The helper's process: command lines in, event lines out."""

    def __init__(self, command):
        self.events = queue.Queue()
        self.errors = []
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        threading.Thread(target=self._read_events, daemon=True).start()

    def _read_events(self):
        for raw in self.process.stdout:
            try:
                event = json.loads(raw)
            except ValueError:
                say("not an event line: %r" % raw)
                continue
            if event.get("event") == "error":
                # Every error is the parent's business, whenever it comes.
                self.errors.append(event.get("message", ""))
                say("the helper reports an error: " + event.get("message", ""))
            self.events.put(event)
        self.events.put(None)  # the helper closed its standard output

    def send(self, command):
        try:
            self.process.stdin.write((json.dumps(command) + "\n").encode())
            self.process.stdin.flush()
        except BrokenPipeError:
            say("the helper no longer reads its commands")

    def wait_event(self, name, timeout):
        """The next event of that name; None when the helper ended first or the
        time ran out. Events of other names are passed over."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if event is None:
                self.events.put(None)
                return None
            if event.get("event") == name:
                return event


def connect_to_agent(control_path, timeout):
    """A connection to the guest's port 5000 on which the agent has answered
    "ping". The helper accepts a client of control.sock at once and closes it
    when nothing listens on the guest's port yet, so the parent tries again."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.settimeout(max(1.0, deadline - time.monotonic()))
        try:
            client.connect(control_path)
            client.sendall(b"ping\n")
            if read_line(client) == "pong":
                return client
        except OSError:
            pass
        client.close()
        time.sleep(0.5)
    return None


def read_line(connection):
    data = b""
    while not data.endswith(b"\n"):
        piece = connection.recv(1)
        if not piece:
            break
        data += piece
    return data.decode(errors="replace").rstrip("\n")


def read_all(connection):
    data = b""
    while True:
        piece = connection.recv(65536)
        if not piece:
            return data
        data += piece


class Greeter:
    """The host service behind the egress port: for each connection, reads
    everything the guest sends and answers with a greeting."""

    def __init__(self, path):
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(8)
        self.heard = queue.Queue()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            with connection:
                text = read_all(connection).decode(errors="replace")
                self.heard.put(text)
                connection.sendall(("hello, guest; you said " + text.strip() + "\n").encode())

    def close(self):
        self.server.close()
        os.unlink(self.path)


def talk_to_agent(control_path, agent):
    """The example guest's part: the agent relays a second control connection
    to the egress port; what goes in comes out of the host service's reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as relay:
        relay.settimeout(60)
        relay.connect(control_path)
        relay.sendall(b"egress %d relay\n" % EGRESS_PORT)
        answer = read_line(relay)
        if answer != "ok":
            say("the agent did not relay: " + answer)
            return False
        relay.sendall(b"hi from the parent\n")
        relay.shutdown(socket.SHUT_WR)
        reply = read_all(relay).decode(errors="replace").strip()
    say("through the egress port: " + reply)
    if reply != "hello, guest; you said hi from the parent":
        return False
    # Asked nicely, the guest powers itself off; the stop's grace time is
    # what it gets before the helper pulls the plug.
    agent.sendall(b"poweroff\n")
    return True


def main():
    parser = argparse.ArgumentParser(description="An example parent of movik-vm.")
    parser.add_argument("--helper", default="movik-vm", help="the helper program (default: movik-vm on PATH)")
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--initrd", help="an initial ramdisk, for a distribution's kernel")
    parser.add_argument("--rootfs", required=True)
    parser.add_argument("--data", required=True, help="the data disk file (made when missing)")
    parser.add_argument("--memory-mib", default="256")
    parser.add_argument("--cpus", default="1")
    parser.add_argument("--run-dir", help="default: a new private folder")
    parser.add_argument("--boot-timeout", type=float, default=120.0, help="seconds (software emulation is slow)")
    parser.add_argument("--grace-ms", type=int, default=10000, help="the stop's grace time")
    options = parser.parse_args()

    run_dir = options.run_dir or tempfile.mkdtemp(prefix="movik-parent-")  # mode 0700
    control_path = os.path.join(run_dir, "control.sock")
    command = [options.helper, "run", "--kernel", options.kernel, "--rootfs", options.rootfs,
               "--data", options.data, "--memory-mib", options.memory_mib, "--cpus", options.cpus,
               "--run-dir", run_dir]
    if options.initrd:
        command += ["--initrd", options.initrd]

    helper = Helper(command)
    greeter = None
    agent = None
    worked = False
    try:
        if helper.wait_event("booted", options.boot_timeout) is None:
            say("the guest did not boot; see %s/console.log" % run_dir)
            return 1
        say("booted")
        agent = connect_to_agent(control_path, options.boot_timeout)
        if agent is None:
            say("the guest's agent did not answer on control.sock")
            return 1
        say("the agent answers")
        service_path = os.path.join(run_dir, SERVICE_SOCKET)
        greeter = Greeter(service_path)  # listening before the port opens
        helper.send({"op": "egress.open", "port": EGRESS_PORT, "socket": SERVICE_SOCKET})
        if helper.wait_event("egress.ready", 30) is None:
            say("the egress port did not open")
            return 1
        say("egress port %d leads to %s" % (EGRESS_PORT, service_path))
        worked = talk_to_agent(control_path, agent)
    finally:
        helper.send({"op": "stop", "graceMs": options.grace_ms})
        stopped = helper.wait_event("stopped", options.grace_ms / 1000 + 30)
        if agent is not None:
            agent.close()
        if greeter is not None:
            greeter.close()
        try:
            status = helper.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            helper.process.kill()
            status = helper.process.wait()
    if stopped is None:
        say("no \"stopped\" event")
        return 1
    say("stopped, clean: %s; the helper's status %d" % (stopped.get("clean"), status))
    if not (worked and status == 0 and not helper.errors):
        say("the guest's console is in %s/console.log" % run_dir)
        return 1
    if not options.run_dir:
        shutil.rmtree(run_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
