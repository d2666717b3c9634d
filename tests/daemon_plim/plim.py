#!/usr/bin/python3
"""A plim of the test CLIs that is a thin client of a local daemon, in Python: correct.

  plim.py poll <session> listen --setup --pulse-interval N
  plim.py send <session> <from>          the message on stdin
  plim.py hook-check                     {"session_id": ...} on stdin, or $PLIM_SESSION_ID
  plim.py stop <session>

The first listener starts a broker: it binds and listens on the Unix socket $KIV_HOME/broker.sock
(default $HOME/.kiv), then detaches the broker (fork, setsid, fork; the broker's outputs go to
/dev/null) and reaches it through that socket. The broker keeps the sessions and their messages
in memory and serves one request per line of JSON on a connection: a send queues its message and
is answered once it is queued; a hook check claims what is queued for its session's id; a stop
tells the listener to end. The listener's own connection is its stream: the broker says when a
message is pending, the listener asks to take it, and prints what it was given. The broker
serves one request at a time, so of a listener and a hook check exactly one takes a message.
It runs until it is killed, or idle for IDLE_S seconds. The socket is reached by a relative name
from $KIV_HOME, so that a long home path does not matter.
"""
import json
import os
import secrets
import selectors
import socket
import sys
import time

SOCKET = "broker.sock"
CONNECT_WAIT_S = 5.0
IDLE_S = 60.0


def kiv_home():
    home = os.environ.get("KIV_HOME")
    return home if home else os.path.join(os.environ["HOME"], ".kiv")


def fail(text):
    sys.stderr.write("plim: " + text + "\n")
    return 1


def send_line(sock, obj):
    sock.sendall((json.dumps(obj) + "\n").encode())


class Lines:
    """Reads the lines of JSON that come on a connection."""

    def __init__(self, sock):
        self.sock, self.buffer = sock, b""

    def next(self):
        while b"\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)


def connect(wait_s=CONNECT_WAIT_S):
    """A connection to the broker; None when none answers within wait_s."""
    os.chdir(kiv_home())
    deadline = time.monotonic() + wait_s
    while True:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.connect(SOCKET)
            return sock
        except OSError:
            sock.close()
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.01)


def request(obj, wait_s=CONNECT_WAIT_S):
    """The broker's answer to one request; None when there is no broker."""
    sock = connect(wait_s)
    if sock is None:
        return None
    with sock:
        send_line(sock, obj)
        return Lines(sock).next()


# --- the broker ---------------------------------------------------------------------------------


class Broker:
    def __init__(self, server):
        self.server = server
        self.selector = selectors.DefaultSelector()
        self.selector.register(server, selectors.EVENT_READ)
        self.queues = {}  # session name -> messages not yet taken
        self.ids = {}  # session id -> session name
        self.streams = {}  # session name -> the listener's connection
        self.buffers = {}  # connection -> bytes read but not yet a line

    def run(self):
        idle_since = time.monotonic()
        while True:
            events = self.selector.select(timeout=1.0)
            for key, _ in events:
                if key.fileobj is self.server:
                    self.accept()
                else:
                    self.read(key.fileobj)
            if len(self.buffers) > 0 or events:
                idle_since = time.monotonic()
            elif time.monotonic() - idle_since > IDLE_S:
                return

    def accept(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        self.buffers[conn] = b""
        self.selector.register(conn, selectors.EVENT_READ)

    def close(self, conn):
        self.selector.unregister(conn)
        del self.buffers[conn]
        for name, stream in list(self.streams.items()):
            if stream is conn:
                del self.streams[name]
        conn.close()

    def read(self, conn):
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            return self.close(conn)
        self.buffers[conn] += data
        while b"\n" in self.buffers.get(conn, b""):
            line, self.buffers[conn] = self.buffers[conn].split(b"\n", 1)
            try:
                self.serve(conn, json.loads(line))
            except (OSError, ValueError, KeyError):
                return self.close(conn)

    def serve(self, conn, req):
        op = req["op"]
        if op == "listen":
            name = req["session"]
            self.queues.setdefault(name, [])
            self.ids[req["id"]] = name
            self.streams[name] = conn
            send_line(conn, {"ok": True})
            if self.queues[name]:
                send_line(conn, {"event": "pending"})
        elif op == "take":  # the listener's claim, on its stream
            name = req["session"]
            messages, self.queues[name] = self.queues.get(name, []), []
            send_line(conn, {"messages": messages})
        elif op == "send":
            name = req["session"]
            self.queues.setdefault(name, []).append(req["body"])
            send_line(conn, {"ok": True})
            if name in self.streams:
                send_line(self.streams[name], {"event": "pending"})
        elif op == "claim":  # a hook check's
            name = self.ids.get(req["session_id"])
            messages = self.queues.get(name, []) if name else []
            if name:
                self.queues[name] = []
            send_line(conn, {"messages": messages})
        elif op == "stop":
            stream = self.streams.get(req["session"])
            if stream is not None:
                send_line(stream, {"event": "stop"})
            send_line(conn, {"ok": stream is not None})


def start_broker():
    """Binds the socket, then detaches a broker that serves it; False when another broker has
    the socket."""
    os.makedirs(kiv_home(), exist_ok=True)
    os.chdir(kiv_home())
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        server.bind(SOCKET)
    except OSError:
        server.close()
        probe = connect(0)
        if probe is not None:  # a broker serves it already
            probe.close()
            return True
        os.unlink(SOCKET)  # left by a broker that died
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(SOCKET)
    server.listen(64)
    first = os.fork()
    if first == 0:
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            Broker(server).run()
        finally:
            os._exit(0)
    server.close()
    os.waitpid(first, 0)
    return True


# --- the calls ----------------------------------------------------------------------------------


def write_info(name, session_id):
    directory = os.path.join(kiv_home(), "plimery", name)
    os.makedirs(directory, exist_ok=True)
    temporary = os.path.join(directory, "info.json.tmp")
    with open(temporary, "w") as out:
        json.dump({"session_id": session_id}, out)
    os.rename(temporary, os.path.join(directory, "info.json"))


def print_message(body):
    data = (body + "\n").encode()
    while data:
        data = data[os.write(1, data):]


def listen(name, pulse_s):
    start_broker()
    sock = connect()
    if sock is None:
        return fail("no broker answers")
    session_id = "id_" + secrets.token_hex(8)
    lines = Lines(sock)
    send_line(sock, {"op": "listen", "session": name, "id": session_id})
    if lines.next() != {"ok": True}:
        return fail("the broker refused the session")
    write_info(name, session_id)
    print_message("listening on " + name)
    sock.settimeout(pulse_s)
    while True:
        try:
            event = lines.next()
        except socket.timeout:
            event = {"event": "pending"}  # the pulse: look for what waits
        if event is None:
            return fail("the broker went away")
        if event.get("event") == "stop":
            return 0
        if event.get("event") == "pending":
            send_line(sock, {"op": "take", "session": name})
            answer = lines.next()
            while answer is not None and "messages" not in answer:
                if answer.get("event") == "stop":
                    return 0
                answer = lines.next()
            if answer is None:
                return fail("the broker went away")
            for body in answer["messages"]:
                print_message(body)


def send(name, sender):
    body = sys.stdin.buffer.read().decode()
    if body.endswith("\n"):
        body = body[:-1]
    answer = request({"op": "send", "session": name, "from": sender, "body": body})
    if answer != {"ok": True}:
        return fail("the broker did not take the message")
    return 0


def hook_check():
    try:
        payload = json.loads(sys.stdin.read() or "{}")
    except ValueError:
        payload = {}
    session_id = payload.get("session_id") or os.environ.get("PLIM_SESSION_ID", "")
    try:
        answer = request({"op": "claim", "session_id": session_id}, wait_s=0)
    except OSError:
        answer = None
    for body in (answer or {}).get("messages", []):
        print_message(body)
    return 0


def stop(name):
    answer = request({"op": "stop", "session": name}, wait_s=0)
    return 0 if answer == {"ok": True} else fail("no listener to stop")


def main(args):
    if len(args) == 6 and args[0] == "poll" and args[2:5] == ["listen", "--setup",
                                                             "--pulse-interval"]:
        return listen(args[1], float(args[5]))
    if len(args) == 3 and args[0] == "send":
        return send(args[1], args[2])
    if args == ["hook-check"]:
        return hook_check()
    if len(args) == 2 and args[0] == "stop":
        return stop(args[1])
    return fail("usage: plim.py poll|send|hook-check|stop ...")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
