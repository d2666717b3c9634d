"""What the stress runner and the interrupt storm share: a pool of worker threads over numbered
runs, the scan of live processes by which they find what a run left running, and the removal
of a run's directory.

A run is a call run(index) -> result; done(index, result) is called with the pool's lock held, in
the order the runs end, and returns True to start no more runs. An exception from run() is the
runner's own trouble, not the run's: it stops the pool and is kept in `errors`.
"""
import os
import shutil
import threading
import time
from pathlib import Path


class Pool:
    def __init__(self, runs, parallel, run, done):
        self.runs, self.parallel = runs, parallel
        self.run, self.done = run, done
        self.lock = threading.Lock()
        self.next_index = 0
        self.stopping = False  # set by anyone, also by a signal handler: no run starts after
        self.errors = []

    def run_all(self, tick=None, every=0.05):
        """Runs the pool to its end, calling tick() (without the lock) every `every` seconds.
        Nothing here waits in a join, which an exception from a signal handler could cut short
        while a thread still runs."""
        workers = [threading.Thread(target=self._worker, daemon=True)
                   for _ in range(min(self.parallel, self.runs))]
        for thread in workers:
            thread.start()
        while any(thread.is_alive() for thread in workers):
            if tick is not None:
                tick()
            time.sleep(every)

    def _worker(self):
        while True:
            with self.lock:
                if self.stopping or self.next_index >= self.runs:
                    return
                index = self.next_index
                self.next_index += 1
            try:
                result = self.run(index)
            except Exception as error:
                with self.lock:
                    self.stopping = True
                    self.errors.append(f"run {index + 1}: {error!r}")
                return
            with self.lock:
                if self.done(index, result):
                    self.stopping = True


def live_processes():
    """Each process that is not a zombie, as (pid, state letter, process group id, environment
    bytes); one that ends or hides its files while it is read is left out."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
            environment = Path(f"/proc/{entry}/environ").read_bytes()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z":
            yield int(entry), fields[0], int(fields[2]), environment


def remove_tree(path):
    """Removes a run's directory, also where the run left a directory without write rights."""
    def writable_and_retry(function, name, _):
        os.chmod(os.path.dirname(name), 0o700)
        function(name)
    shutil.rmtree(path, onerror=writable_and_retry)
