"""TLS peers for the tests of the HTTPS client, all on 127.0.0.1 and all bounded in time.

Pki            a private certificate authority made with the openssl command line,
               and the server certificates the tests present: a good one for
               localhost and 127.0.0.1, one for another host name, an expired one,
               a self-signed one, and an unrelated authority to trust instead.
TlsNginx       nginx serving a directory over TLS on several ports of 127.0.0.1, one
               per certificate, plus a plain HTTP port; the good site has locations
               for error statuses, redirects and content codings (see SITE_LOCATIONS).
TlsRawServer   servers.RawServer behind a TLS handshake: scripted answers with
               chunked or close-delimited bodies, truncations and stalls.

Nothing here uses the programs under test. `https_client()` locates the HTTPS
client built beside the quarn binary.
"""
import dataclasses
import os
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest

from . import process
from .servers import HOST, LIFETIME, NGINX, NGINX_HEAD, Nginx, RawServer, free_port

OPENSSL = "/usr/bin/openssl"

# Time stamps in the form openssl ca takes them.
STAMP = "%Y%m%d%H%M%SZ"

AUTHORITY_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = {name}
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {names}
[ca]
default_ca = issuer
[issuer]
database = {state}/index.txt
new_certs_dir = {state}
serial = {state}/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
"""


def https_client() -> Path:
    """The HTTPS client built beside the quarn binary; skips the test when it is missing."""
    client = process.binary().parent / "quarn-https"
    if not os.access(client, os.X_OK):
        pytest.skip(f"{client} is not built (cmake builds it with libcurl)")
    return client


def openssl(*args, cwd=None):
    if not os.access(OPENSSL, os.X_OK):
        pytest.skip(f"{OPENSSL} is not installed")
    done = subprocess.run([OPENSSL, *map(str, args)], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(map(str, args))} failed:\n"
                           f"{done.stderr.decode(errors='replace')}")
    return done.stdout


def new_key(path: Path) -> Path:
    """A fresh P-256 private key, PEM, unencrypted."""
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", path)
    return path


@dataclasses.dataclass(frozen=True)
class Credentials:
    certificate: Path  # PEM
    key: Path          # PEM


def subject_names(dns=(), ips=()) -> str:
    return ",".join([f"DNS:{name}" for name in dns] + [f"IP:{ip}" for ip in ips])


class Authority:
    """A certificate authority in `directory`: ca.key and the self-signed ca.pem."""

    def __init__(self, directory, name="quarn test authority"):
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.state = self.directory / "issued"
        self.state.mkdir()
        (self.state / "index.txt").write_text("")
        (self.state / "serial").write_text("1000\n")
        self.key = new_key(self.directory / "ca.key")
        self.certificate = self.directory / "ca.pem"
        config = self._config("DNS:unused")
        openssl("req", "-x509", "-new", "-config", config, "-extensions", "authority",
                "-key", self.key, "-days", "30", "-out", self.certificate)

    def _config(self, names) -> Path:
        config = self.directory / "openssl.cnf"
        config.write_text(AUTHORITY_CONFIG.format(name=self.name, names=names,
                                                  state=self.state))
        return config

    def issue(self, stem, common_name, *, dns=(), ips=(), not_before=None,
              not_after=None) -> Credentials:
        """A server certificate signed by this authority, written as <stem>.pem and
        <stem>.key beside it. Valid from an hour ago for 30 days unless not_before and
        not_after (Unix times) say otherwise."""
        now = time.time()
        start = now - 3600 if not_before is None else not_before
        end = now + 30 * 86400 if not_after is None else not_after
        key = new_key(self.directory / f"{stem}.key")
        request = self.directory / f"{stem}.csr"
        openssl("req", "-new", "-key", key, "-subj", f"/CN={common_name}", "-out", request)
        certificate = self.directory / f"{stem}.pem"
        config = self._config(subject_names(dns, ips))
        openssl("ca", "-batch", "-notext", "-config", config, "-extensions", "server",
                "-cert", self.certificate, "-keyfile", self.key, "-in", request,
                "-startdate", time.strftime(STAMP, time.gmtime(start)),
                "-enddate", time.strftime(STAMP, time.gmtime(end)), "-out", certificate)
        return Credentials(certificate, key)


def self_signed(directory, stem, common_name, *, dns=(), ips=()) -> Credentials:
    """A certificate that signs itself, for names a client would otherwise accept."""
    directory = Path(directory)
    key = new_key(directory / f"{stem}.key")
    certificate = directory / f"{stem}.pem"
    openssl("req", "-x509", "-new", "-key", key, "-subj", f"/CN={common_name}",
            "-addext", f"subjectAltName={subject_names(dns, ips)}", "-days", "30",
            "-out", certificate)
    return Credentials(certificate, key)


LOCAL_NAMES = {"dns": ("localhost",), "ips": (HOST,)}


class Pki:
    """Every certificate the tests present, made once in `directory`.

    authority   the test's authority; its ca.pem is the trust store clients are given
    stranger    another authority, which has signed nothing the servers present
    good        localhost and 127.0.0.1, signed by authority
    wrong_host  other.invalid only, signed by authority
    expired     localhost and 127.0.0.1, signed by authority, valid only during 2020
    unsigned    localhost and 127.0.0.1, self-signed
    """

    def __init__(self, directory):
        directory = Path(directory)
        self.authority = Authority(directory / "authority")
        self.stranger = Authority(directory / "stranger", "quarn stranger authority")
        self.good = self.authority.issue("good", "localhost", **LOCAL_NAMES)
        self.wrong_host = self.authority.issue("wrong-host", "other.invalid",
                                               dns=("other.invalid",))
        self.expired = self.authority.issue(
            "expired", "localhost", not_before=1577836800, not_after=1577923200,
            **LOCAL_NAMES)
        self.unsigned = self_signed(directory, "unsigned", "localhost", **LOCAL_NAMES)

    @property
    def ca_file(self) -> Path:
        return self.authority.certificate


# The sites of a TlsNginx: name -> (credentials attribute of Pki, TLS protocols).
# "plain" is the same tree over plain HTTP.
SITES = {
    "good": ("good", "TLSv1.2 TLSv1.3"),
    "tls12": ("good", "TLSv1.2"),
    "wrong_host": ("wrong_host", "TLSv1.2 TLSv1.3"),
    "expired": ("expired", "TLSv1.2 TLSv1.3"),
    "unsigned": ("unsigned", "TLSv1.2 TLSv1.3"),
    "plain": (None, None),
}

# Extra locations of the good site, besides the served tree:
#   /status/<code>            answers with that status, for each code of STATUSES
#   /to-<site>/<path>         302 to <path> on that site (http:// for "plain")
#   /hop/<n>                  n redirects in a row, ending at /hop.bin
#   /redirect/<code>/<path>   <code> (each of REDIRECTS) to <path> on the good site,
#                             with nginx's own page for that status as its body
#   /coded/<coding>/<path>    the file <path> with "Content-Encoding: <coding>"
#   /coded-redirect/<path>    a 302 to <path> that carries "Content-Encoding: gzip"
#   /gz/<path>                the file <path>, compressed whenever the client accepts gzip
HOPS = 6
STATUSES = (204, 403, 500)
REDIRECTS = (301, 302)
SITE_LOCATIONS = """\
{statuses}
{redirects}
{codes}
{hops}
        location = /hop/1 {{ return 302 https://{host}:{good}/hop.bin; }}
        location ~ ^/coded/([a-z]+)(/.*)$ {{
            set $coding $1;
            set $file $2;
            add_header Content-Encoding $coding;
            try_files $file =404;
        }}
        location ~ ^/coded-redirect(/.*)$ {{
            add_header Content-Encoding gzip;
            return 302 https://{host}:{good}$1;
        }}
        location /gz/ {{
            alias {root}/;
            gzip on;
            gzip_types *;
            gzip_min_length 1;
        }}
"""

TLS_CONFIG = NGINX_HEAD + """\
    gzip off;
    root {root};
{servers}
}}
"""

TLS_SERVER = """\
    server {{
        listen {host}:{port} ssl;
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        ssl_protocols {protocols};
{locations}
    }}
"""

PLAIN_SERVER = """\
    server {{
        listen {host}:{port};
    }}
"""


class TlsNginx(Nginx):
    """nginx serving `directory` on one port per site of SITES, with the certificates of
    `pki`. url(path, site) is the address of path on a site. Runs only inside its
    `with` block and stops by itself after `lifetime` seconds."""

    def __init__(self, directory, pki, lifetime=LIFETIME):
        super().__init__(directory, lifetime)
        self.pki = pki
        self.ports = {}

    def url(self, path="/", site="good") -> str:
        scheme = "http" if site == "plain" else "https"
        return f"{scheme}://{HOST}:{self.ports[site]}{path}"

    def _config(self) -> str:
        redirects = "\n".join(
            f"        location ~ ^/to-{name}(/.*)$ {{ return 302 {self.url('', name)}$1; }}"
            for name in SITES)
        hops = "\n".join(
            f"        location = /hop/{n} {{ return 302 {self.url(f'/hop/{n - 1}')}; }}"
            for n in range(2, HOPS + 1))
        statuses = "\n".join(f"        location = /status/{code} {{ return {code}; }}"
                             for code in STATUSES)
        codes = "\n".join(
            f"        location ~ ^/redirect/{code}(/.*)$ {{ return {code} {self.url('')}$1; }}"
            for code in REDIRECTS)
        servers = []
        for name, (credentials, protocols) in SITES.items():
            if credentials is None:
                servers.append(PLAIN_SERVER.format(host=HOST, port=self.ports[name]))
                continue
            pair = getattr(self.pki, credentials)
            locations = ""
            if name == "good":
                locations = SITE_LOCATIONS.format(statuses=statuses, redirects=redirects,
                                                  codes=codes, hops=hops, host=HOST,
                                                  good=self.ports["good"],
                                                  root=self.directory)
            servers.append(TLS_SERVER.format(host=HOST, port=self.ports[name],
                                             certificate=pair.certificate, key=pair.key,
                                             protocols=protocols, locations=locations))
        # As the superuser, nginx would switch its worker to an unprivileged user that
        # cannot read the test's temporary directories.
        user = "user root;" if os.geteuid() == 0 else ""
        return TLS_CONFIG.format(user=user, state=self.state, root=self.directory,
                                 servers="".join(servers))

    def _start(self):
        self.ports = {name: free_port() for name in SITES}
        config = self.state / "nginx.conf"
        config.write_text(self._config())
        with open(self.state / "stderr.log", "wb") as log:
            self.process = subprocess.Popen(
                [NGINX, "-p", str(self.state), "-e", str(self.state / "error.log"),
                 "-c", str(config)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        waiting = set(self.ports.values())
        while waiting and time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            for port in sorted(waiting):
                try:
                    with socket.create_connection((HOST, port), timeout=1):
                        waiting.discard(port)
                except OSError:
                    pass
            if waiting:
                time.sleep(0.05)
        return not waiting


class TlsRawServer(RawServer):
    """A RawServer whose connections first complete a TLS handshake with `credentials`.

    After a reply the server sends TLS close_notify before closing, so that a body
    delimited by the end of the connection arrives complete; close_notify=False
    closes the connection without it, as a truncating attacker would.
    """

    def __init__(self, credentials, *replies, close_notify=True, lifetime=LIFETIME):
        super().__init__(*replies, lifetime=lifetime)
        self.close_notify = close_notify
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(credentials.certificate, credentials.key)

    def url(self, path="/") -> str:
        return f"https://{HOST}:{self.port}{path}"

    def _answer(self, connection, reply, end):
        connection.settimeout(self._remaining(end) or 0.001)
        # wrap_socket takes the descriptor over; the caller's close is then a no-op.
        secure = self.context.wrap_socket(connection, server_side=True)
        try:
            super()._answer(secure, reply, end)
            if self.close_notify:
                secure.unwrap()
        finally:
            secure.close()


def chunked(body: bytes, size: int, *, last=True) -> bytes:
    """body in the chunked transfer coding, in chunks of `size` bytes; last adds the
    final zero-length chunk that completes the body."""
    out = b""
    for at in range(0, len(body), size):
        piece = body[at:at + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + (b"0\r\n\r\n" if last else b"")


def response(body=b"", *, fields=(), status=b"HTTP/1.1 200 OK") -> bytes:
    """A response with exactly the fields given (no Content-Length unless listed)."""
    return status + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n" + body
