#!/usr/bin/env python3
"""Tests of scripts/stress.py: against torvik built on the fake plim (a failing mode) and on the
reference plim, its usage errors, stand-in torviks that leave files or processes behind, hang,
or are interrupted, and stand-ins that write torvik's report: which path delivered, the
warnings, a failed run's report and the progress line.

usage: stress_test.py --stress PATH --torvik PATH --torvik-fake PATH
                     [unittest args]
"""
import argparse
import importlib.util
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
FAKE_TORVIK = HERE / "fake_torvik.sh"
# Generous bound against a hung runner; not a measure of speed.
HANG_GUARD_S = 600
paths = None


def load_stress():
    found = importlib.util.spec_from_file_location("stress", paths.stress)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def process_gone(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    return stat.rsplit(")", 1)[1].split()[0] == "Z"  # killed, not yet reaped by its new parent


class StressCase(unittest.TestCase):
    """Runs the runner with a TMPDIR of the test's own, which must be empty afterwards: the
    runner's per-run directories all go."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="stress-test-"))
        self.piddir = self.tmp / "pids"
        self.piddir.mkdir()
        self.runner_tmp = self.tmp / "tmp"
        self.runner_tmp.mkdir()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def env(self, **extra):
        return dict(os.environ, TMPDIR=str(self.runner_tmp), FAKE_TORVIK_PIDDIR=str(self.piddir),
                    **extra)

    def stress(self, *args, **extra_env):
        result = subprocess.run([sys.executable, paths.stress, *args], env=self.env(**extra_env),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=HANG_GUARD_S)
        self.assertEqual(list(self.runner_tmp.iterdir()), [], "the runner left its run directories")
        return result

    def recorded_pids(self):
        return [int(p.read_text()) for p in self.piddir.iterdir() if p.read_text().strip()]

    def assert_summary(self, output, done, of, passed, failed):
        self.assertRegex(output,
                         rf"(?m)^runs: {done} of {of}\b.*, passed: {passed}, failed: {failed}$")


class AgainstFakeCli(StressCase):
    def test_stops_at_the_first_failure_and_prints_its_report(self):
        runs = 200
        result = self.stress("--runs", str(runs), "--parallel", "4", paths.torvik_fake,
                             FAKE_PLIM_MODE="one_in_three")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        out = result.stdout
        done = int(re.search(r"(?m)^runs: (\d+) of 200 \(stopped at the first failure\)", out)[1])
        self.assertLess(done, runs // 2)
        # The whole pretty report of the failed run: its position, message and closing line.
        self.assertRegex(out, r"==== run \d+ failed: equality check failed: exactly-once invariant"
                              r" violated ====\n(?s:.*)\nat .*exactly_once\.cpp:\d+:\d+\n"
                              r"equality check failed: exactly-once invariant violated: .*\n"
                              r"(?s:.*)result: 0 passed, 1 failed")
        self.assertRegex(out,
                         r"(?m)^ +\d+  equality check failed: exactly-once invariant violated$")


def records_its_runs(torvik):
    """Whether this torvik's case fills the run record (its pass names the delivering path)."""
    out = subprocess.run([torvik, "--color", "never"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=HANG_GUARD_S).stdout
    return "  delivered by: " in out


class AgainstReferenceCli(StressCase):
    def test_swept_delay_passes_and_both_paths_deliver(self):
        if not records_its_runs(paths.torvik):
            self.skipTest("this torvik's case records no timeline, so no delivered_by either")
        # Run 1 claims at once (the stream wins); with up to 1 s of delay the later runs'
        # listeners mostly claim after the hook check, 50 ms after the send.
        result = self.stress("--runs", "16", "--parallel", "4", "--claim-delay-max-us", "1000000",
                             paths.torvik)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_summary(result.stdout, 16, 16, 16, 0)
        split = re.search(r"(?m)^delivered by: stream (\d+) \([\d.]+%\), hook (\d+) \([\d.]+%\), "
                          r"in 16 passed runs$", result.stdout)
        self.assertIsNotNone(split, result.stdout)
        stream, hook = map(int, split.groups())
        self.assertGreater(stream, 0)
        self.assertGreater(hook, 0)
        self.assertEqual(stream + hook, 16)
        self.assertNotIn("WARNING", result.stdout)
        self.assertRegex(result.stdout,
                         r"(?m)^wall time: median \d+\.\d{3} s, slowest \d+\.\d{3} s$")




class Usage(StressCase):
    def test_usage_errors_exit_2_and_run_nothing(self):
        rows = [
            (["--runs", "0"], "--runs must be at least 1"),
            (["--parallel", "-1"], "--parallel must be at least 1"),
            (["--cpu-load", "x"], "--cpu-load"),
            (["--claim-delay-max-us", "-5"], "--claim-delay-max-us must not be negative"),
            (["--timeout", "0"], "--timeout must be positive"),
            (["--bogus"], "--bogus"),
            ([str(self.tmp / "no-such-torvik")], "is not an executable file"),
            ([str(FAKE_TORVIK), "extra"], "extra"),
        ]
        for args, problem in rows:
            with self.subTest(args=args):
                result = self.stress(*args, FAKE_TORVIK_MODE="hang")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage:", result.stderr)
                self.assertIn(problem, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(self.recorded_pids(), [])


    def test_installed_it_names_no_default_and_wants_a_torvik(self):
        # The installed layout: bin/torvik-stress, a link to share/torvik/scripts/stress.py.
        prefix = self.tmp / "prefix"
        scripts = prefix / "share" / "torvik" / "scripts"
        scripts.mkdir(parents=True)
        for name in ("stress.py", "runpool.py"):
            shutil.copy(Path(paths.stress).parent / name, scripts / name)
        (prefix / "bin").mkdir()
        command = prefix / "bin" / "torvik-stress"
        command.symlink_to("../share/torvik/scripts/stress.py")
        shown = subprocess.run([sys.executable, command, "--help"], capture_output=True,
                               text=True, timeout=HANG_GUARD_S)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertNotIn("default: ", shown.stdout)
        self.assertIn("the check that torvik_add_check made in your build (required)",
                      " ".join(shown.stdout.split()))
        result = subprocess.run([sys.executable, command], env=self.env(),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=HANG_GUARD_S)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("TORVIK is required", result.stderr)
        self.assertEqual(result.stdout, "")


class Misbehaving(StressCase):
    def test_files_left_in_tmpdir_fail_every_run_with_keep_going(self):
        result = self.stress("--runs", "3", "--parallel", "2", "--keep-going", str(FAKE_TORVIK),
                             FAKE_TORVIK_MODE="leave")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        out = result.stdout
        self.assert_summary(out, 3, 3, 0, 3)
        self.assertRegex(out, r"(?m)^ +3  left files behind$")
        self.assertIn("fake torvik: left a stray file", out)  # stderr is part of the report
        self.assertIn("left files behind in TMPDIR: stray-file", out)

    def test_processes_left_in_the_group_are_a_failure_and_are_killed(self):
        result = self.stress("--runs", "5", str(FAKE_TORVIK), FAKE_TORVIK_MODE="linger")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"==== run \d failed: left processes behind ====")
        pids = self.recorded_pids()
        self.assertTrue(pids)
        for pid in pids:
            self.assertTrue(process_gone(pid), f"pid {pid} still runs")

    def test_hung_run_is_killed_with_its_children_and_counted(self):
        result = self.stress("--runs", "2", "--parallel", "2", "--timeout", "1", "--keep-going",
                             str(FAKE_TORVIK), FAKE_TORVIK_MODE="hang")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assert_summary(result.stdout, 2, 2, 0, 2)
        self.assertRegex(result.stdout, r"(?m)^ +2  timed out after 1 s$")
        pids = self.recorded_pids()
        self.assertEqual(len(pids), 2)
        for pid in pids:
            self.assertTrue(process_gone(pid), f"pid {pid} still runs")

    def test_interrupt_kills_the_runs_and_cleans_up(self):
        proc = subprocess.Popen([sys.executable, paths.stress, "--runs", "10", "--parallel", "2",
                                 "--cpu-load", "1", str(FAKE_TORVIK)],
                                env=self.env(FAKE_TORVIK_MODE="hang"), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + HANG_GUARD_S
        while len(self.recorded_pids()) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG_GUARD_S)
        self.assertEqual(proc.returncode, 130, out + err)
        self.assertRegex(out, r"(?m)^runs: 0 of 10 \(interrupted\), passed: 0, failed: 0$")
        for pid in self.recorded_pids():
            self.assertTrue(process_gone(pid), f"pid {pid} still runs")
        self.assertEqual(list(self.runner_tmp.iterdir()), [])


class Report(StressCase):
    """Stand-ins that write torvik's report."""

    def test_a_path_that_never_delivered_is_named_loudly(self):
        rows = [("stream", "hook 0 (0.0%)", "WARNING: the hook check delivered in none of 4 runs"),
                ("hook", "stream 0 (0.0%)", "WARNING: the stream delivered in none of 4 runs")]
        for delivered, split, warning in rows:
            with self.subTest(delivered=delivered):
                result = self.stress("--runs", "4", str(FAKE_TORVIK), FAKE_TORVIK_MODE="pass",
                                     FAKE_TORVIK_DELIVERED=delivered)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, rf"(?m)^delivered by: .*{re.escape(split)}.*, "
                                                r"in 4 passed runs$")
                self.assertRegex(result.stdout, rf"(?m)^{warning}: that path was never exercised$")

    def test_a_torvik_that_does_not_say_is_not_taken_for_one_path(self):
        result = self.stress("--runs", "2", str(FAKE_TORVIK), FAKE_TORVIK_MODE="pass",
                             FAKE_TORVIK_DELIVERED="none")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^delivered by: not reported .* in 2 passed runs$")
        self.assertNotIn("WARNING", result.stdout)

    def test_warnings_of_passed_runs_are_counted(self):
        result = self.stress("--runs", "3", str(FAKE_TORVIK), FAKE_TORVIK_MODE="pass",
                             FAKE_TORVIK_WARNING="the listener did not exit after the stop")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^warnings, in 3 runs:\n +3  the listener did not "
                                        r"exit after the stop$")

    def test_failed_run_report_shows_the_record(self):
        result = self.stress("--runs", "1", str(FAKE_TORVIK), FAKE_TORVIK_MODE="fail")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        # The run's own report, as it wrote it.
        self.assertIn(
            "==== run 1 failed: equality check failed: exactly-once invariant violated ====\n"
            "running 1 case\n"
            "test fake_case ... FAILED (2.500s)\n"
            "\n"
            "failures:\n"
            "\n"
            "---- fake_case ----\n"
            "at /src/scenario/exactly_once.cpp:172:16\n"
            "equality check failed: exactly-once invariant violated: stream_count=0 hook_count=0"
            " (expected total=1)\n"
            "stream stdout: \"\"\n"
            "---- fake_case record ----\n"
            "plim: /fake/plim\n"
            "timeline:\n"
            "    +    0.0 ms  listener  started pid 7\n"
            "    +  512.3 ms  send  exited 0\n"
            "warning: the listener exited by itself before the stop (exit status 1)\n"
            "stderr of listener (truncated):\n"
            "    Traceback (most recent call last):\n"
            "    ValueError: boom\n"
            "\n"
            "result: 0 passed, 1 failed, 0 skipped\n"
            "stress: exit status 101\n"
            "==== end of run 1 ====\n", result.stdout)
        self.assertRegex(result.stdout, r"(?m)^warnings, in 1 runs:\n +1  the listener exited by "
                                        r"itself before the stop \(exit status 1\)$")


class Progress(StressCase):
    RUNS = ("--runs", "3", "--parallel", "1")

    def test_a_line_every_few_seconds_when_not_on_a_terminal(self):
        result = self.stress(*self.RUNS, "--progress-every", "0.3", str(FAKE_TORVIK),
                             FAKE_TORVIK_MODE="pass", FAKE_TORVIK_SLEEP="0.5")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        self.assertGreaterEqual(len(lines), 2, result.stderr)
        for line in lines:
            self.assertRegex(line, r"^stress: [0-3] of 3 runs done, \d passed, 0 failed, [01] "
                                   r"running; delivered by stream \d, hook 0 \(\d+ s\)$")
        self.assertNotIn("\r", result.stderr)
        self.assertNotIn("stress: ", result.stdout.split("\n", 1)[1])  # none among the report

    def test_no_progress_when_asked(self):
        result = self.stress(*self.RUNS, "--progress-every", "0", str(FAKE_TORVIK),
                             FAKE_TORVIK_MODE="pass", FAKE_TORVIK_SLEEP="0.5")
        self.assertEqual(result.stderr, "")

    def test_one_line_updated_in_place_on_a_terminal(self):
        controller, terminal = pty.openpty()
        try:
            proc = subprocess.Popen([sys.executable, paths.stress, *self.RUNS, str(FAKE_TORVIK)],
                                    env=self.env(FAKE_TORVIK_MODE="pass", FAKE_TORVIK_SLEEP="0.5"),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=terminal, text=True)
            os.close(terminal)
            terminal = None
            shown = b""
            while True:
                try:
                    chunk = os.read(controller, 4096)
                except OSError:  # the terminal's last writer has gone
                    break
                if not chunk:
                    break
                shown += chunk
            out, _ = proc.communicate(timeout=HANG_GUARD_S)
        finally:
            os.close(controller)
            if terminal is not None:
                os.close(terminal)
        self.assertEqual(proc.returncode, 0, out)
        text = shown.decode()
        draws = text.split("\r\x1b[K")
        self.assertGreaterEqual(len(draws), 3, repr(text))
        self.assertEqual(draws[0], "")
        self.assertEqual(draws[-1], "")  # the line is taken off before the summary
        self.assertNotIn("\n", text)
        self.assertTrue(any(d.startswith("stress: 1 of 3 runs done") for d in draws), repr(text))


class FailureKind(unittest.TestCase):
    def test_kinds_of_the_failure_forms(self):
        stress = load_stress()
        rows = [
            ("equality check failed: exactly-once invariant violated: stream_count=1 hook_count=1"
             " (expected total=1)", "equality check failed: exactly-once invariant violated"),
            ("equality check failed: send must exit 0; stderr: boom",
             "equality check failed: send must exit 0; stderr"),
            ("info.json missing: OsError { kind: NotFound, code: 2, message: \"No such file\" }",
             "info.json missing"),
            ("unexpected error: Error { kind: WriteZero, message: \"x\" }", "unexpected error"),
            ("missing value", "missing value"),
        ]
        for first_line, kind in rows:
            with self.subTest(first_line=first_line):
                self.assertEqual(stress.failure_kind(first_line), kind)

    def test_report_lines_are_read_from_passes_and_failures(self):
        stress = load_stress()
        failed = ("running 1 case\ntest c ... FAILED (0.100s)\n\nfailures:\n\n---- c ----\n"
                  "at /src/x.cpp:1:2\ninfo.json parse: x\ny\n---- c output ----\nwarning: printed\n"
                  "---- c record ----\nplim: /p\nwarning: late\nstderr of send:\n"
                  "    warning: its own\n\nresult: 0 passed, 1 failed, 0 skipped\n")
        passed = ("running 1 case\ntest c ... ok (0.100s)\n  delivered by: hook\n"
                  "  warning: slow stop\n\nresult: 1 passed, 0 failed, 0 skipped\n")
        # An explored run's line names the run it times.
        explored = ("plim under test: /p\nrunning 1 case\n"
                    "test c ... ok (0.100s for run 16 of 16)\n  delivered by: stream\n"
                    "  seed: 5\n\nresult: 1 passed, 0 failed, 0 skipped\n")
        rows = [(failed, stress.Report("info.json parse: x", None, ["late"])),
                (passed, stress.Report(None, "hook", ["slow stop"])),
                (explored, stress.Report(None, "stream", [])),
                ("torvik: a line of another kind\n", stress.Report())]
        for text, report in rows:
            with self.subTest(text=text):
                self.assertEqual(stress.read_report(text), report)


def main():
    global paths
    parser = argparse.ArgumentParser()
    for name in ("--stress", "--torvik", "--torvik-fake"):
        parser.add_argument(name, required=True)
    paths, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
