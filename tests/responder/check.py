#!/usr/bin/env python3
"""The FastCGI responder's table, through its socket with a raw client.

Run by tests/responder/run.sh inside its namespaces, as root, where alice
and the volume exist. --attack: a process of the web server's group sends
parameters that would choose what root's process loads or which shares it
serves. --pool: the pool's bounds (more clients than workers, a killed
worker, a stalled client, a request and a worker past the time limit,
one request per worker, a stop that lets a running request finish, the
body limit).
"""

import argparse
import base64
import ctypes
import os
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fcgi_client  # noqa: E402

HEADER = b"Content-Type: application/json; charset=UTF-8"
FAILURES = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        FAILURES.append(what)


def open_params(path, user="alice", extra=()):
    return [("REQUEST_METHOD", "GET"), ("QUERY_STRING", "act=open&file_path=" + path),
            ("REMOTE_USER", user)] + list(extra)


CGI = {}


def cgi_reply(params, body=b""):
    """The program's reply to the same request as a CGI program."""
    # A sanitizer build's leak checker cannot follow the identity switch.
    env = {"PATH": "/usr/bin:/bin", "TEXT_EDITOR_SMB_CONF": CGI["smb_conf"],
           "ASAN_OPTIONS": "detect_leaks=0"}
    env.update(dict(params))
    return subprocess.run([CGI["path"]], env=env, input=body, capture_output=True,
                          timeout=60, check=True).stdout


# ---------------------------------------------------------------- inotify

class Watch:
    """Every open or read of a file in one folder, as inotify reports it."""
    IN_ACCESS = 0x1
    IN_OPEN = 0x20
    IN_NONBLOCK = 0o4000

    def __init__(self, folder=None, files=()):
        """Every file in the folder and the folders below it, or only the
        files named (a file bound on another path is reported only so)."""
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        assert self.fd >= 0
        self.folders = {}
        for path in files:
            wd = self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN | self.IN_ACCESS)
            assert wd >= 0, path
            self.folders[wd] = path
        for root, dirs, _ in os.walk(folder) if folder else ():
            for name in [root] + [os.path.join(root, d) for d in dirs]:
                wd = self.libc.inotify_add_watch(self.fd, name.encode(),
                                                 self.IN_OPEN | self.IN_ACCESS)
                assert wd >= 0, name
                self.folders[wd] = name

    def events(self):
        found = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return found
            while data:
                wd, _, _, length = struct.unpack("iIII", data[:16])
                name = data[16:16 + length].rstrip(b"\0").decode()
                found.append(os.path.join(self.folders.get(wd, "?"), name) if name
                             else self.folders.get(wd, "?"))
                data = data[16 + length:]

    def close(self):
        os.close(self.fd)


# ----------------------------------------------------------------- attack

def as_www_data(socket_path, params):
    """The request sent by a process of the web server's account."""
    code = ("import sys, pickle; sys.path.insert(0, %r); import fcgi_client;"
            "r = fcgi_client.request(%r, pickle.loads(sys.stdin.buffer.read()));"
            "sys.stdout.buffer.write(pickle.dumps((r.stdout, r.ended)))"
            % (os.path.dirname(os.path.abspath(__file__)), socket_path))
    import pickle
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    done = subprocess.run([python, "-c", code], input=pickle.dumps(params),
                          capture_output=True, user="www-data", group="www-data",
                          extra_groups=[], timeout=60, check=True)
    return pickle.loads(done.stdout)


def attack(socket_path, bait, marker_library):
    """Parameters that name a library, folders and a configuration of the
    client's own: the reply is the ordinary one and nothing is loaded."""
    marker = os.path.join(bait, "marker.log")
    evil_conf = os.path.join(bait, "smb.conf")
    hostile = [("LD_PRELOAD", marker_library), ("LD_LIBRARY_PATH", bait),
               ("LD_AUDIT", marker_library), ("TEXT_EDITOR_MARKER", marker),
               ("TEXT_EDITOR_SMB_CONF", evil_conf), ("ICU_DATA", bait),
               ("GCONV_PATH", bait), ("LOCPATH", bait), ("NLSPATH", bait + "/%N"),
               ("MALLOC_CONF", "x"), ("HOME", bait), ("TMPDIR", bait),
               ("LISTEN_FDS", "1"), ("LISTEN_PID", "1"),
               # What a FastCGI wrapper needs to run the program.
               ("SCRIPT_FILENAME", CGI["path"])]
    hostile += [("BAIT_%03d" % i, os.path.join(bait, "f%03d" % i)) for i in range(100)]

    watch = Watch(bait)
    stdout, ended = as_www_data(socket_path, open_params("/docs/plain.txt", extra=hostile))
    check(ended and stdout == cgi_reply(open_params("/docs/plain.txt")) and b"cGxhaW4gdGV4dAo=" in stdout,
          "an open with LD_PRELOAD, TEXT_EDITOR_SMB_CONF, ICU_DATA and 100 others gets the "
          "ordinary reply: %r" % stdout[:300])
    # The configuration of the client's own would make a share of "/".
    stdout, ended = as_www_data(
        socket_path, open_params("/all/srv/private/secret.txt", extra=hostile))
    check(b"secret" not in stdout and stdout.endswith(
        b'{ "success": false, "error_code": 5052, "error_msg": "abs path" }\n'),
        "TEXT_EDITOR_SMB_CONF from a request is not the configuration")
    time.sleep(0.2)
    check(not os.path.exists(marker), "the library named by LD_PRELOAD was not loaded")
    opened = watch.events()
    check(opened == [], "nothing the parameters name was opened or read: %s" % opened)


# ------------------------------------------------------------- cross-site

def cross_site(socket_path):
    """The cross-site check reads what the server reports in the request's
    own parameters: its scheme (HTTPS or REQUEST_SCHEME), the Host, the
    Origin and Sec-Fetch-Site. Each reply is the CGI program's for the same
    parameters; a refused request opens nothing in the share."""
    served = cgi_reply(open_params("/docs/plain.txt"))
    refused = b'{ "success": false, "error_code": 5000 }\n'
    host = [("HTTP_HOST", "nas.example")]
    origin = [("HTTP_ORIGIN", "https://nas.example")]
    for name, extra, expected in (
            ("HTTPS on", host + origin + [("HTTPS", "on")], served),
            ("REQUEST_SCHEME https", host + origin + [("REQUEST_SCHEME", "https")], served),
            ("no scheme reported", host + origin, refused),
            ("another Host", [("HTTP_HOST", "other.example"), ("HTTPS", "on")] + origin,
             refused),
            ("Sec-Fetch-Site cross-site", [("HTTP_SEC_FETCH_SITE", "cross-site")], refused),
            ("Sec-Fetch-Site same-origin", [("HTTP_SEC_FETCH_SITE", "same-origin")], served)):
        params = open_params("/docs/plain.txt", extra=extra)
        as_cgi = cgi_reply(params)
        watch = Watch("/volume1/docs")
        stdout = fcgi_client.request(socket_path, params).stdout
        opened = watch.events()
        os.close(watch.fd)
        check(stdout == as_cgi and (stdout == served if expected is served
                                    else stdout.endswith(refused)),
              "cross-site check, %s: %r" % (name, stdout[-120:]))
        check(bool(opened) == (expected is served),
              "cross-site check, %s: the share's files opened: %s" % (name, opened))


# ------------------------------------------------------------------- pool

def children(master):
    with open("/proc/%d/task/%d/children" % (master, master)) as f:
        return set(int(p) for p in f.read().split())


def serving_pid(sock, master=None):
    """The process that serves the client's connection: the one whose
    socket's peer is the client's (ss -xp), once the master has handed it
    over. The master holds a connection until its parameters are whole, and
    a worker it forks meanwhile holds the master's descriptors for the
    moment before it closes them: so the server is the one process that
    holds it when the master no longer does."""
    inode = os.fstat(sock.fileno()).st_ino
    for _ in range(1000):
        listing = subprocess.run(["ss", "-xpn"], capture_output=True, text=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) >= 8 and fields[7] == str(inode) and "pid=" in line:
                pids = set(int(part.split(",")[0]) for part in line.split("pid=")[1:])
                if master is None and pids:
                    return pids.pop()
                if master not in pids and len(pids) == 1:
                    return pids.pop()
        time.sleep(0.01)
    return None


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def stalled_post(socket_path, announced, sent, user="alice"):
    """A save whose body stops after `sent` of its `announced` bytes."""
    sock = fcgi_client.connect(socket_path, timeout=30)
    params = [("REQUEST_METHOD", "POST"), ("QUERY_STRING", "act=save"),
              ("CONTENT_TYPE", "application/x-www-form-urlencoded"),
              ("CONTENT_LENGTH", str(announced)), ("REMOTE_USER", user)]
    sock.sendall(struct.pack(">BBHHBB", 1, fcgi_client.BEGIN_REQUEST, 1, 8, 0, 0) +
                 struct.pack(">HB5x", fcgi_client.RESPONDER, 0))
    sock.sendall(fcgi_client.record(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params)) +
                 fcgi_client.record(fcgi_client.PARAMS, 1, b""))
    if sent:
        sock.sendall(fcgi_client.record(fcgi_client.STDIN, 1, sent))
    return sock


def rss(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def oversized_params(socket_path, params):
    """Sends a request whose parameters are far past any web server's bound,
    while watching the memory of the process that reads them (the one that
    holds the connection first: the master)."""
    sock = fcgi_client.connect(socket_path, timeout=30)
    worker = serving_pid(sock)
    before = rss(worker) if worker else None
    done = threading.Event()

    def send():
        try:
            sock.sendall(struct.pack(">BBHHBB", 1, fcgi_client.BEGIN_REQUEST, 1, 8, 0, 0) +
                         struct.pack(">HB5x", fcgi_client.RESPONDER, 0))
            for name, value in params:
                sock.sendall(fcgi_client.record(fcgi_client.PARAMS, 1,
                                                fcgi_client.encode_params([(name, value)])))
            sock.sendall(fcgi_client.record(fcgi_client.PARAMS, 1, b"") +
                         fcgi_client.record(fcgi_client.STDIN, 1, b""))
        except OSError:
            pass
        done.set()
    sender = threading.Thread(target=send)
    sender.start()
    most = before
    while not done.wait(0.005):
        now = rss(worker)
        if now is not None and most is not None:
            most = max(most, now)
    reply = fcgi_client.read_reply(sock)
    try:
        closed = sock.recv(1) == b""
    except OSError:
        closed = True
    sock.close()
    sender.join()
    return {"ended": reply.ended, "stdout": reply.stdout, "closed": closed,
            "grew": None if before is None or most is None else most - before}


def pool(socket_path, master, workers, limit):
    expected = cgi_reply(open_params("/docs/plain.txt"))
    # Started on the first connection, as systemd starts a socket's service;
    # two spare workers wait for the first users, once the workers of the
    # users before have ended after their idle time (5 s by default).
    fcgi_client.connect(socket_path).close()
    wait_for(lambda: len(children(master)) == 2, 5 + 10)
    check(len(children(master)) == 2, "2 spare workers wait for requests: %s" % children(master))

    # More clients at once than workers: they wait, and every one succeeds.
    clients = workers * 6
    replies = [None] * clients

    def one(i):
        try:
            replies[i] = fcgi_client.request(socket_path, open_params("/docs/plain.txt")).stdout
        except OSError as error:
            replies[i] = repr(error).encode()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check(all(reply == expected for reply in replies),
          "%d clients at once on %d workers all get their reply: %r"
          % (clients, workers, [r[:200] for r in replies if r != expected][:2]))
    check(len(children(master)) <= workers, "the pool stays within %d workers" % workers)

    # A worker killed in the middle of a request: the master replaces it and
    # keeps serving.
    sock = stalled_post(socket_path, 100, b"file_path=")
    victim = serving_pid(sock, master)
    check(victim in children(master), "a stalled save holds a worker")
    os.kill(victim, signal.SIGKILL)
    cut = fcgi_client.read_reply(sock)
    sock.close()
    check(not cut.ended, "the killed worker's client sees its connection end")
    reply = fcgi_client.request(socket_path, open_params("/docs/plain.txt"))
    check(os.path.exists("/proc/%d" % master) and reply.stdout == expected and
          wait_for(lambda: victim not in children(master), 5),
          "after a worker was killed the master serves on, and has reaped it")

    # Past the time limit: a request still at work before any of its reply
    # left (the open of docs/slow.txt waits 5 s) is answered 503 by its own
    # worker at the limit; a worker that cannot end itself (stopped, as one
    # stuck in the kernel would be) is killed by the master 5 s later and its
    # client's connection ends without a reply. Either way no worker is left
    # and the master serves on.
    for name, stop, low, high in [("a slow open", False, limit - 0.5, limit + 2),
                                  ("a stopped worker", True, limit + 4.5, limit + 7.5)]:
        started = time.time()
        if stop:
            sock = stalled_post(socket_path, 100, b"file_path=")
        else:
            sock = fcgi_client.connect(socket_path)
            fcgi_client.send_request(sock, open_params("/docs/slow.txt"))
        victim = serving_pid(sock, master)
        if victim is None:
            check(False, "%s: the worker that serves it is found" % name)
            continue
        if stop:
            os.kill(victim, signal.SIGSTOP)
        sock.settimeout(limit + 10)
        try:
            cut = fcgi_client.read_reply(sock)
        except TimeoutError:
            cut = None
        sock.close()
        took = time.time() - started
        if stop:
            ok = cut is not None and cut.stdout == b"" and not cut.ended
        else:
            ok = cut is not None and cut.ended and cut.stdout == (
                b"Status: 503 Service Unavailable\r\n"
                b"Content-Type: text/plain; charset=UTF-8\r\n\r\n"
                b"The request took longer than its limit.\n")
        check(ok and low < took < high, "%s is ended after %.1f s (limit %d s): %r"
              % (name, took, limit, cut and cut.stdout[:200]))
        gone = wait_for(lambda: not os.path.exists("/proc/%d" % victim), 5)
        if not gone:
            os.kill(victim, signal.SIGKILL)
        reply = fcgi_client.request(socket_path, open_params("/docs/plain.txt"))
        check(gone and reply.stdout == expected,
              "after %s the worker is gone and the master serves on" % name)

    # A save that its time limit ends while it flushes its temporary file
    # (a flush in the share [timed] waits 5 s): the worker removes that file
    # before it answers 503, so no text of the user's stays behind, and the
    # target is not made.
    body = b"act=save&file_path=/timed/timed.txt&encoding=UTF-8&content=dGltZWQgdGV4dA%3D%3D"
    started = time.time()
    cut = fcgi_client.request(socket_path, [
        ("REQUEST_METHOD", "POST"), ("QUERY_STRING", ""),
        ("CONTENT_TYPE", "application/x-www-form-urlencoded"),
        ("CONTENT_LENGTH", str(len(body))), ("REMOTE_USER", "alice")], body, timeout=limit + 10)
    took = time.time() - started
    left = os.listdir("/srv/timed")
    check(cut.stdout.startswith(b"Status: 503") and limit - 0.5 < took < limit + 2 and
          left == [],
          "a save ended by the time limit after %.1f s (limit %d s) leaves no temporary file: "
          "%r, left %r" % (took, limit, cut.stdout[:60], left))

    # A client that stops sending its body is cut off at the time limit with
    # an error of its own; one that stops within its parameters is dropped.
    started = time.time()
    sock = stalled_post(socket_path, 100, b"file_path=")
    cut = fcgi_client.read_reply(sock)
    sock.close()
    took = time.time() - started
    check(cut.ended and cut.stdout.startswith(b"Status: 408") and limit - 0.5 < took < limit + 3,
          "a stalled body is answered 408 after %.1f s (limit %d s)" % (took, limit))
    started = time.time()
    sock = fcgi_client.connect(socket_path, timeout=30)
    sock.sendall(struct.pack(">BBHHBB", 1, fcgi_client.BEGIN_REQUEST, 1, 8, 0, 0) +
                 struct.pack(">HB5x", fcgi_client.RESPONDER, 0) +
                 struct.pack(">BBHHBB", 1, fcgi_client.PARAMS, 1, 100, 0, 0) + b"\x0eREQUEST")
    cut = fcgi_client.read_reply(sock)
    sock.close()
    took = time.time() - started
    check(not cut.ended and took < limit + 3,
          "stalled parameters are dropped after %.1f s (limit %d s)" % (took, limit))

    # Parameters past their bound (64 KiB in all, as web servers bound a
    # request's headers): the worker answers 431 and closes the connection,
    # and its memory does not grow with what the client sends.
    for name, params in (
            ("four 32 MiB parameters", [("REMOTE_USER", "alice")] +
             [("HTTP_X_%d" % i, "x" * (32 << 20)) for i in range(4)]),
            ("100 000 small parameters", [("P%06d" % i, "v") for i in range(100000)])):
        outcome = oversized_params(socket_path, params)
        check(outcome["ended"] and outcome["stdout"].startswith(
            b"Status: 431 Request Header Fields Too Large\r\n") and outcome["closed"],
              "%s: 431 and the connection closed: %r" % (name, outcome["stdout"][:80]))
        check(outcome["grew"] is not None and outcome["grew"] < 8 << 20,
              "%s: the memory of the process reading them grew by %s bytes at most "
              "(bound 8 MiB)"
              % (name, outcome["grew"]))
    params = open_params("/docs/plain.txt", extra=[("HTTP_X_FILL", "y" * 60000)])
    check(fcgi_client.request(socket_path, params).stdout == expected,
          "parameters of 60 000 bytes are served")

    # A body larger than 256 MiB is refused by the program itself, whatever
    # the web server lets through: nothing of it is kept.
    reply = fcgi_client.request(socket_path, [
        ("REQUEST_METHOD", "POST"), ("QUERY_STRING", "act=save&file_path=/docs/big.txt"
                                     "&encoding=UTF-8&content=eA%3D%3D"),
        ("CONTENT_TYPE", "application/x-www-form-urlencoded"),
        ("CONTENT_LENGTH", str(256 * 1024 * 1024 + 1)), ("REMOTE_USER", "alice")],
        body=b"x" * 4096)
    check(reply.body == b'{ "success": false, "error_code": 5302, "error_msg": "content" }\n'
          and not os.path.exists("/volume1/docs/big.txt"),
          "a body over 256 MiB is refused and nothing is written")

    # SIGTERM: the running request finishes, then the master ends.
    body = b"file_path=%2Fdocs%2Fstop.txt&encoding=UTF-8&content=" + \
        base64.b64encode(b"saved while stopping\n").replace(b"=", b"%3D")
    sock = stalled_post(socket_path, len(body), body[:10])
    serving_pid(sock, master)
    os.kill(master, signal.SIGTERM)
    time.sleep(0.3)
    sock.sendall(fcgi_client.record(fcgi_client.STDIN, 1, body[10:]) +
                 fcgi_client.record(fcgi_client.STDIN, 1, b""))
    done = fcgi_client.read_reply(sock)
    sock.close()
    check(done.body == b'{ "success": true }\n' and
          open("/volume1/docs/stop.txt", "rb").read() == b"saved while stopping\n",
          "a save running at SIGTERM finishes: %r" % done.stdout)
    check(wait_for(lambda: not os.path.exists("/proc/%d/status" % master) or
                   "Z" in open("/proc/%d/status" % master).read().split("State:")[1][:4], 5),
          "the master ends once its requests are done")


def kept_reads(socket_path, smb_conf):
    """A worker that served its user reads neither the account files nor
    the smb.conf again for the next requests while they are unchanged: it
    looks at them (stat), which inotify does not report. (The C library
    reads /etc/nsswitch.conf itself in a process that starts, such as a
    spare worker, so that file is not watched.)"""
    params = open_params("/docs/plain.txt")
    expected = cgi_reply(params)
    # Every idle worker of alice's serves one of these first, and the
    # spares that the master starts meanwhile have loaded what they load.
    for _ in range(20):
        fcgi_client.request(socket_path, params)
    time.sleep(1)
    watch = Watch(files=["/etc/passwd", "/etc/group", "/etc/shadow", smb_conf])
    replies = [fcgi_client.request(socket_path, params).stdout for _ in range(5)]
    read = sorted(set(watch.events()))
    watch.close()
    check(all(reply == expected for reply in replies), "kept reads: the replies are the CGI's")
    check(read == [], "kept reads: five opens read none of the account files or the "
          "smb.conf again: %r" % read)


def kept_lookups(socket_path, master, smb_conf):
    """A worker keeps its user's account and the shares between requests,
    and looks them up again when /etc/passwd, /etc/group, /etc/shadow or the
    smb.conf change: after each change its reply is the CGI program's, which
    looks everything up anew."""
    original = {path: open(path).read()
                for path in ("/etc/passwd", "/etc/group", "/etc/shadow", smb_conf)}
    team = "\n[team]\n   path = /volume1/docs\n   read only = no\n   valid users = @editors\n"
    steps = [
        ("a share only a group may use", None),
        ("the user added to that group", ("/etc/group", "editors:x:3300:alice\n")),
        ("the share made unavailable", (smb_conf, "   available = no\n")),
        ("an account that did not exist", ("/etc/passwd",
                                           "ivan:x:3208:3208::/nonexistent:/usr/sbin/nologin\n")),
        # The first entry of a name is the one read: alice has none before.
        ("the account locked", ("/etc/shadow", "alice:!:20000:0:99999:7:::\n")),
    ]
    try:
        with open(smb_conf, "a") as f:
            f.write(team)
        for user, path in (("alice", "/team/plain.txt"), ("ivan", "/docs/plain.txt")):
            fcgi_client.request(socket_path, open_params(path, user=user))
        for name, change in steps:
            if change:
                with open(change[0], "a") as f:
                    f.write(change[1])
            for user, path in (("alice", "/team/plain.txt"), ("ivan", "/docs/plain.txt")):
                params = open_params(path, user=user)
                sock = fcgi_client.connect(socket_path)
                fcgi_client.send_request(sock, params)
                reply = fcgi_client.read_reply(sock).stdout
                sock.close()
                expected = cgi_reply(params)
                check(reply == expected, "%s: %s's open of %s is the CGI program's: %r"
                      % (name, user, path, reply[-70:]))
    finally:
        for path, text in original.items():
            with open(path, "w") as f:
                f.write(text)


def heap_count(pid, marks):
    """How often each mark occurs in the process's heap and anonymous
    memory."""
    found = dict.fromkeys(marks, 0)
    for line in open("/proc/%d/maps" % pid):
        fields = line.split()
        if "rw" not in fields[1] or (len(fields) > 5 and fields[5] != "[heap]"):
            continue
        low, high = (int(x, 16) for x in fields[0].split("-"))
        # A sanitizer's shadow memory is reserved by the terabyte and holds
        # no text.
        if high - low > 1 << 30:
            continue
        overlap = max(len(mark) for mark in marks)
        try:
            with open("/proc/%d/mem" % pid, "rb") as mem:
                tail = b""
                for start in range(low, high, 16 << 20):
                    mem.seek(start)
                    data = tail + mem.read(min(16 << 20, high - start))
                    for mark in marks:
                        found[mark] += data.count(mark) - tail.count(mark)
                    tail = data[-overlap + 1:]
        except OSError:
            continue
    return found


def text_released(socket_path, master):
    """After a request the worker holds none of its text: saves of a small
    and a large text, then a request that the same worker serves once they
    are done, and nothing of the saves' text is left in its memory."""
    mark = b"zq9-secret-"
    for size in (3000, 200000):
        params, body = save_params("/docs/kate-%d.txt" % size,
                                   (mark * (size // len(mark) + 1))[:size], user="kate")
        fcgi_client.request(socket_path, params, body)
    sock = stalled_post(socket_path, 100, b"file_path=", user="kate")
    worker = serving_pid(sock, master)
    sock.sendall(fcgi_client.record(fcgi_client.STDIN, 1, b"x" * 90) +
                 fcgi_client.record(fcgi_client.STDIN, 1, b""))
    fcgi_client.read_reply(sock)
    sock.close()
    check(worker is not None and os.path.exists("/volume1/docs/kate-200000.txt"),
          "a user's saves and open were served")
    if worker is not None:
        found = heap_count(worker, [mark])
        check(found[mark] == 0, "the worker's memory holds none of the saved text: %s" % found)


def socket_on_stdin(work_dir):
    """Started as FastCGI servers start a program, with the listening socket
    on standard input: the program serves FastCGI there."""
    import socket
    path = os.path.join(work_dir, "stdin.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    env = {"PATH": "/usr/bin:/bin", "TEXT_EDITOR_SMB_CONF": CGI["smb_conf"],
           "ASAN_OPTIONS": "detect_leaks=0"}
    program = subprocess.Popen([CGI["path"], "--workers=2"], stdin=listener.fileno(),
                               stdout=subprocess.DEVNULL, env=env)
    listener.close()
    try:
        expected = cgi_reply(open_params("/docs/plain.txt"))
        replies = []
        for _ in range(3):
            try:
                reply = fcgi_client.request(path, open_params("/docs/plain.txt"), timeout=10)
                replies.append(reply.stdout if reply.ended else b"(no end) " + reply.stdout)
            except OSError as error:
                replies.append(repr(error).encode())
        check(replies == [expected] * 3,
              "with the socket on standard input the program serves FastCGI: %r"
              % [r[:80] for r in replies])
    finally:
        program.terminate()
        program.wait(timeout=30)


def save_params(path, text, user="alice"):
    body = ("file_path=%s&encoding=UTF-8&force_save=1&content=%s" % (
        path, base64.b64encode(text).decode().replace("+", "%2B").replace("/", "%2F")
        .replace("=", "%3D"))).encode()
    return [("REQUEST_METHOD", "POST"), ("QUERY_STRING", "act=save"),
            ("CONTENT_TYPE", "application/x-www-form-urlencoded"),
            ("CONTENT_LENGTH", str(len(body))), ("REMOTE_USER", user)], body


class Load:
    """Clients that open and save without pause until stopped; every reply
    is checked."""

    def __init__(self, socket_path, clients):
        self.socket_path = socket_path
        self.expected = cgi_reply(open_params("/docs/plain.txt"))
        self.lock = threading.Lock()
        self.done = 0
        self.failures = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(i,), daemon=True)
                        for i in range(clients)]
        for thread in self.threads:
            thread.start()

    def client(self, index):
        round_ = 0
        while not self.stopping.is_set():
            round_ += 1
            try:
                if round_ % 2:
                    ok = fcgi_client.request(
                        self.socket_path, open_params("/docs/plain.txt")).stdout == self.expected
                    what = "open"
                else:
                    text = b"client %d, round %d\n" % (index, round_)
                    params, body = save_params("/docs/load-%d.txt" % index, text)
                    reply = fcgi_client.request(self.socket_path, params, body)
                    ok = reply.body == b'{ "success": true }\n' and open(
                        "/volume1/docs/load-%d.txt" % index, "rb").read() == text
                    what = "save: %r" % reply.stdout[:120]
            except OSError as error:
                ok, what = False, repr(error)
            with self.lock:
                self.done += 1
                if not ok:
                    self.failures.append(what)

    def count(self):
        with self.lock:
            return self.done

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join()


def served_save(socket_path, master, params, body):
    """A save whose body's end waits until the worker serving it is known:
    that worker's pid and the reply."""
    sock = fcgi_client.connect(socket_path)
    sock.sendall(struct.pack(">BBHHBB", 1, fcgi_client.BEGIN_REQUEST, 1, 8, 0, 0) +
                 struct.pack(">HB5x", fcgi_client.RESPONDER, 0) +
                 fcgi_client.record(fcgi_client.PARAMS, 1, fcgi_client.encode_params(params)) +
                 fcgi_client.record(fcgi_client.PARAMS, 1, b"") +
                 fcgi_client.record(fcgi_client.STDIN, 1, body[:5]))
    pid = serving_pid(sock, master)
    sock.sendall(fcgi_client.record(fcgi_client.STDIN, 1, body[5:]) +
                 fcgi_client.record(fcgi_client.STDIN, 1, b""))
    reply = fcgi_client.read_reply(sock)
    sock.close()
    return pid, reply


def users(socket_path, master, workers, max_requests, idle):
    """The workers of a service with the default time limit, so that the
    steps of the check itself (finding a connection's worker under load)
    never meet it."""
    expected = cgi_reply(open_params("/docs/plain.txt"))
    # A worker stays with its user: one user's requests in a row are served
    # by the same process, up to its last request; then another takes over.
    served = []
    for _ in range(max_requests + 2):
        sock = stalled_post(socket_path, 100, b"file_path=", user="gina")
        served.append(serving_pid(sock, master))
        sock.sendall(fcgi_client.record(fcgi_client.STDIN, 1, b"x" * 90) +
                     fcgi_client.record(fcgi_client.STDIN, 1, b""))
        fcgi_client.read_reply(sock)
        sock.close()
    first = served[0]
    check(None not in served and served.count(first) == max_requests and
          served[:max_requests] == [first] * max_requests and served[-1] != first and
          wait_for(lambda: first not in children(master), 5),
          "one user's %d requests in a row went to one worker, which ended after its "
          "%d-th: %s" % (len(served), max_requests, served))

    # A user who sends nothing for --idle-seconds loses the worker.
    last = served[-1]
    quiet_since = time.time()
    alive_early = last in children(master)
    checked_early = time.time() - quiet_since < idle - 1
    ended = wait_for(lambda: last not in children(master), idle + 5)
    check(ended and (alive_early or not checked_early),
          "an idle user's worker ends after %d s: %s" % (idle, ended))

    # Two users' requests interleaved on many connections at once: no worker
    # serves both, and every save was made as the user who sent it (the
    # owner of the file it wrote).
    users = {"alice": 3201, "bob": 3202}
    seen = {}
    results = []
    lock = threading.Lock()

    def save_as(user, index):
        path = "/docs/%s-%02d.txt" % (user, index)
        params, body = save_params(path, b"written for %s\n" % user.encode(), user=user)
        try:
            pid, reply = served_save(socket_path, master, params, body)
            owner = os.stat("/volume1" + path).st_uid
        except OSError as error:
            pid, reply, owner = None, None, repr(error)
        with lock:
            seen.setdefault(pid, set()).add(user)
            results.append((user, reply is not None and
                            reply.body == b'{ "success": true }\n', owner))
    threads = [threading.Thread(target=save_as, args=(("alice", "bob")[i % 2], i))
               for i in range(40)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    check(None not in seen and all(len(u) == 1 for u in seen.values()) and len(seen) >= 2,
          "40 interleaved saves of two users: no worker served both: %s" % seen)
    check(len(results) == 40 and all(ok and owner == users[user]
                                     for user, ok, owner in results),
          "each of the 40 saves succeeded and its file is its user's: %s"
          % [r for r in results if not (r[1] and r[2] == users[r[0]])][:3])

    # More users than the pool has room for: idle workers of other users
    # make room, and every user is served.
    replies = []
    for user in ("carol", "dave", "erin", "frank", "alice"):
        replies.append(fcgi_client.request(socket_path, open_params(
            "/docs/plain.txt", user=user)).stdout)
    check(replies == [expected] * 5 and len(children(master)) <= workers,
          "five users in turn on %d workers are each served: %r"
          % (workers, [r[-80:] for r in replies if r != expected]))

    text_released(socket_path, master)


def failed_switch(socket_path, master):
    """A worker whose switch back to the user failed after a step as root
    (the fault library fails alice's from the save's new-file permissions
    on) answers -161 and serves no further request: the next one meets a
    fresh worker, not the one still root."""
    params, body = save_params("/docs/ident-new.txt", b"new text\n")
    failing, first = served_save(socket_path, master, params, body)
    check(first.body == b'{ "success": false, "error_code": 5034, "error_msg": "-161" }\n',
          "a save whose switch back to the user fails answers -161: %r" % first.body[:120])
    # At once, well within the idle time that would end the worker anyway.
    second = fcgi_client.request(socket_path, open_params("/docs/plain.txt"))
    ended = wait_for(lambda: failing not in children(master), 10)
    expected = cgi_reply(open_params("/docs/plain.txt"))
    check(failing is not None and ended and second.stdout == expected,
          "the worker whose switch failed (%s) ended (%s), and the next request was served "
          "as usual: %r" % (failing, ended, second.stdout[-80:]))


def own_socket(socket_path, master, program):
    """Started with --listen, without systemd: the program makes its socket
    with the owner and mode it was given, refuses a second start on it, and
    on SIGHUP starts again on the same socket (a new program when the file
    was replaced) while clients keep coming, without a failed request."""
    info = os.stat(socket_path)
    import grp
    import stat as stat_
    check(stat_.S_ISSOCK(info.st_mode) and info.st_uid == 0 and
          info.st_gid == grp.getgrnam("www-data").gr_gid and
          stat_.S_IMODE(info.st_mode) == 0o660 and
          stat_.S_IMODE(os.stat(os.path.dirname(socket_path)).st_mode) == 0o755,
          "--listen makes the socket root:www-data 0660 in a folder of mode 0755: %o %d:%d"
          % (info.st_mode, info.st_uid, info.st_gid))
    expected = cgi_reply(open_params("/docs/plain.txt"))
    stdout, ended = as_www_data(socket_path, open_params("/docs/plain.txt"))
    check(ended and stdout == expected, "a process of www-data is served on it")
    second = subprocess.run([program, "--listen=" + socket_path], capture_output=True,
                            env={"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0"},
                            timeout=30)
    check(second.returncode == 1 and b"already listens" in second.stderr,
          "a second start on the same socket is refused: %r" % second.stderr[-200:])

    load = Load(socket_path, 8)
    check(wait_for(lambda: load.count() >= 50, 20), "the load is served before the restarts")
    exe_before = os.stat("/proc/%d/exe" % master).st_ino
    restarts = []
    for round_ in range(3):
        if round_ == 1:
            # The program's file replaced, as a package upgrade replaces it.
            subprocess.run(["cp", program, program + ".new"], check=True)
            os.rename(program + ".new", program)
        old = children(master)
        at = load.count()
        os.kill(master, signal.SIGHUP)
        replaced = wait_for(lambda: not old & children(master) and len(children(master)) > 0,
                            20)
        served = wait_for(lambda: load.count() >= at + 50, 20)
        restarts.append((replaced, served))
    load.stop()
    check(all(replaced for replaced, _ in restarts),
          "after each SIGHUP every worker is a new one: %s" % restarts)
    check(all(served for _, served in restarts), "requests are served after each restart")
    check(os.path.exists("/proc/%d" % master) and
          os.stat("/proc/%d/exe" % master).st_ino == os.stat(program).st_ino != exe_before,
          "the master runs the replaced program, with the same process id")
    check(load.failures == [] and load.done > 200,
          "%d opens and saves across 3 restarts, %d failed: %s"
          % (load.done, len(load.failures), load.failures[:3]))
    check(os.stat(socket_path).st_ino == info.st_ino, "the socket is the same one throughout")
    os.kill(master, signal.SIGTERM)
    check(wait_for(lambda: not os.path.exists("/proc/%d/status" % master) or
                   "Z" in open("/proc/%d/status" % master).read().split("State:")[1][:4], 10),
          "SIGTERM ends it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--bait", required=True)
    parser.add_argument("--marker-library", required=True)
    parser.add_argument("--cgi", required=True)
    parser.add_argument("--smb-conf", required=True)
    parser.add_argument("--pool-socket")
    parser.add_argument("--pool-master", type=int)
    parser.add_argument("--pool-workers", type=int, default=4)
    parser.add_argument("--pool-limit", type=int, default=3)
    parser.add_argument("--pool-max-requests", type=int, default=5)
    parser.add_argument("--pool-idle", type=int, default=3)
    parser.add_argument("--ident-socket")
    parser.add_argument("--ident-master", type=int)
    parser.add_argument("--own-socket")
    parser.add_argument("--own-master", type=int)
    parser.add_argument("--own-program")
    args = parser.parse_args()
    CGI.update(path=args.cgi, smb_conf=args.smb_conf)
    attack(args.socket, args.bait, args.marker_library)
    cross_site(args.socket)
    if args.ident_socket:
        failed_switch(args.ident_socket, args.ident_master)
    if args.pool_socket:
        kept_reads(args.pool_socket, args.smb_conf)
        kept_lookups(args.pool_socket, args.pool_master, args.smb_conf)
        pool(args.pool_socket, args.pool_master, args.pool_workers, args.pool_limit)
        socket_on_stdin(os.path.dirname(args.pool_socket))
    if args.own_socket:
        users(args.own_socket, args.own_master, args.pool_workers, args.pool_max_requests,
              args.pool_idle)
        own_socket(args.own_socket, args.own_master, args.own_program)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
