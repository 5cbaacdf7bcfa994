"""Where a display would be, but none is: a listener that counts who comes."""

import os
import select
import socket
import threading


class ConnectionTrap:
    """Listens where a display would be and counts who comes: an X display on
    TCP and a Wayland display on a socket file. Each caller is hung up on at
    once, so a program that tries finds no display instead of waiting."""

    def __init__(self, directory, patience):
        self.patience = patience
        self.connections = 0
        self.lock = threading.Lock()
        self.sockets = []
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for number in range(100, 1000):
            try:
                tcp.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        else:
            raise AssertionError("no free X display port on 127.0.0.1")
        self.display = f"127.0.0.1:{number}"
        self.wayland_display = os.path.join(directory, "wayland-trap")
        wayland = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        wayland.bind(self.wayland_display)
        for listener in (tcp, wayland):
            listener.listen(8)
            self.sockets.append(listener)
        self.wake_read, self.wake_write = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            ready, _, _ = select.select(self.sockets + [self.wake_read], [], [])
            if self.wake_read in ready:
                return
            for listener in ready:
                with self.lock:
                    connection, _ = listener.accept()
                    self.connections += 1
                connection.close()

    def seen(self):
        """The connections so far, those not yet taken up included."""
        with self.lock:
            waiting, _, _ = select.select(self.sockets, [], [], 0)
            return self.connections + len(waiting)

    def close(self):
        os.write(self.wake_write, b"x")
        self.thread.join(timeout=self.patience)
        for listener in self.sockets:
            listener.close()
        os.close(self.wake_read)
        os.close(self.wake_write)
