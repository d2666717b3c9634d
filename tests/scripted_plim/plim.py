#!/usr/bin/python3
"""A small plim of the test CLIs, in Python: correct, with files, so that torvik's holds and
the cost of its system-call interception are seen on an interpreter (thousands of system
calls at start-up).

  plim.py poll <session> listen --setup --pulse-interval N
  plim.py send <session> <from>          the message on stdin
  plim.py hook-check                     {"session_id": ...} on stdin, or $PLIM_SESSION_ID
  plim.py stop <session>

State under $KIV_HOME (default $HOME/.kiv): plimery/<session>/ holds info.json (written to a
temporary file, then renamed), tmp/, new/, cur/, the listener's lock and the stop request. A
send writes tmp/X, then renames it to new/X. A claim is rename(new/X, cur/X): of any number of
claimers exactly one wins, and only the winner prints. The listener waits on inotify (through
ctypes) for new messages and for the stop request, and rescans every pulse interval.
"""
import ctypes
import errno
import fcntl
import json
import os
import secrets
import select
import struct
import sys
import time

MAX_MESSAGE = 64 * 1024
STOP_WAIT_S = 10.0
IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x08
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000


def kiv_home():
    home = os.environ.get("KIV_HOME")
    return home if home else os.path.join(os.environ["HOME"], ".kiv")


def session_dir(name):
    return os.path.join(kiv_home(), "plimery", name)


def fail(text):
    sys.stderr.write("plim: " + text + "\n")
    return 1


def print_message(data):
    if not data.endswith(b"\n"):
        data += b"\n"
    while data:
        data = data[os.write(1, data):]


def claim_and_print(directory):
    """Claims each waiting message (oldest first) and prints the ones it won."""
    fresh, cur = os.path.join(directory, "new"), os.path.join(directory, "cur")
    try:
        names = sorted(n for n in os.listdir(fresh) if not n.startswith("."))
    except FileNotFoundError:
        return
    for name in names:
        taken = os.path.join(cur, name)
        try:
            os.rename(os.path.join(fresh, name), taken)
        except FileNotFoundError:
            continue  # another claimer won
        with open(taken, "rb") as message:
            data = message.read()
        print_message(data)
        os.unlink(taken)


def write_atomically(path, data):
    temporary = path + ".tmp." + str(os.getpid())
    with open(temporary, "wb") as out:
        out.write(data)
    os.rename(temporary, path)


class Inotify:
    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")

    def watch(self, path, mask):
        if self.libc.inotify_add_watch(self.fd, os.fsencode(path), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)

    def wait(self, seconds):
        """The names of the events that came within `seconds`."""
        ready = select.poll()
        ready.register(self.fd, select.POLLIN)
        ready.poll(max(0, int(seconds * 1000)))
        names = []
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except BlockingIOError:
                return names
            at = 0
            while at < len(chunk):
                _, _, _, length = struct.unpack_from("iIII", chunk, at)
                names.append(chunk[at + 16:at + 16 + length].rstrip(b"\0").decode())
                at += 16 + length


def listen(name, pulse):
    directory = session_dir(name)
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    lock = open(os.path.join(directory, "lock"), "wb")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    stop = os.path.join(directory, "stop")
    if os.path.exists(stop):
        os.unlink(stop)
    events = Inotify()
    events.watch(os.path.join(directory, "new"), IN_MOVED_TO | IN_CLOSE_WRITE)
    events.watch(directory, IN_MOVED_TO)
    info = {"session_id": secrets.token_hex(16), "pid": os.getpid(), "started": time.time()}
    write_atomically(os.path.join(directory, "info.json"), json.dumps(info).encode())
    while True:
        claim_and_print(directory)
        if os.path.exists(stop):
            claim_and_print(directory)
            return 0
        events.wait(pulse)


def send(name):
    directory = session_dir(name)
    if not os.path.isfile(os.path.join(directory, "info.json")):
        return fail("no session " + name)
    data = sys.stdin.buffer.read(MAX_MESSAGE + 1)
    if len(data) > MAX_MESSAGE:
        return fail("the message is larger than %d bytes" % MAX_MESSAGE)
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return fail("the message is not UTF-8")
    message = "%020d.%d" % (time.time_ns(), os.getpid())
    temporary = os.path.join(directory, "tmp", message)
    with open(temporary, "wb") as out:
        out.write(data)
    os.rename(temporary, os.path.join(directory, "new", message))
    return 0


def hook_check():
    session_id = None
    try:
        payload = json.loads(sys.stdin.buffer.read() or b"{}")
        session_id = payload.get("session_id") if isinstance(payload, dict) else None
    except ValueError as error:
        fail("the hook payload is not JSON: %s" % error)
    session_id = session_id or os.environ.get("PLIM_SESSION_ID")
    if not session_id:
        fail("no session id")
        return 0
    sessions = os.path.join(kiv_home(), "plimery")
    for name in sorted(os.listdir(sessions)) if os.path.isdir(sessions) else []:
        try:
            with open(os.path.join(sessions, name, "info.json"), "rb") as info:
                if json.load(info).get("session_id") == session_id:
                    claim_and_print(os.path.join(sessions, name))
                    return 0
        except (OSError, ValueError):
            continue
    fail("no session with id " + session_id)
    return 0


def stop(name):
    directory = session_dir(name)
    if not os.path.isdir(directory):
        return fail("no session " + name)
    write_atomically(os.path.join(directory, "stop"), b"")
    # The listener holds the lock for its whole life: it is free once the listener has exited.
    with open(os.path.join(directory, "lock"), "ab") as lock:
        deadline = time.monotonic() + STOP_WAIT_S
        while time.monotonic() < deadline:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return 0
            except OSError as error:
                if error.errno not in (errno.EAGAIN, errno.EACCES):
                    raise
            time.sleep(0.005)
    return fail("the listener did not exit")


def main(argv):
    if len(argv) >= 5 and argv[0] == "poll" and argv[2:4] == ["listen", "--setup"]:
        pulse = float(argv[argv.index("--pulse-interval") + 1]) if "--pulse-interval" in argv else 10
        return listen(argv[1], pulse)
    if len(argv) == 3 and argv[0] == "send":
        return send(argv[1])
    if argv == ["hook-check"]:
        return hook_check()
    if len(argv) == 2 and argv[0] == "stop":
        return stop(argv[1])
    return fail("usage: plim.py poll S listen --setup --pulse-interval N | send S FROM | "
                "hook-check | stop S")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
