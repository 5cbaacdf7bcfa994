"""A watch on every process of the machine for a secret (a PIN, a
passphrase) in its command line or environment, for the length of a run: of
the processes that a run did not start, and of command lines rewritten after
a start, which exec_trace's record of each start does not see. A sample, not
a proof: how often it looked says nothing, and nothing counts it."""

import os
import threading
import time

# Seconds between two looks at every process.
SAMPLE_INTERVAL = 0.02


class Sampler:
    """Looks at every process's command line and environment, again and
    again, until stopped: where the secret was found."""

    def __init__(self, secret):
        self.secret = secret.encode()
        self.found = []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.stopping.is_set():
            for pid in (name for name in os.listdir("/proc") if name.isdigit()):
                for kind in ("cmdline", "environ"):
                    try:
                        with open(f"/proc/{pid}/{kind}", "rb") as file:
                            if self.secret in file.read():
                                self.found.append((pid, kind))
                    except OSError:
                        pass  # ended since it was listed
            time.sleep(SAMPLE_INTERVAL)

    def stop(self):
        self.stopping.set()
        self.thread.join()
