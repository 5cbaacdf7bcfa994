"""Throwaway signing material, made with openssl for one test run: a
certificate authority, a code-signing certificate in PKCS#12 files, one
certificate that is not for code signing, code-signing ones that have expired
or are not valid yet, and an RFC 3161 time-stamping authority that answers on
127.0.0.1 only."""

import http.server
import os
import subprocess
import tempfile
import threading

OPENSSL = "/usr/bin/openssl"
FAKETIME = "/usr/bin/faketime"

PASSWORD = "throwaway pass phrase 7Qv"
WRONG_PASSWORD = "not the pass phrase"

# Days: the signer's certificate expires long before the others, so that a
# check after its expiry shows what a timestamp keeps valid.
SIGNER_DAYS = 2
LONG_DAYS = 3650
# Issued at these times (faketime's forms), valid for a year: one that
# expired in 2020, and one whose year begins 30 days from now.
EXPIRED_ISSUED = "2019-01-01 00:00:00"
FUTURE_ISSUED = "+30d"

EXTENSIONS = {
    "ca": ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"],
    "signer": [
        "basicConstraints=CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=codeSigning",
    ],
    "server": [
        "basicConstraints=CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
    ],
    "tsa": [
        "basicConstraints=CA:FALSE",
        "keyUsage=critical,digitalSignature,nonRepudiation",
        "extendedKeyUsage=critical,timeStamping",
    ],
}

# Its files by their names in the authority's folder, where the server runs
# openssl: a configuration file expands a $ in a value, which a checkout's
# path may hold.
TSA_CONFIG = """\
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = tsa-serial
signer_cert = tsa.pem
signer_key = tsa.key
certs = ca.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def openssl(*arguments, cwd, issued=None):
    """openssl, run as if at the time issued (faketime's forms), if given."""
    clock = [FAKETIME, "-f", issued if issued.startswith("+") else "@" + issued] if issued else []
    result = subprocess.run(
        [*clock, OPENSSL, *arguments], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
        text=True)
    if result.returncode != 0:
        raise AssertionError(f"openssl {arguments[0]} failed: {result.stderr}")


class Authority:
    """The files, by path; all of them in folder."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = self.path("ca.pem")
        self.password_file = self.write("password", PASSWORD + "\n")
        self.wrong_password_file = self.write("wrong-password", WRONG_PASSWORD + "\n")

        self.make_key_and_certificate("ca", "Throwaway Test CA", LONG_DAYS, issuer=None)
        self.make_key_and_certificate("signer", "Throwaway Code Signer", SIGNER_DAYS)
        self.make_key_and_certificate("server", "Throwaway Web Server", LONG_DAYS)
        self.make_key_and_certificate("tsa", "Throwaway Time Stamps", LONG_DAYS)
        self.make_key_and_certificate("signer", "Throwaway Expired Signer", 366,
                                      issued=EXPIRED_ISSUED, output="expired")
        self.make_key_and_certificate("signer", "Throwaway Future Signer", 365,
                                      issued=FUTURE_ISSUED, output="future")
        # Both the current format and the older ciphers that many exported
        # files still use.
        self.signer_p12 = self.export("signer", "signer.p12")
        self.legacy_signer_p12 = self.export("signer", "signer-legacy.p12", "-legacy")
        self.server_p12 = self.export("server", "server.p12")
        self.expired_p12 = self.export("expired", "expired.p12")
        self.future_p12 = self.export("future", "future.p12")
        with open(self.signer_p12, "rb") as whole:
            self.damaged_p12 = self.write("damaged.p12", whole.read()[:700])
        self.write("tsa-serial", "01\n")
        self.tsa_config = self.write("tsa.cnf", TSA_CONFIG)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path(name), mode) as file:
            file.write(content)
        return self.path(name)

    def make_key_and_certificate(self, kind, common_name, days, issuer="ca", issued=None,
                                 output=None):
        """A key and a certificate of kind (its extensions), named output
        (kind by default), issued now or at the time issued."""
        name = output or kind
        request = ["req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key"]
        request += ["-subj", "/CN=" + common_name]
        if issuer is None:
            added = [option for line in EXTENSIONS[kind] for option in ("-addext", line)]
            openssl(*request, "-x509", "-days", str(days), *added, "-out", name + ".pem",
                    cwd=self.folder)
            return
        extensions = self.write(name + ".ext", "\n".join(EXTENSIONS[kind]) + "\n")
        openssl(*request, "-out", name + ".csr", cwd=self.folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem",
                "-CAkey", issuer + ".key", "-CAcreateserial", "-days", str(days),
                "-extfile", extensions, "-out", name + ".pem", cwd=self.folder, issued=issued)

    def export(self, name, p12, *options):
        openssl("pkcs12", "-export", *options, "-inkey", name + ".key", "-in", name + ".pem",
                "-certfile", "ca.pem", "-passout", "file:" + self.password_file, "-out", p12,
                cwd=self.folder)
        return self.path(p12)


class TimestampServer:
    """An RFC 3161 authority on 127.0.0.1: each query is answered by
    `openssl ts -reply` with the throwaway time-stamping certificate."""

    def __init__(self, authority):
        config, folder = authority.tsa_config, authority.folder
        self.queries = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                owner.queries += 1
                with tempfile.TemporaryDirectory() as scratch:
                    query_file = os.path.join(scratch, "query.tsq")
                    reply_file = os.path.join(scratch, "reply.tsr")
                    with open(query_file, "wb") as file:
                        file.write(query)
                    made = subprocess.run(
                        [OPENSSL, "ts", "-reply", "-config", config, "-queryfile", query_file,
                         "-out", reply_file],
                        cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                    )
                    if made.returncode != 0:
                        self.send_error(500)
                        return
                    with open(reply_file, "rb") as file:
                        reply = file.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *arguments):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
