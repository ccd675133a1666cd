"""`tilv2patch package` signing as a release machine signs, run as a real process: a CA made by
the test with a code-signing certificate under it, the key as an encrypted PEM or a PKCS#12
file, an RFC 3161 time-stamp server on the loopback address (`openssl ts -reply` behind a small
HTTP handler), and the password typed on a real terminal (tmux). Every signed output is checked
with `osslsigncode verify -CAfile` (and `-TSA-CAfile` for the time stamp) and must still lead
to its patch data.

The tool is TILV2PATCH (the native build), the unsigned updater comes from FAKE_UPDATER.
"""

from __future__ import annotations

import http.server
import os
import random
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

TOOL = Path(os.environ.get("TILV2PATCH", "tilv2patch"))
FAKE_UPDATER = Path(os.environ.get("FAKE_UPDATER", "fake_updater"))
PASSWORD = "correct horse 7"
HANG = 60  # seconds; reached only when something hangs


# The time-stamp server is on the loopback address: no proxy of the machine may come between;
# the test's own tmux server is no nested session of one the test may run in.
CLEAN_ENV = {key: value for key, value in os.environ.items()
             if key.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "tmux")}


def run(*command: str | Path, **options) -> subprocess.CompletedProcess:
    options.setdefault("stdin", subprocess.DEVNULL)
    options.setdefault("env", CLEAN_ENV)
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=HANG, **options)


def openssl(*args: str | Path) -> None:
    made = run("openssl", *args)
    assert made.returncode == 0, made.stderr


def wait_until(condition, what: str):
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


@dataclass(frozen=True)
class Pki:
    ca: Path           # the self-signed root, what verify is given with -CAfile
    certificate: Path  # the code-signing certificate issued by the root
    plain_key: Path
    encrypted_key: Path
    pkcs12: Path
    password_file: Path
    tsa_certificate: Path
    tsa_key: Path
    other_ca: Path     # a root that issued nothing here


def issue(work: Path, name: str, ca: Path, ca_key: Path, usage: str, passout: str | None) -> Path:
    key, request, extensions = work / f"{name}.key", work / f"{name}.csr", work / f"{name}.ext"
    extensions.write_text(f"basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                          f"extendedKeyUsage={usage}\n")
    openssl("req", "-new", "-newkey", "rsa:2048", "-subj", f"/CN=Tilv 2 test {name}",
            "-keyout", key, "-out", request,
            *(["-passout", passout] if passout else ["-nodes"]))
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-extfile", extensions, "-out", work / f"{name}.pem")
    return key


@pytest.fixture(scope="module")
def pki(tmp_path_factory) -> Pki:
    work = tmp_path_factory.mktemp("pki")
    ca, ca_key = work / "ca.pem", work / "ca.key"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Tilv 2 test root", "-keyout", ca_key, "-out", ca,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    password_file = work / "password.txt"
    password_file.write_text(PASSWORD + "\n")
    encrypted_key = issue(work, "signer", ca, ca_key, "codeSigning",
                          f"file:{password_file}")
    plain_key = work / "signer-plain.key"
    openssl("pkey", "-in", encrypted_key, "-passin", f"file:{password_file}", "-out", plain_key)
    pkcs12 = work / "signer.p12"
    openssl("pkcs12", "-export", "-in", work / "signer.pem", "-inkey", plain_key,
            "-certfile", ca, "-passout", f"file:{password_file}", "-out", pkcs12)
    tsa_key = issue(work, "tsa", ca, ca_key, "critical,timeStamping", None)
    other_ca = work / "other-ca.pem"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Tilv 2 test other root", "-keyout", work / "other-ca.key",
            "-out", other_ca, "-addext", "basicConstraints=critical,CA:TRUE")
    return Pki(ca, work / "signer.pem", plain_key, encrypted_key, pkcs12, password_file,
               work / "tsa.pem", tsa_key, other_ca)


@pytest.fixture(scope="module")
def inputs(tmp_path_factory) -> tuple[Path, Path]:
    """The unsigned updater and real patch data built by the tool."""
    work = tmp_path_factory.mktemp("inputs")
    rng = random.Random(25)
    engine = rng.randbytes(40_000)
    for name, content in (("old", engine), ("new", engine[:20_000] + b"new" + engine[20_000:])):
        (work / name / "TLBin").mkdir(parents=True)
        (work / name / "TLBin" / "engine.dll").write_bytes(content)
    updater, patch = work / "updater.exe", work / "update.tlp"
    assert run(FAKE_UPDATER, updater).returncode == 0
    built = run(TOOL, "build", work / "old", work / "new", "-o", patch)
    assert built.returncode == 0, built.stderr
    return updater, patch


class TimeStampServer:
    """RFC 3161 over HTTP on 127.0.0.1: each POSTed application/timestamp-query is answered by
    `openssl ts -reply`, signed with the test's TSA certificate."""

    def __init__(self, pki: Pki, work: Path):
        self.requests: list[str] = []
        config = work / "tsa.cnf"
        config.write_text(
            "[tsa]\ndefault_tsa = test_tsa\n[test_tsa]\n"
            f"serial = {work / 'tsa.serial'}\nsigner_digest = sha256\n"
            "default_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256, sha384, sha512\n"
            "accuracy = secs:1\ness_cert_id_chain = no\n")
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                server.requests.append(self.headers.get("Content-Type", ""))
                with tempfile.TemporaryDirectory(dir=work) as scratch:
                    query, reply = Path(scratch, "query.tsq"), Path(scratch, "reply.tsr")
                    query.write_bytes(body)
                    answered = run("openssl", "ts", "-reply", "-config", config, "-queryfile",
                                   query, "-signer", pki.tsa_certificate, "-inkey", pki.tsa_key,
                                   "-chain", pki.ca, "-out", reply)
                    data = reply.read_bytes() if answered.returncode == 0 else b""
                self.send_response(200 if data else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/tsa"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(scope="module")
def tsa(pki, tmp_path_factory):
    server = TimeStampServer(pki, tmp_path_factory.mktemp("tsa"))
    yield server
    server.close()


def verify(pki: Pki, shipped: Path, *extra: str | Path) -> subprocess.CompletedProcess:
    return run("osslsigncode", "verify", "-CAfile", pki.ca, *extra, "-in", shipped)


def assert_leads_to_patch_data(shipped: Path, updater: Path) -> None:
    shown = run(TOOL, "show", shipped)
    assert shown.returncode == 0, shown.stderr
    assert f"patch data at offset {updater.stat().st_size}\n" in shown.stdout, shown.stdout


def assert_nothing_written(output: Path) -> None:
    leftovers = [p.name for p in output.parent.iterdir() if p.name.startswith(output.name)]
    assert leftovers == []


SIGNERS = {
    "encrypted PEM key and a password file": lambda p: [
        "--sign-cert", p.certificate, "--sign-key", p.encrypted_key,
        "--sign-password-file", p.password_file],
    "PKCS#12 and a password file": lambda p: [
        "--sign-pkcs12", p.pkcs12, "--sign-password-file", p.password_file],
}


@pytest.mark.parametrize("signer", SIGNERS.values(), ids=SIGNERS.keys())
def test_signed_and_time_stamped_output_verifies_with_the_chain(pki, inputs, tsa, tmp_path,
                                                                signer):
    updater, patch = inputs
    shipped = tmp_path / "TheTilv2Update.exe"
    before = len(tsa.requests)
    packaged = run(TOOL, "package", updater, patch, "-o", shipped, *signer(pki),
                   "--sign-timestamp", tsa.url)
    assert packaged.returncode == 0, packaged.stdout + packaged.stderr
    assert f"time-stamped by {tsa.url}" in packaged.stdout
    assert tsa.requests[before:] == ["application/timestamp-query"]

    verified = verify(pki, shipped, "-TSA-CAfile", pki.ca)
    assert verified.returncode == 0, verified.stdout + verified.stderr
    assert "Signature verification: ok" in verified.stdout
    # The RFC 3161 counter-signature is in the signature, and it checks out against the test
    # root; against another root it does not (verify then still exits 0, so the text counts).
    signature = tmp_path / "signature.der"
    assert run("osslsigncode", "extract-signature", "-in", shipped, "-out", signature) \
        .returncode == 0
    parsed = run("openssl", "asn1parse", "-inform", "DER", "-in", signature)
    assert ":1.3.6.1.4.1.311.3.3.1" in parsed.stdout  # szOID_RFC3161_counterSign
    signature.unlink()
    stamp_ok = re.compile(r"^Timestamp Server Signature verification: ok$", re.MULTILINE)
    assert stamp_ok.search(verified.stdout), verified.stdout
    assert not stamp_ok.search(verify(pki, shipped, "-TSA-CAfile", pki.other_ca).stdout)
    assert_leads_to_patch_data(shipped, updater)
    assert sorted(p.name for p in tmp_path.iterdir()) == [shipped.name]


def test_plain_key_signs_without_a_password_and_the_chain_is_needed(pki, inputs, tmp_path):
    updater, patch = inputs
    shipped = tmp_path / "TheTilv2Update.exe"
    packaged = run(TOOL, "package", updater, patch, "-o", shipped, "--sign-cert",
                   pki.certificate, "--sign-key", pki.plain_key)
    assert packaged.returncode == 0, packaged.stderr
    assert verify(pki, shipped).returncode == 0
    # The test root is in no system store: without -CAfile the chain cannot be built.
    assert run("osslsigncode", "verify", "-in", shipped).returncode != 0
    assert_leads_to_patch_data(shipped, updater)


def test_unreachable_time_stamp_server_fails_and_writes_nothing(pki, inputs, tmp_path):
    updater, patch = inputs
    with http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler) as idle:
        url = f"http://127.0.0.1:{idle.server_address[1]}/tsa"  # bound, closed before use
    shipped = tmp_path / "TheTilv2Update.exe"
    packaged = run(TOOL, "package", updater, patch, "-o", shipped, "--sign-cert",
                   pki.certificate, "--sign-key", pki.plain_key, "--sign-timestamp", url)
    assert packaged.returncode == 1
    assert f"osslsigncode could not sign with {pki.certificate} and {pki.plain_key}, " \
           f"time stamp from {url}" in packaged.stderr
    assert_nothing_written(shipped)


NO_PASSWORD = {
    "encrypted PEM key": (lambda p: ["--sign-cert", p.certificate, "--sign-key",
                                     p.encrypted_key], "the key {encrypted_key}", "."),
    "PKCS#12": (lambda p: ["--sign-pkcs12", p.pkcs12], "the PKCS#12 file {pkcs12}",
                " (an empty file for a PKCS#12 file without a password)."),
}


@pytest.mark.parametrize("signer, what, tail", NO_PASSWORD.values(), ids=NO_PASSWORD.keys())
def test_no_terminal_refuses_and_the_signer_never_asks(pki, inputs, tmp_path, signer, what,
                                                       tail):
    updater, patch = inputs
    shipped = tmp_path / "TheTilv2Update.exe"
    # No controlling terminal at all, and standard input from /dev/null: a build job.
    packaged = run(TOOL, "package", updater, patch, "-o", shipped, *signer(pki),
                   start_new_session=True)
    named = what.format(**{k: str(v) for k, v in vars(pki).items()})
    assert packaged.returncode == 1
    assert packaged.stderr == (f"tilv2patch package: {named} needs its password, and it is not "
                               "asked: standard input is not a terminal. Give it with "
                               f"--sign-password-file FILE{tail}\n")
    assert "pass phrase" not in packaged.stdout + packaged.stderr
    assert_nothing_written(shipped)


def test_password_files(pki, inputs, tmp_path):
    updater, patch = inputs
    shipped = tmp_path / "TheTilv2Update.exe"
    empty, long = tmp_path / "empty.txt", tmp_path / "long.txt"
    empty.write_bytes(b"")
    long.write_text("x" * 1025 + "\n")
    missing = tmp_path / "missing.txt"
    encrypted = ["--sign-cert", pki.certificate, "--sign-key", pki.encrypted_key]
    refusals = [
        (encrypted + ["--sign-password-file", missing],
         f"cannot read the password file {missing}"),
        (encrypted + ["--sign-password-file", empty],
         f"the password file {empty} is empty, and the key {pki.encrypted_key} is encrypted"),
        (encrypted + ["--sign-password-file", long],
         f"the password in {long} is longer than 1024 bytes"),
    ]
    for extra, message in refusals:
        refused = run(TOOL, "package", updater, patch, "-o", shipped, *extra)
        assert (refused.returncode, refused.stderr) == (1, f"tilv2patch package: {message}\n")
        assert_nothing_written(shipped)
    # A wrong password: said first, and no prompt of the signer's in what is passed on.
    wrong = tmp_path / "wrong.txt"
    wrong.write_text("not it\n")
    for signer, what in ((encrypted, f"the key {pki.encrypted_key}"),
                         (["--sign-pkcs12", pki.pkcs12], f"the PKCS#12 file {pki.pkcs12}")):
        refused = run(TOOL, "package", updater, patch, "-o", shipped, *signer,
                      "--sign-password-file", wrong)
        assert refused.returncode == 1
        first = refused.stderr.splitlines()[0]
        assert first.startswith("tilv2patch package: osslsigncode could not sign with ")
        assert first.endswith(f"): the password does not open {what}:"), first
        assert "pass phrase" not in refused.stderr
        # Then the signer's own line, not the error queue of OpenSSL beneath it.
        assert len(refused.stderr.splitlines()) == 2, refused.stderr
        assert ":error:" not in refused.stderr
        assert_nothing_written(shipped)
    # A PKCS#12 file without a password: an empty password file says so.
    open_pkcs12 = tmp_path / "open.p12"
    openssl("pkcs12", "-export", "-in", pki.certificate, "-inkey", pki.plain_key,
            "-passout", "pass:", "-out", open_pkcs12)
    packaged = run(TOOL, "package", updater, patch, "-o", shipped, "--sign-pkcs12", open_pkcs12,
                   "--sign-password-file", empty)
    assert packaged.returncode == 0, packaged.stderr
    assert verify(pki, shipped).returncode == 0


def test_usage_errors_of_the_signing_options(pki, inputs, tmp_path):
    updater, patch = inputs
    out = tmp_path / "o.exe"
    cases = [
        (["--sign-pkcs12", pki.pkcs12, "--sign-cert", pki.certificate, "--sign-key",
          pki.plain_key], "give either --sign-pkcs12 or --sign-cert with --sign-key, not both"),
        (["--sign-password-file", pki.password_file],
         "--sign-password-file needs a signer: --sign-pkcs12 FILE, or --sign-cert CERT with "
         "--sign-key KEY"),
        (["--sign-pkcs12", pki.pkcs12, "--sign-timestamp", "-p"],
         "--sign-timestamp needs the http:// or https:// URL of an RFC 3161 time-stamp server, "
         "not '-p'"),
        (["--sign-pkcs12", pki.pkcs12, "--sign-timestamp"], "--sign-timestamp needs one URL"),
    ]
    for extra, message in cases:
        refused = run(TOOL, "package", updater, patch, "-o", out, *extra)
        assert refused.returncode == 2, extra
        assert f"tilv2patch package: {message}" in refused.stderr or message in refused.stderr, \
            refused.stderr
        assert not out.exists()


# ---- the password typed on a real terminal ---------------------------------------------------

class Pane:
    """A command in a tmux pane of its own server; what the terminal shows, and keys typed."""

    def __init__(self, work: Path, command: str):
        self.socket = str(work / "tmux.socket")
        self.done, self.settings = work / "done", work / "stty.txt"
        # After the command: the terminal's settings as it left them, then its exit code. The
        # shell traps Ctrl-C (the command still gets it as usual) so that it goes on to both.
        script = work / "pane.sh"
        script.write_text(f"trap : INT\n{command}\ncode=$?\n"
                          f"stty -a > {shlex.quote(str(self.settings))}\n"
                          f"echo $code > {shlex.quote(str(self.done))}\nsleep 600\n")
        self.tmux("new-session", "-d", "-x", "200", "-y", "50", "-s", "signing",
                  f"bash {shlex.quote(str(script))}")

    def tmux(self, *args: str) -> str:
        result = run("tmux", "-S", self.socket, "-f", "/dev/null", *args)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def screen(self) -> str:
        return self.tmux("capture-pane", "-p", "-J", "-S", "-50", "-t", "signing")

    def exit_code(self) -> int:
        return int(wait_until(lambda: self.done.exists() and self.done.read_text().strip(),
                              "the command to end"))

    def close(self) -> None:
        run("tmux", "-S", self.socket, "kill-server")


@pytest.fixture
def recording_signer(tmp_path):
    """osslsigncode behind a wrapper on PATH that records its arguments and the mode of the
    password file it is given, then runs the real one."""
    real = shutil.which("osslsigncode")
    assert real, "osslsigncode is not installed"
    bin_dir, log = tmp_path / "bin", tmp_path / "signer.log"
    bin_dir.mkdir()
    wrapper = bin_dir / "osslsigncode"
    wrapper.write_text(
        "#!/bin/sh\n"
        f"printf '%s\\n' \"$@\" > {shlex.quote(str(log))}\n"
        "prev=\n"
        "for a in \"$@\"; do\n"
        f"  [ \"$prev\" = -readpass ] && stat -c 'mode %a' \"$a\" >> {shlex.quote(str(log))}\n"
        "  prev=$a\n"
        "done\n"
        f"exec {shlex.quote(real)} \"$@\"\n")
    wrapper.chmod(0o755)
    return bin_dir, log


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_password_asked_once_on_the_terminal(pki, inputs, tmp_path, recording_signer):
    updater, patch = inputs
    bin_dir, log = recording_signer
    shipped = tmp_path / "TheTilv2Update.exe"
    words = [TOOL, "package", updater, patch, "-o", shipped, "--sign-cert", pki.certificate,
             "--sign-key", pki.encrypted_key]
    command = (f"PATH={shlex.quote(str(bin_dir))}:\"$PATH\" TMPDIR={shlex.quote(str(tmp_path))} "
               + " ".join(shlex.quote(str(w)) for w in words))
    pane = Pane(tmp_path, command)
    try:
        prompt = f"Password for the key {pki.encrypted_key}: "
        wait_until(lambda: prompt.rstrip() in pane.screen(), "the password prompt")
        pane.tmux("send-keys", "-t", "signing", "-l", PASSWORD)
        pane.tmux("send-keys", "-t", "signing", "Enter")
        assert pane.exit_code() == 0, pane.screen()
        screen = pane.screen()
    finally:
        pane.close()
    assert screen.count("Password for") == 1, screen
    assert PASSWORD not in screen  # not echoed
    assert "signed with" in screen
    assert "pass phrase" not in screen
    assert verify(pki, shipped).returncode == 0
    assert_leads_to_patch_data(shipped, updater)
    # The password reached the signer through a private file, never on its command line, and
    # that file is gone.
    recorded = log.read_text().splitlines()
    assert PASSWORD not in recorded
    handed = recorded[recorded.index("-readpass") + 1]
    assert "mode 600" in recorded
    assert not Path(handed).exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("tilv2patch-")] == []


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_ctrl_c_at_the_prompt_leaves_the_terminal_echoing(pki, inputs, tmp_path):
    updater, patch = inputs
    shipped = tmp_path / "TheTilv2Update.exe"
    words = [TOOL, "package", updater, patch, "-o", shipped, "--sign-pkcs12", pki.pkcs12]
    pane = Pane(tmp_path, " ".join(shlex.quote(str(w)) for w in words))
    try:
        wait_until(lambda: "Password for the PKCS#12 file" in pane.screen(), "the prompt")
        pane.tmux("send-keys", "-t", "signing", "C-c")
        code = pane.exit_code()
    finally:
        pane.close()
    assert code != 0
    settings = pane.settings.read_text().split()
    assert "echo" in settings and "-echo" not in settings, settings
    assert_nothing_written(shipped)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_password_never_asked_on_a_pipe_even_with_a_terminal(pki, inputs, tmp_path):
    updater, patch = inputs
    shipped = tmp_path / "TheTilv2Update.exe"
    words = [TOOL, "package", updater, patch, "-o", shipped, "--sign-pkcs12", pki.pkcs12]
    # The terminal is there, but standard input is a pipe that offers the password.
    command = (f"echo {shlex.quote(PASSWORD)} | "
               + " ".join(shlex.quote(str(w)) for w in words))
    pane = Pane(tmp_path, command)
    try:
        assert pane.exit_code() == 1
        screen = pane.screen()
    finally:
        pane.close()
    assert "Password for" not in screen
    assert "needs its password, and it is not asked: standard input is not a terminal" in screen
    assert_nothing_written(shipped)
