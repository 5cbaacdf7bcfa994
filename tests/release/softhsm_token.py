"""A SoftHSM2 token made for one test run, in a folder of its own: its
configuration and token files there, named to the tools by SOFTHSM2_CONF
only, so nothing of the machine's own SoftHSM setup is read or changed. Keys
are generated inside it, sensitive and not extractable, and certificates
for them are issued by a throwaway authority (authority.py) and stored
beside them."""

import os
import secrets
import subprocess

from authority import openssl

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
SOFTHSM2_UTIL = "/usr/bin/softhsm2-util"
PKCS11_TOOL = "/usr/bin/pkcs11-tool"
OPENSSL = "/usr/bin/openssl"

# Made for each run, so that no file of the checkout (this one included)
# holds them: a PIN found anywhere came from the run.
PIN = "pin-" + secrets.token_hex(8)
WRONG_PIN = "wrong-" + secrets.token_hex(8)
SO_PIN = "so-pin-3381"
LABEL = "release-token"

CODE_SIGNING = ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
                "extendedKeyUsage=codeSigning"]


class Token:
    def __init__(self, folder):
        self.folder = folder
        tokens = os.path.join(folder, "tokens")
        os.makedirs(tokens, mode=0o700)
        self.config = os.path.join(folder, "softhsm2.conf")
        with open(self.config, "w") as file:
            file.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                       "log.level = ERROR\n")
        self.environment = {"SOFTHSM2_CONF": self.config}
        self.run(SOFTHSM2_UTIL, "--init-token", "--free", "--label", LABEL,
                 "--so-pin", SO_PIN, "--pin", PIN)

    def run(self, *command, input=None):
        result = subprocess.run(
            command, env={"PATH": "/usr/bin:/bin", **self.environment}, input=input,
            capture_output=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError(f"{command[0]} failed: {result.stdout}{result.stderr}")
        return result.stdout.decode(errors="replace")

    def generate_key(self, label, key_id):
        """An RSA key pair made in the token: the private key sensitive, not
        extractable; what pkcs11-tool says of it."""
        return self.run(PKCS11_TOOL, "--module", MODULE, "--login", "--pin", PIN,
                        "--keypairgen", "--key-type", "rsa:2048", "--label", label,
                        "--id", key_id, "--sensitive", "--private")

    def objects(self):
        return self.run(PKCS11_TOOL, "--module", MODULE, "--login", "--pin", PIN,
                        "--list-objects")

    def issue(self, authority, key_label, common_name, name, issued=None, days=30):
        """A code-signing certificate from authority for the token's key
        key_label, issued now or at the time issued: the PEM file name in
        the authority's folder. The request is signed in the token."""
        request = os.path.join(authority.folder, name + ".csr")
        self.request(key_label, common_name, request)
        extensions = authority.write(name + ".ext", "\n".join(CODE_SIGNING) + "\n")
        openssl("x509", "-req", "-in", request, "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", str(days), "-extfile", extensions,
                "-out", name + ".pem", cwd=authority.folder, issued=issued)
        return authority.path(name + ".pem")

    def request(self, key_label, common_name, output):
        # The engine's module is named in the environment; the PIN comes on
        # standard input.
        result = subprocess.run(
            [OPENSSL, "req", "-new", "-engine", "pkcs11", "-keyform", "engine",
             "-key", f"pkcs11:object={key_label};type=private", "-passin", "stdin",
             "-subj", "/CN=" + common_name, "-out", output],
            env={"PATH": "/usr/bin:/bin", "PKCS11_MODULE_PATH": MODULE, **self.environment},
            input=(PIN + "\n").encode(), capture_output=True, timeout=120)
        if result.returncode != 0 or not os.path.exists(output):
            raise AssertionError(f"the request for {key_label} failed: {result.stderr}")

    def store_certificate(self, pem, label, key_id):
        der = pem[:-len(".pem")] + ".der"
        openssl("x509", "-in", pem, "-outform", "der", "-out", der, cwd=self.folder)
        self.run(PKCS11_TOOL, "--module", MODULE, "--login", "--pin", PIN, "--write-object", der,
                 "--type", "cert", "--label", label, "--id", key_id)
