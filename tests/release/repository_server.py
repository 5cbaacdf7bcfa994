"""A release's dist/ served over HTTP on 127.0.0.1, as it will be published:
the folder served can be changed between requests (a newer release, or a
tampered copy, at the same address)."""

import functools
import http.server
import os
import threading


class Server:
    def __init__(self, port, folder):
        self.folder = folder
        self.requests = []
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def translate_path(self, path):
                self.directory = server.folder
                return super().translate_path(path)

            def log_message(self, format, *arguments):
                server.requests.append(format % arguments)

        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", port), functools.partial(Handler, directory=folder))
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{port}/"

    def serve(self, folder):
        if not os.path.isdir(folder):
            raise AssertionError(f"nothing to serve in {folder}")
        self.folder = folder

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
