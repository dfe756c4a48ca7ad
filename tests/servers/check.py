#!/usr/bin/env python3
"""One end-to-end table through a web server that runs the text editor.

Run by tests/servers/run.sh inside its namespaces, where this process is
root and sees the volume: it sends each request over HTTPS, compares the reply
byte for byte with the program's own, and looks at the files left behind;
then it asks the same server over plain HTTP, where nothing of the editor may
be served. Passwords come from ALICE_PASSWORD and BOB_PASSWORD.
"""

import argparse
import base64
import http.client
import os
import random
import ssl
import sys
import time
import urllib.parse

URL = "/text-editor/cgi-bin/txt_editor.cgi"
HEADER_TYPE = "application/json; charset=UTF-8"
SUCCESS = b'{ "success": true }\n'


def error(code, message=None):
    if message is None:
        return b'{ "success": false, "error_code": %d }\n' % code
    return b'{ "success": false, "error_code": %d, "error_msg": "%s" }\n' % (
        code, message.encode())


def open_reply(text_utf8, encoding):
    content = base64.b64encode(text_utf8).decode()
    return ('{"success":true,"content":"%s","encoding":"%s"}' % (content, encoding)).encode()


def form(**params):
    return urllib.parse.urlencode(params).encode()


class Client:
    """Requests over HTTPS (tls, the context that trusts the run's
    certificate) or, without one, plain HTTP."""

    def __init__(self, port, tls):
        self.port = port
        self.tls = tls
        self.users = {"alice": os.environ["ALICE_PASSWORD"], "bob": os.environ["BOB_PASSWORD"]}

    def connection(self):
        if self.tls is None:
            return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=60, context=self.tls)

    def request(self, method, url, body=None, user="alice", password=None, headers=None,
                chunked=False):
        conn = self.connection()
        all_headers = dict(headers or {})
        if user is not None:
            secret = password if password is not None else self.users[user]
            token = base64.b64encode(("%s:%s" % (user, secret)).encode()).decode()
            all_headers["Authorization"] = "Basic " + token
        if body is not None and "Content-Type" not in all_headers:
            all_headers["Content-Type"] = "application/x-www-form-urlencoded"
        if chunked:
            pieces = [body[i:i + 8192] for i in range(0, len(body), 8192)]
            conn.request(method, url, body=iter(pieces), headers=all_headers,
                         encode_chunked=True)
        else:
            conn.request(method, url, body=body, headers=all_headers)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        self.last_headers = response.msg
        return response.status, response.getheader("Content-Type"), data


def oversized_status(port, tls, user, password, size, chunked):
    """The status a server answers to a save whose body is `size` bytes: it
    may answer and close before the body is sent whole, so the body goes
    out piece by piece until a reply arrives."""
    import select
    import socket
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    query = form(act="save", file_path="/docs/oversized.txt", encoding="UTF-8", content="eA==")
    head = ("POST %s?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
            % (URL, query.decode(), token))
    head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else "Content-Length: %d\r\n\r\n" % size
    sock = tls.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60),
                           server_hostname="127.0.0.1")
    sock.sendall(head.encode())
    piece = b"x" * (1024 * 1024)
    sent = 0
    reply = b""

    def reply_started():
        # The socket can be readable for TLS records that carry no reply
        # (session tickets): only bytes of the reply count.
        nonlocal reply
        if not sock.pending() and not select.select([sock], [], [], 0)[0]:
            return False
        sock.setblocking(False)
        try:
            reply += sock.recv(4096)
            return True
        except ssl.SSLWantReadError:
            return False
        except (ConnectionResetError, ssl.SSLError, OSError):
            return True
        finally:
            sock.settimeout(60)

    try:
        while sent < size:
            if reply_started():
                break
            data = (b"%x\r\n" % len(piece) + piece + b"\r\n") if chunked else piece
            sock.sendall(data)
            sent += len(piece)
        if chunked and sent >= size:
            sock.sendall(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        pass
    try:
        while b"\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
    except (ConnectionResetError, socket.timeout, ssl.SSLError):
        pass
    sock.close()
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


class Syslog:
    """The system log's listener, bound as /dev/log (run.sh gives this
    namespace a /dev of its own). A worker sends a save's line just after
    its reply, so a line is waited for."""

    def __init__(self):
        import socket
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)  # the workers log as the user

    def lines(self, until, seconds=10):
        """Every line received up to and including the first that holds
        `until`; all lines so far, without it, after `seconds`."""
        import select
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not select.select([self.sock], [], [], 0.05)[0]:
                continue
            line = self.sock.recv(65536).decode("utf-8", "replace")
            got.append(line)
            if until in line:
                break
        return got


def write_file(path, data, uid):
    with open(path, "wb") as f:
        f.write(data)
    os.chown(path, uid, uid)
    os.chmod(path, 0o644)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--port", type=int, required=True, help="the HTTPS port")
    parser.add_argument("--http-port", type=int, required=True, help="the plain HTTP port")
    parser.add_argument("--cert", required=True, help="the HTTPS site's certificate")
    parser.add_argument("--error-log", required=True)
    parser.add_argument("--smb-conf", required=True)
    parser.add_argument("--cgi", required=True)
    args = parser.parse_args()
    tls = ssl.create_default_context(cafile=args.cert)
    client = Client(args.port, tls)
    syslog = Syslog()
    failures = []

    def check(name, condition, detail=""):
        if condition:
            print("ok: %s: %s" % (args.server, name))
        else:
            failures.append(name)
            print("FAIL: %s: %s %s" % (args.server, name, detail))

    def program_reply(name, status, content_type, data, expected):
        check(name, status == 200 and content_type == HEADER_TYPE and data == expected,
              "status %s, type %r, body %r, expected %r" % (
                  status, content_type, data[:300], expected[:300]))

    alice, bob = 3201, 3202
    utf8_text = "Grüße aus Köln — Привет — こんにちは\n".encode()
    latin1_utf8 = "Ce fichier est enregistré en ISO-8859-1: crème brûlée.\n".encode()
    write_file("/volume1/docs/utf-8.txt", utf8_text, alice)
    write_file("/volume1/docs/latin1.txt", latin1_utf8.decode().encode("latin-1"), alice)
    write_file("/volume1/public/read-only.txt", b"read only\n", alice)
    write_file("/volume1/bobs/secret.txt", b"bob's own\n", bob)

    # Open in two encodings.
    status, ctype, data = client.request(
        "POST", URL, form(act="open", file_path="/docs/utf-8.txt"))
    program_reply("open UTF-8", status, ctype, data, open_reply(utf8_text, "UTF-8"))
    status, ctype, data = client.request(
        "POST", URL, form(act="open", file_path="/docs/latin1.txt", encoding="ISO-8859-1"))
    program_reply("open ISO-8859-1", status, ctype, data, open_reply(latin1_utf8, "ISO-8859-1"))
    # The query string works as well as the body.
    status, ctype, data = client.request(
        "GET", URL + "?" + form(act="open", file_path="/docs/utf-8.txt").decode())
    program_reply("open by GET", status, ctype, data, open_reply(utf8_text, "UTF-8"))

    # Save in two encodings.
    new_text = "Neu gespeichert: Äpfel, Öl, Übermaß, ok\n".encode()
    status, ctype, data = client.request("POST", URL, form(
        act="save", file_path="/docs/utf-8.txt", encoding="UTF-8",
        content=base64.b64encode(new_text).decode(), force_save="1"))
    program_reply("save UTF-8", status, ctype, data, SUCCESS)
    check("save UTF-8: file", read_file("/volume1/docs/utf-8.txt") == new_text)
    # Its line in the system log, from the responder's worker: the login the
    # server checked and the client's address as the server passes it.
    lines = syslog.lines('path="/docs/utf-8.txt"')
    check("save UTF-8: one line in the system log",
          len(lines) == 1 and all(field in lines[0] for field in (
              ' text-editor[', 'user="alice"', 'client="127.0.0.1"', 'share="docs"',
              'bytes=%d' % len(new_text), 'encoding="UTF-8"', 'road="rename"', 'code=0 ',
              'file="/volume1/docs/utf-8.txt"')), repr(lines))
    status, ctype, data = client.request("POST", URL, form(
        act="save", file_path="/docs/latin1.txt", encoding="ISO-8859-1",
        content=base64.b64encode(new_text).decode(), force_save="1"))
    program_reply("save ISO-8859-1", status, ctype, data, SUCCESS)
    check("save ISO-8859-1: file",
          read_file("/volume1/docs/latin1.txt") == new_text.decode().encode("latin-1"))
    st = os.stat("/volume1/docs/latin1.txt")
    check("save ISO-8859-1: owner", st.st_uid == alice, "uid %d" % st.st_uid)

    # A missing file, a read-only share, a share of another user.
    status, ctype, data = client.request(
        "POST", URL, form(act="open", file_path="/docs/missing.txt"))
    program_reply("open a missing file", status, ctype, data, error(5034, "-2"))
    status, ctype, data = client.request("POST", URL, form(
        act="save", file_path="/public/read-only.txt", encoding="UTF-8",
        content=base64.b64encode(b"changed\n").decode(), force_save="1"))
    program_reply("save to a read-only share", status, ctype, data, error(5025))
    check("read-only share: file", read_file("/volume1/public/read-only.txt") == b"read only\n")
    lines = syslog.lines('path="/public/read-only.txt"')
    check("save to a read-only share: its line in the system log",
          bool(lines) and 'code=5025 ' in lines[-1] and 'share="public"' in lines[-1],
          repr(lines))
    status, ctype, data = client.request(
        "POST", URL, form(act="open", file_path="/bobs/secret.txt"))
    program_reply("open another user's share", status, ctype, data, error(5025))
    status, ctype, data = client.request(
        "POST", URL, form(act="open", file_path="/bobs/secret.txt"), user="bob")
    program_reply("open one's own share", status, ctype, data,
                  open_reply(b"bob's own\n", "UTF-8"))

    # No credentials, a wrong password: the server refuses, the program never runs.
    for name, user, password in (("no credentials", None, None),
                                 ("wrong password", "bob", "wrong-password")):
        status, ctype, data = client.request(
            "POST", URL, form(act="open", file_path="/bobs/secret.txt"), user=user,
            password=password)
        check(name + ": 401", status == 401 and b"bob's own" not in data and
              b"success" not in data, "status %s, body %r" % (status, data[:200]))

    # A 10 MiB save, its Base64 percent-encoded in the form, and its open.
    rng = random.Random(16)
    alphabet = bytes(range(0x20, 0x7f)) + b"\n"
    big = bytes(rng.choice(alphabet) for _ in range(10 * 1024 * 1024))
    body = form(act="save", file_path="/docs/big.txt", encoding="UTF-8",
                content=base64.b64encode(big).decode())
    status, ctype, data = client.request("POST", URL, body)
    program_reply("save 10 MiB (%d bytes of form)" % len(body), status, ctype, data, SUCCESS)
    check("save 10 MiB: file", os.path.exists("/volume1/docs/big.txt") and
          read_file("/volume1/docs/big.txt") == big)
    status, ctype, data = client.request("POST", URL, form(act="open", file_path="/docs/big.txt"))
    program_reply("open 10 MiB", status, ctype, data, open_reply(big, "UTF-8"))

    # A chunked body: the server must hand the program its length. Apache,
    # which would spool any chunked body whole before it passes it on,
    # refuses them (411) and nothing is written.
    chunked_text = bytes(rng.choice(alphabet) for _ in range(300 * 1024))
    status, ctype, data = client.request("POST", URL, form(
        act="save", file_path="/docs/chunked.txt", encoding="UTF-8",
        content=base64.b64encode(chunked_text).decode()), chunked=True)
    if args.server == "apache2":
        check("save with a chunked body: 411", status == 411 and
              not os.path.exists("/volume1/docs/chunked.txt"), "status %s" % status)
    else:
        program_reply("save with a chunked body", status, ctype, data, SUCCESS)
        check("chunked body: file", os.path.exists("/volume1/docs/chunked.txt") and
              read_file("/volume1/docs/chunked.txt") == chunked_text)

    # A large body the program does not use: its reply, not the server's error.
    status, ctype, data = client.request(
        "POST", URL + "?" + form(act="open", file_path="/docs/utf-8.txt").decode(),
        b"x" * (512 * 1024), headers={"Content-Type": "text/plain"})
    program_reply("unused 512 KiB body", status, ctype, data, open_reply(new_text, "UTF-8"))

    # A body over 64 MiB is refused by the server itself, with or without its
    # length, and never reaches the program.
    for chunked in (False, True):
        for mib in (65, 100):
            if chunked and mib == 100:
                continue
            status = oversized_status(args.port, tls, "alice", client.users["alice"],
                                      mib * 1024 * 1024, chunked)
            expected = 411 if chunked and args.server == "apache2" else 413
            check("%d MiB %sbody: %d" % (mib, "chunked " if chunked else "", expected),
                  status == expected and not os.path.exists("/volume1/docs/oversized.txt"),
                  "status %s" % status)

    # Only the program's exact URL reaches it, and nothing under it is
    # served as a file (the program's own bytes least of all).
    for tail in ("/anything", "/"):
        status, ctype, data = client.request("GET", URL + tail)
        check("%s%s: not served" % (URL, tail),
              status in (400, 403, 404) and b"\x7fELF" not in data, "status %s" % status)
    status, ctype, data = client.request("GET", "/text-editor/cgi-bin/")
    check("/text-editor/cgi-bin/: not served", status in (403, 404) and b"\x7fELF" not in data,
          "status %s" % status)

    # The page's folder without its slash is redirected to it.
    conn = client.connection()
    conn.request("GET", "/text-editor")
    response = conn.getresponse()
    response.read()
    location = response.getheader("Location") or ""
    conn.close()
    check("/text-editor redirects to /text-editor/",
          response.status in (301, 302, 308) and location.endswith("/text-editor/") and
          not location.startswith("http:"),
          "status %s, Location %r" % (response.status, location))

    # The page itself, behind the same login.
    status, ctype, data = client.request("GET", "/text-editor/")
    check("page", status == 200 and b"editor.js" in data, "status %s" % status)
    status, ctype, data = client.request("GET", "/text-editor/editor.js", user=None)
    check("page: 401 without credentials", status == 401, "status %s" % status)

    # The headers a browser needs, on the page and on the program's replies,
    # each once.
    browser_headers = {
        "Content-Security-Policy": "default-src 'self'; frame-ancestors 'none'",
        "X-Frame-Options": "DENY",
        "X-Content-Type-Options": "nosniff",
        "Referrer-Policy": "same-origin",
    }
    program_headers = dict(browser_headers, **{"Cache-Control": "no-store"})
    for name, method, url, body, expected in (
            ("page", "GET", "/text-editor/", None, browser_headers),
            ("page's script", "GET", "/text-editor/editor.js", None, browser_headers),
            ("program's reply", "POST", URL, form(act="open", file_path="/docs/utf-8.txt"),
             program_headers)):
        client.request(method, url, body)
        got = {header: client.last_headers.get_all(header) for header in expected}
        check("headers on the %s" % name,
              all(got[header] == [value] for header, value in expected.items()),
              repr(got))

    # A save that another site's page makes with the user's login is refused
    # (an image's GET carries no Origin: Sec-Fetch-Site alone marks it); one
    # from the editor's own origin is not.
    original = read_file("/volume1/docs/utf-8.txt")
    for name, method, headers, expected in (
            ("cross-site save", "POST",
             {"Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"}, error(5000)),
            ("cross-site image save", "GET",
             {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors",
              "Sec-Fetch-Dest": "image"}, error(5000)),
            ("save from another origin", "POST", {"Origin": "https://evil.example:%d" % args.port},
             error(5000)),
            ("save from the same host over plain HTTP", "POST",
             {"Origin": "http://127.0.0.1:%d" % args.port}, error(5000)),
            ("save from the page's origin", "POST", {"Origin": "https://127.0.0.1:%d" % args.port,
                                                     "Sec-Fetch-Site": "same-origin"}, SUCCESS)):
        text = ("saved by the %s\n" % name).encode()
        params = form(act="save", file_path="/docs/utf-8.txt", encoding="UTF-8",
                      content=base64.b64encode(text).decode(), force_save="1")
        if method == "GET":
            status, ctype, data = client.request("GET", URL + "?" + params.decode(),
                                                 headers=headers)
        else:
            status, ctype, data = client.request("POST", URL, params, headers=headers)
        program_reply(name, status, ctype, data, expected)
        check(name + ": file", read_file("/volume1/docs/utf-8.txt") ==
              (text if expected == SUCCESS else original))
    write_file("/volume1/docs/utf-8.txt", original, alice)

    # Set-up faults reach the server's error log.
    os.rename("/volume1/.@tmp", "/volume1/.@tmp-away")
    try:
        status, ctype, data = client.request("POST", URL, form(
            act="save", file_path="/docs/utf-8.txt", encoding="UTF-8",
            content=base64.b64encode(b"x\n").decode(), force_save="1"))
        program_reply("save without .@tmp", status, ctype, data, error(5034, "-161"))
    finally:
        os.rename("/volume1/.@tmp-away", "/volume1/.@tmp")
    check("save without .@tmp: file kept", read_file("/volume1/docs/utf-8.txt") == new_text)
    log = b""
    for _ in range(200):  # servers may write their log a moment later (10 s at most)
        log = read_file(args.error_log)
        if b"/volume1/.@tmp is missing" in log:
            break
        time.sleep(0.05)
    check("error log names the missing .@tmp", b"/volume1/.@tmp is missing" in log)
    check("temporary folders empty",
          os.listdir("/volume1/.@tmp") == [] and os.listdir("/volume1/.@uploads") == [])

    # Plain HTTP: the same server, the same configuration. Nothing of the
    # editor is served and no password is asked for (a 401 would make the
    # browser send it in the clear): the page's URLs are redirected to the
    # same path over HTTPS, the program's are refused, and the program never
    # runs, however the request is made.
    plain = Client(args.http_port, None)
    # The lines of the saves so far are read up to a save of a marker's.
    client.request("POST", URL, form(act="save", file_path="/docs/before-http.txt",
                                     encoding="UTF-8", content="eA=="))
    syslog.lines('path="/docs/before-http.txt"')
    https_root = "https://127.0.0.1"
    before = read_file("/volume1/docs/utf-8.txt")
    save_body = form(act="save", file_path="/docs/utf-8.txt", encoding="UTF-8",
                     content=base64.b64encode(b"saved over plain HTTP\n").decode(), force_save="1")
    for name, method, url, body, user, redirect in (
            ("the page", "GET", "/text-editor/", None, "alice", "/text-editor/"),
            ("the page without a login", "GET", "/text-editor/", None, None, "/text-editor/"),
            ("the page's script", "GET", "/text-editor/editor.js", None, None,
             "/text-editor/editor.js"),
            ("the page's folder without its slash", "GET", "/text-editor", None, None,
             "/text-editor/"),
            ("an open", "GET", URL + "?" + form(act="open", file_path="/docs/utf-8.txt").decode(),
             None, "alice", None),
            ("a save", "POST", URL, save_body, "alice", None),
            ("a save without a login", "POST", URL, save_body, None, None),
            ("a save with a wrong password", "POST", URL, save_body, "bob", None)):
        password = "wrong-password" if name.endswith("wrong password") else None
        status, ctype, data = plain.request(method, url, body, user=user, password=password)
        location = plain.last_headers.get("Location") or ""
        challenge = plain.last_headers.get("WWW-Authenticate")
        if redirect is not None:
            ok = status in (301, 302, 307, 308) and location == https_root + redirect
        else:
            ok = status == 403 or (status in (301, 302, 307, 308) and
                                   location.startswith("https://"))
        check("plain HTTP, %s: %s" % (name, "to HTTPS" if redirect else "refused"),
              ok and challenge is None and b"success" not in data and
              b"<title>Text editor" not in data and b"cm-editor" not in data,
              "status %s, Location %r, WWW-Authenticate %r, body %r" % (
                  status, location, challenge, data[:200]))
    check("plain HTTP: nothing saved", read_file("/volume1/docs/utf-8.txt") == before)
    # Nor did the program run: the next save over HTTPS is the first line
    # since the HTTP requests.
    client.request("POST", URL, form(act="save", file_path="/docs/after-http.txt",
                                     encoding="UTF-8", content="eA=="))
    lines = syslog.lines('path="/docs/after-http.txt"')
    check("plain HTTP: no save reached the program",
          len(lines) == 1 and 'path="/docs/after-http.txt"' in lines[0], repr(lines))

    if failures:
        print("%s: %d failed: %s" % (args.server, len(failures), ", ".join(failures)))
        return 1
    print("%s: all passed" % args.server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
