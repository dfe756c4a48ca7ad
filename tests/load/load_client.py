#!/usr/bin/env python3
"""Load client for the editor behind a real web server.

N clients, each on its own keep-alive connection, send a mix of opens and
saves for a bounded time and check every reply byte for byte:

  - shared files (/docs/load-shared-*.txt, one per encoding) that every client
    opens and saves at the same time;
  - one private file per client (/docs/load-private-<n>.txt) that only its
    client opens and saves, in place or through a temporary file;
  - the read-only share: its sample file opens, a save there is refused;
  - a missing file, which must be answered with its error.

Every saved text names itself in its first line (file, client, number,
length), so any text read back, through the server or from the disk, can be
told whole or torn. After the run the files on the disk are checked, the
temporary folders must be empty, and the server must still answer.

Prints one JSON object with the figures on standard output; exit status 0
only when there was no error at all.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import ssl
import sys
import threading
import time
import urllib.parse

SHARED = [
    # (virtual path, encoding sent and expected back, Python codec on disk, extra letters)
    ("/docs/load-shared-utf8.txt", "UTF-8", "utf-8", "Grüße, Привет, 日本語, 😀"),
    ("/docs/load-shared-latin1.txt", "ISO-8859-1", "latin-1", "À la fête d'été, garçon"),
    ("/docs/load-shared-utf16.txt", "UTF-16", "utf-16-be", "Ελληνικά, русский, 日本語, 😀"),
    ("/docs/load-shared-cp1251.txt", "windows-1251", "cp1251", "Съешь же ещё этих булок"),
]
PRIVATE_ENCODING = ("UTF-8", "utf-8", "Grüße aus Köln, こんにちは")
PUBLIC_FILE = "/public/read-only.txt"
MISSING_FILE = "/docs/load-no-such-file.txt"

REFUSED = '{ "success": false, "error_code": 5025 }\n'
MISSING = '{ "success": false, "error_code": 5034, "error_msg": "-2" }\n'
SUCCESS = '{ "success": true }\n'


def make_text(path, client, seq, size, letters):
    """A text that names itself; its body follows from its first line."""
    head = "load %s client=%d seq=%d size=%d\n" % (path, client, seq, size)
    parts = [head]
    length = len(head)
    digest = hashlib.sha256(head.encode()).hexdigest()
    line = 0
    while length < size:
        digest = hashlib.sha256(digest.encode()).hexdigest()
        piece = "%06d %s %s\n" % (line, digest[:32], letters)
        parts.append(piece)
        length += len(piece)
        line += 1
    return "".join(parts)


def check_text(text):
    """The first line's (path, client, seq) when text is one whole saved text."""
    head, _, _ = text.partition("\n")
    fields = head.split(" ")
    if len(fields) != 5 or fields[0] != "load":
        return None
    try:
        path = fields[1]
        client = int(fields[2].split("=")[1])
        seq = int(fields[3].split("=")[1])
        size = int(fields[4].split("=")[1])
    except (IndexError, ValueError):
        return None
    letters = None
    for shared in SHARED:
        if shared[0] == path:
            letters = shared[3]
    if letters is None:
        letters = PRIVATE_ENCODING[2]
    if make_text(path, client, seq, size, letters) != text:
        return None
    return (path, client, seq)


def describe_text(text):
    """What is wrong with a text that check_text refused, in a few words."""
    head = text.partition("\n")[0]
    stripped = text.rstrip("\0")
    return "%d chars (%d NUL chars at the end), first line %r, last chars %r" % (
        len(text), len(text) - len(stripped), head[:100], stripped[-40:])


def open_reply(text, encoding):
    content = base64.b64encode(text.encode("utf-8")).decode("ascii")
    return '{"success":true,"content":"%s","encoding":"%s"}' % (content, encoding)



def connect(args):
    """A connection to the server: HTTPS with --https (the loopback server's
    own certificate, not checked), else plain HTTP."""
    if args.https:
        return http.client.HTTPSConnection(args.host, args.port, timeout=args.timeout,
                                           context=ssl._create_unverified_context())
    return http.client.HTTPConnection(args.host, args.port, timeout=args.timeout)

class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.errors = 0
        self.by_kind = {}
        self.examples = []
        self.latencies = []
        # Texts whose save was answered with success, per shared path.
        self.saved = {path: set() for path, _, _, _ in SHARED}

    def error(self, what):
        with self.lock:
            self.errors += 1
            if len(self.examples) < 20:
                self.examples.append(what[:400])


class Client(threading.Thread):
    def __init__(self, number, args, stats, public_text, deadline):
        super().__init__(daemon=True)
        self.number = number
        self.args = args
        self.stats = stats
        self.public_text = public_text
        self.deadline = deadline
        self.random = random.Random(args.seed * 1000 + number)
        self.seq = 0
        self.private_path = "/docs/load-private-%d.txt" % number
        self.private_text = None  # last text saved with success
        self.conn = None
        self.latencies = []
        self.counts = {}
        self.saved = {path: set() for path, _, _, _ in SHARED}
        token = base64.b64encode(("%s:%s" % (args.user, args.password)).encode()).decode()
        self.headers = {
            "Authorization": "Basic " + token,
            "Content-Type": "application/x-www-form-urlencoded",
        }

    def post(self, params):
        body = urllib.parse.urlencode(params)
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = connect(self.args)
            started = time.monotonic()
            try:
                self.conn.request("POST", self.args.url, body, self.headers)
                response = self.conn.getresponse()
                data = response.read()
            except (http.client.HTTPException, OSError) as exc:
                self.conn.close()
                self.conn = None
                # A keep-alive connection the server closed between two
                # requests is opened again once; anything else is an error.
                if attempt == 0 and isinstance(exc, (http.client.RemoteDisconnected,
                                                     BrokenPipeError, ConnectionResetError)):
                    continue
                return None, "transport: %r" % (exc,)
            self.latencies.append(time.monotonic() - started)
            if response.status != 200:
                return None, "HTTP %d: %r" % (response.status, data[:200])
            ctype = response.getheader("Content-Type", "")
            if ctype != "application/json; charset=UTF-8":
                return None, "Content-Type %r" % ctype
            try:
                return data.decode("utf-8"), None
            except UnicodeDecodeError:
                return None, "reply is not UTF-8: %r" % data[:200]
        return None, "transport: closed twice"

    def expect(self, kind, params, check):
        reply, problem = self.post(params)
        self.counts[kind] = self.counts.get(kind, 0) + 1
        if problem is None:
            problem = check(reply)
        if problem is not None:
            self.stats.error("%s client %d %s: %s" % (kind, self.number,
                                                   params.get("file_path"), problem))
            return False
        return True

    def open_shared(self):
        path, encoding, _, _ = self.random.choice(SHARED)

        def check(reply):
            try:
                obj = json.loads(reply)
                text = base64.b64decode(obj["content"]).decode("utf-8")
            except (ValueError, KeyError, TypeError):
                return "not an open reply: %r" % reply[:200]
            if check_text(text) is None or not text.startswith("load %s " % path):
                return "torn or foreign text: %s" % describe_text(text)
            if reply != open_reply(text, encoding):
                return "reply differs from the expected form: %r" % reply[:200]
            return None

        self.expect("open shared", {"act": "open", "file_path": path, "encoding": encoding}, check)

    def save(self, kind, path, encoding, letters, extra, expected):
        self.seq += 1
        size = self.random.randint(200, self.args.max_text)
        text = make_text(path, self.number, self.seq, size, letters)
        params = {"act": "save", "file_path": path, "encoding": encoding,
                  "content": base64.b64encode(text.encode("utf-8")).decode("ascii")}
        params.update(extra)
        ok = self.expect(kind, params,
                         lambda reply: None if reply == expected else "reply %r" % reply[:200])
        return text if ok else None

    def save_shared(self):
        path, encoding, _, letters = self.random.choice(SHARED)
        text = self.save("save shared", path, encoding, letters, {"force_save": "1"}, SUCCESS)
        if text is not None:
            self.saved[path].add(text)

    def save_private(self):
        encoding, _, letters = PRIVATE_ENCODING
        extra = {"force_save": "1"}
        if self.private_text is not None and self.random.random() < 0.5:
            extra["keep_permission"] = "1"
        text = self.save("save private", self.private_path, encoding, letters, extra, SUCCESS)
        if text is not None:
            self.private_text = text

    def open_private(self):
        if self.private_text is None:
            return self.save_private()
        expected = open_reply(self.private_text, PRIVATE_ENCODING[0])
        self.expect("open private",
                    {"act": "open", "file_path": self.private_path,
                     "encoding": PRIVATE_ENCODING[0]},
                    lambda reply: None if reply == expected else "reply %r" % reply[:200])

    def open_public(self):
        expected = open_reply(self.public_text, "UTF-8")
        self.expect("open public", {"act": "open", "file_path": PUBLIC_FILE, "encoding": "UTF-8"},
                    lambda reply: None if reply == expected else "reply %r" % reply[:200])

    def save_public(self):
        self.save("save public (refused)", "/public/load-%d.txt" % self.number, "UTF-8", "",
                  {"force_save": "1"}, REFUSED)

    def open_missing(self):
        self.expect("open missing", {"act": "open", "file_path": MISSING_FILE},
                    lambda reply: None if reply == MISSING else "reply %r" % reply[:200])

    def run(self):
        actions = [
            (30, self.open_shared), (25, self.save_shared), (15, self.open_private),
            (15, self.save_private), (7, self.open_public), (5, self.save_public),
            (3, self.open_missing),
        ]
        weights = [w for w, _ in actions]
        calls = [a for _, a in actions]
        while time.monotonic() < self.deadline:
            self.random.choices(calls, weights)[0]()
        if self.conn is not None:
            self.conn.close()
        with self.stats.lock:
            self.stats.latencies.extend(self.latencies)
            for kind, count in self.counts.items():
                self.stats.by_kind[kind] = self.stats.by_kind.get(kind, 0) + count
                self.stats.requests += count
            for path, texts in self.saved.items():
                self.stats.saved[path] |= texts


def check_disk(args, stats, clients, listing_before):
    """The files as the run left them on the demo volume."""
    volume = args.volume
    for path, _, codec, _ in SHARED:
        disk = os.path.join(volume, path.lstrip("/"))
        if not stats.saved[path]:
            continue
        try:
            with open(disk, "rb") as f:
                text = f.read().decode(codec)
        except (OSError, UnicodeDecodeError) as exc:
            stats.error("disk %s: %r" % (path, exc))
            continue
        if text not in stats.saved[path]:
            stats.error("disk %s: not one whole saved text: %s" % (path, describe_text(text)))
    for client in clients:
        if client.private_text is None:
            continue
        disk = os.path.join(volume, client.private_path.lstrip("/"))
        try:
            with open(disk, "rb") as f:
                data = f.read()
        except OSError as exc:
            stats.error("disk %s: %r" % (client.private_path, exc))
            continue
        if data != client.private_text.encode("utf-8"):
            stats.error("disk %s: not the last text its client saved" % client.private_path)
    for folder in (".@tmp", ".@uploads"):
        left = sorted(os.listdir(os.path.join(volume, folder)))
        if left:
            stats.error("left in %s: %s" % (folder, " ".join(left[:10])))
    # No file but the ones the run saved has appeared in either share.
    expected = dict(listing_before)
    expected["docs"] = expected["docs"] | {os.path.basename(p) for p, _, _, _ in SHARED} | {
        os.path.basename(c.private_path) for c in clients if c.private_text is not None}
    for share, names in expected.items():
        now = set(os.listdir(os.path.join(volume, share)))
        if now != names:
            stats.error("share %s: added %s, removed %s" % (
                share, sorted(now - names)[:10], sorted(names - now)[:10]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--url", default="/cgi-bin/txt_editor.cgi", help="the program's URL")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--https", action="store_true", help="speak HTTPS to the port")
    parser.add_argument("--user", required=True)
    parser.add_argument("--volume", required=True, help="the demo volume folder on this host")
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--max-text", type=int, default=16384, help="largest text saved (chars)")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    args.password = os.environ.get("LOAD_PASSWORD", "")
    if not args.password:
        parser.error("LOAD_PASSWORD must hold the demo account's password")

    with open(os.path.join(args.volume, PUBLIC_FILE.lstrip("/")), "rb") as f:
        public_text = f.read().decode("utf-8")
    stats = Stats()
    listing_before = {share: set(os.listdir(os.path.join(args.volume, share)))
                      for share in ("docs", "public")}

    # Every shared file starts as a whole text, so that the first opens have
    # something to check.
    seeder = Client(10000, args, stats, public_text, 0)
    for path, encoding, _, letters in SHARED:
        text = seeder.save("seed", path, encoding, letters, {"force_save": "1"}, SUCCESS)
        if text is not None:
            stats.saved[path].add(text)
    seed_errors = stats.errors

    started = time.monotonic()
    deadline = started + args.seconds
    clients = [Client(n, args, stats, public_text, deadline) for n in range(args.clients)]
    for client in clients:
        client.start()
    for client in clients:
        client.join(args.seconds + args.timeout * 3)
        if client.is_alive():
            stats.error("client %d did not stop" % client.number)
    elapsed = time.monotonic() - started

    check_disk(args, stats, clients, listing_before)

    # The server still answers, with the same reply as before the run.
    after = Client(10001, args, stats, public_text, 0)
    after.open_public()
    after.open_missing()

    latencies = sorted(stats.latencies)

    def percentile(p):
        if not latencies:
            return 0.0
        return latencies[min(len(latencies) - 1, int(p / 100.0 * len(latencies)))] * 1000

    result = {
        "clients": args.clients,
        "seconds": round(elapsed, 2),
        "requests": stats.requests,
        "requests_per_second": round(stats.requests / elapsed, 1) if elapsed > 0 else 0,
        "errors": stats.errors,
        "seed_errors": seed_errors,
        "p50_ms": round(percentile(50), 1),
        "p99_ms": round(percentile(99), 1),
        "max_ms": round(latencies[-1] * 1000, 1) if latencies else 0,
        "by_kind": dict(sorted(stats.by_kind.items())),
        "error_examples": stats.examples,
    }
    json.dump(result, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0 if stats.errors == 0 and stats.requests > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
