#!/usr/bin/env python3
"""Race probe: plays the case's schedule against the fake plim's message-store modes directly
and reports how often each mode breaks exactly-once, with and without a late listener.

usage: race_probe.py [--fake PATH] [--runs N] [--modes M,M,...] [--schedules S,S,...]
                     [--jobs P] [--stop-max-ms MS] [--seed SEED] [--check]

One run: a fresh home (with .hivo/settings.json and .hivo/LIVE_AGENT_IDS.json) in a TMPDIR of
its own; the listener `poll <s> listen --setup --pulse-interval 10` in a process group of its
own; info.json read 500 ms later; the send; 50 ms later the hook check with PLIM_SESSION_ID
and {"session_id": ...} on stdin; up to 2 s for the marker on either path; `stop <s>`; up to
12 s for the listener's exit; then the marker is counted on both outputs (it must be 1).
Schedules:
  plain  the fixed schedule as above
  stop   the listener's group is stopped (SIGSTOP) from before the send until a moment drawn
         uniformly from [0, MS] after the hook check has started, then continued (SIGCONT)
  slow   stopped from before the send as in stop, but from the hook check's start until the
         drawn moment it runs in slow motion: 1 ms slices, one every 5 ms
The listener's group is always continued and killed before its leader is reaped, so nothing
the probe stopped outlives it. A run also fails when a call exits wrongly or the fake
complains. Exit status: 1 when a correct mode failed, or with --check when a racy mode
failed in no run of the stop and slow schedules; else 0; 2 a usage error, 130 interrupted.
"""
import argparse
import concurrent.futures
import dataclasses
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

DEFAULT_FAKE = Path(__file__).resolve().parents[2] / "build" / "tests" / "fake_cli" / "fake_plim"
CORRECT_MODES = ("correct_fast", "correct_blocking_send")
RACY_MODES = ("racy_check_then_act", "racy_print_before_claim", "racy_hook_peeks",
              "racy_hook_silent_claim", "racy_listener_reprints")
# Windows of a few microseconds, which the stop and slow schedules rarely reach: known to
# --modes, left out of the default set and of --check.
NARROW_MODES = ("racy_read_print_remove", "racy_print_then_rename", "racy_send_in_place",
                "racy_listener_unfinished")
SCHEDULES = ("plain", "stop", "slow")
SLICE_ON_S = 0.001
SLICE_OFF_S = 0.004

SETTLE_S = 0.5
HOOK_PAUSE_S = 0.05
DELIVERY_S = 2.0
DELIVERY_STEP_S = 0.1
EXIT_S = 12.0
CALL_LIMIT_S = 30.0  # a short call that outlasts this is hung


@dataclasses.dataclass
class Outcome:
    kind: str  # "ok", "duplicate", "lost" or "error"
    detail: str = ""


class Groups:
    """The listener groups that are running, so that an interrupt can continue and kill them,
    and the runs' directories, so that it can remove them."""

    def __init__(self):
        self._lock = threading.Lock()
        self._groups = set()
        self._dirs = set()
        self._closing = False

    def start(self, *args, **kwargs):
        """Popen of a process group leader that is registered before anyone can interrupt."""
        with self._lock:
            if self._closing:
                raise KeyboardInterrupt
            child = subprocess.Popen(*args, start_new_session=True, **kwargs)
            self._groups.add(child.pid)
            return child

    def make_dir(self):
        with self._lock:
            if self._closing:
                raise KeyboardInterrupt
            path = Path(tempfile.mkdtemp(prefix="race-probe."))
            self._dirs.add(path)
            return path

    def remove_dir(self, path):
        with self._lock:
            self._dirs.discard(path)
        shutil.rmtree(path, ignore_errors=True)

    def release(self, pgid):
        """Continues and kills the group. Call it before its leader is reaped: until then the
        group id cannot name anyone else."""
        with self._lock:
            self._groups.discard(pgid)
        for sig in (signal.SIGCONT, signal.SIGKILL):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                pass

    def release_all(self):
        with self._lock:
            self._closing = True
            groups, dirs = list(self._groups), list(self._dirs)
        for pgid in groups:
            self.release(pgid)
        for path in dirs:
            self.remove_dir(path)


GROUPS = Groups()


def reader(stream, sink):
    """Reads stream to its end into the list sink, on a thread of its own."""
    def run():
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not chunk:
                return
            sink.append(chunk)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


class Release(threading.Thread):
    """Lets a stopped group go on at a moment `after` seconds from now, in slow motion until
    then if `slices`. cancel() lets it go on at once."""

    def __init__(self, pgid, after, slices):
        super().__init__(daemon=True)
        self._pgid, self._slices = pgid, slices
        self._end = time.monotonic() + after
        self._cancelled = threading.Event()
        self.start()

    def run(self):
        try:
            while self._slices and time.monotonic() + SLICE_ON_S < self._end:
                signal_group(self._pgid, signal.SIGCONT)
                if self._cancelled.wait(SLICE_ON_S):
                    return
                signal_group(self._pgid, signal.SIGSTOP)
                if self._cancelled.wait(min(SLICE_OFF_S, max(0.0, self._end - time.monotonic()))):
                    return
            self._cancelled.wait(max(0.0, self._end - time.monotonic()))
        finally:
            signal_group(self._pgid, signal.SIGCONT)

    def cancel(self):
        self._cancelled.set()
        self.join()


def exited(pid):
    """True once the child has exited, without reaping it (its pid stays ours)."""
    return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def make_home(tmp):
    home = Path(tempfile.mkdtemp(prefix="home.", dir=tmp))
    (home / ".hivo").mkdir()
    (home / ".hivo" / "settings.json").write_text('{"env":{},"hooks":{}}')
    (home / ".hivo" / "LIVE_AGENT_IDS.json").write_text("[]")
    return home


def call(fake, args, env, stdin_bytes=None):
    """Runs a short call; without stdin_bytes its standard input is /dev/null."""
    stdin = subprocess.DEVNULL if stdin_bytes is None else None
    done = subprocess.run([fake, *args], input=stdin_bytes, stdin=stdin, env=env,
                          capture_output=True, timeout=CALL_LIMIT_S)
    return done.returncode, done.stdout, done.stderr


def run_once(fake, mode, schedule, rng, stop_max_s):
    run_dir = GROUPS.make_dir()
    tmp = run_dir / "tmp"
    tmp.mkdir()
    log = run_dir / "fake.log"
    try:
        home = make_home(tmp)
        env = {k: v for k, v in os.environ.items() if not k.startswith("FAKE_PLIM_")}
        env.update(HOME=str(home), USERPROFILE=str(home), KIV_HOME=str(home / ".kiv"),
                   TMPDIR=str(tmp), FAKE_PLIM_MODE=mode, FAKE_PLIM_LOG=str(log))
        stamp = time.time_ns()
        session = f"torvik_{os.getpid()}_{stamp}"
        token = f"RACE_TOKEN_body_{os.getpid()}_{stamp + 1}"
        return play(fake, env, session, token, home, schedule, rng, stop_max_s, log)
    except (OSError, ValueError, KeyError, subprocess.SubprocessError) as error:
        return Outcome("error", f"{type(error).__name__}: {error}")
    finally:
        GROUPS.remove_dir(run_dir)


def play(fake, env, session, token, home, schedule, rng, stop_max_s, log):
    listener = GROUPS.start(
        [fake, "poll", session, "listen", "--setup", "--pulse-interval", "10"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    pgid = listener.pid  # the leader of its own group
    out, err = [], []
    readers = [reader(listener.stdout, out), reader(listener.stderr, err)]
    resume = None
    try:
        time.sleep(SETTLE_S)
        info = json.loads((home / ".kiv" / "plimery" / session / "info.json").read_text())
        session_id = info["session_id"]

        if schedule in ("stop", "slow"):
            os.killpg(pgid, signal.SIGSTOP)
        code, _, send_err = call(fake, ["send", session, "racesender"], env,
                                 (token + "\n").encode())
        if code != 0:
            return Outcome("error", f"send exited {code}: {send_err!r}")
        time.sleep(HOOK_PAUSE_S)

        hook_env = dict(env, PLIM_SESSION_ID=session_id)
        hook = subprocess.Popen([fake, "hook-check"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=hook_env)
        if schedule in ("stop", "slow"):
            resume = Release(pgid, rng.uniform(0, stop_max_s), slices=schedule == "slow")
        hook_out, hook_err = hook.communicate(json.dumps({"session_id": session_id}).encode(),
                                              timeout=CALL_LIMIT_S)
        if hook.returncode != 0:
            return Outcome("error", f"hook-check exited {hook.returncode}: {hook_err!r}")

        deadline = time.monotonic() + DELIVERY_S
        while time.monotonic() < deadline:
            if token.encode() in hook_out or token.encode() in b"".join(out):
                break
            time.sleep(DELIVERY_STEP_S)
        code, _, stop_err = call(fake, ["stop", session], env)
        deadline = time.monotonic() + EXIT_S
        while not exited(listener.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        if not exited(listener.pid):
            return Outcome("error", "the listener did not exit after stop")
        for thread in readers:
            thread.join()

        complaints = [line for line in log.read_text().splitlines()
                      if line.startswith("complaint")] if log.exists() else []
        if complaints:
            return Outcome("error", "; ".join(complaints))
        stream_count = b"".join(out).count(token.encode())
        hook_count = hook_out.count(token.encode())
        detail = f"stream_count={stream_count} hook_count={hook_count}"
        if stream_count + hook_count == 1:
            return Outcome("ok", detail)
        return Outcome("duplicate" if stream_count + hook_count > 1 else "lost", detail)
    finally:
        if resume is not None:
            resume.cancel()
        GROUPS.release(pgid)
        listener.wait()
        for thread in readers:
            thread.join(timeout=5)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Failure rates of the fake plim's store modes.")
    parser.add_argument("--fake", type=Path, default=DEFAULT_FAKE, help="the fake plim")
    parser.add_argument("--runs", type=int, default=50, help="runs per mode and schedule")
    parser.add_argument("--modes", default=",".join(CORRECT_MODES + RACY_MODES))
    parser.add_argument("--schedules", default=",".join(SCHEDULES))
    parser.add_argument("--jobs", type=int, default=4, help="runs at once")
    parser.add_argument("--stop-max-ms", type=float, default=300.0,
                        help="latest continue after the hook check's start")
    parser.add_argument("--seed", type=int, default=None, help="seed of the drawn moments")
    parser.add_argument("--check", action="store_true",
                        help="also fail when a racy mode is never caught by stop or slow")
    args = parser.parse_args(argv)
    args.modes = [m for m in args.modes.split(",") if m]
    args.schedules = [s for s in args.schedules.split(",") if s]
    unknown = [m for m in args.modes if m not in CORRECT_MODES + RACY_MODES + NARROW_MODES]
    unknown += [s for s in args.schedules if s not in SCHEDULES]
    if unknown or args.runs < 1 or args.jobs < 1 or args.stop_max_ms < 0:
        parser.error("unknown mode or schedule: " + ", ".join(unknown) if unknown
                     else "--runs and --jobs must be positive, --stop-max-ms not negative")
    if not os.access(args.fake, os.X_OK):
        parser.error(f"no fake plim at {args.fake}")
    return args


def main(argv):
    args = parse_args(argv)
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    print(f"seed {seed}, {args.runs} runs per mode and schedule, {args.jobs} at once", flush=True)
    jobs = [(mode, schedule, random.Random(f"{seed}/{mode}/{schedule}/{i}"))
            for mode in args.modes for schedule in args.schedules for i in range(args.runs)]
    results = {(mode, schedule): [] for mode in args.modes for schedule in args.schedules}
    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)
    try:
        futures = {pool.submit(run_once, str(args.fake), mode, schedule, rng,
                               args.stop_max_ms / 1000): (mode, schedule)
                   for mode, schedule, rng in jobs}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future]].append(future.result())
    finally:
        pool.shutdown(wait=False, cancel_futures=True)

    header = f"{'mode':<26}{'N':>5}" + "".join(f"{'fails ' + s:>14}" for s in args.schedules)
    print(header + "   failures by kind")
    correct_failed, uncaught = False, []
    for mode in args.modes:
        cells, kinds = [], []
        for schedule in args.schedules:
            outcomes = results[(mode, schedule)]
            failed = [o for o in outcomes if o.kind != "ok"]
            cells.append(f"{len(failed):>6} ({100 * len(failed) / len(outcomes):3.0f}%)")
            by_kind = {}
            for o in failed:
                by_kind[o.kind] = by_kind.get(o.kind, 0) + 1
            if by_kind:
                kinds.append(schedule + ": " + ", ".join(f"{k} {n}" for k, n in sorted(by_kind.items())))
            errors = [o.detail for o in failed if o.kind == "error"]
            if errors:
                kinds.append("first error: " + errors[0])
            correct_failed = correct_failed or (mode in CORRECT_MODES and bool(failed))
        caught = any(o.kind != "ok" for s in args.schedules if s != "plain"
                     for o in results[(mode, s)])
        if mode in RACY_MODES and not caught:
            uncaught.append(mode)
        print(f"{mode:<26}{args.runs:>5}" + "".join(f"{c:>14}" for c in cells) + "   " +
              "; ".join(kinds), flush=True)
    if args.check and uncaught:
        print("never caught: " + ", ".join(uncaught))
    return 1 if correct_failed or (args.check and uncaught) else 0


def interrupted(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, interrupted)
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        GROUPS.release_all()
        os._exit(130)
