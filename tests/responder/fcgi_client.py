"""A raw FastCGI client: one request per connection, any parameters.

It sends exactly what it is given, as a web server or any other process
that can connect to the socket could, and gives back the reply's bytes.
"""

import socket
import struct

VERSION = 1
BEGIN_REQUEST = 1
END_REQUEST = 3
PARAMS = 4
STDIN = 5
STDOUT = 6
STDERR = 7
RESPONDER = 1


def record(kind, request_id, content):
    out = []
    for start in range(0, max(len(content), 1), 65535):
        piece = content[start:start + 65535]
        out.append(struct.pack(">BBHHBB", VERSION, kind, request_id, len(piece), 0, 0) + piece)
    return b"".join(out)


def name_value(name, value):
    def length(n):
        return struct.pack(">B", n) if n < 128 else struct.pack(">I", n | 0x80000000)
    return length(len(name)) + length(len(value)) + name + value


def encode_params(params):
    data = b""
    for name, value in params:
        if isinstance(name, str):
            name = name.encode()
        if isinstance(value, str):
            value = value.encode()
        data += name_value(name, value)
    return data


class Reply:
    def __init__(self):
        self.stdout = b""
        self.stderr = b""
        self.ended = False

    @property
    def headers(self):
        return self.stdout.split(b"\r\n\r\n", 1)[0]

    @property
    def body(self):
        parts = self.stdout.split(b"\r\n\r\n", 1)
        return parts[1] if len(parts) == 2 else b""


def connect(path, timeout=30):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect(path)
    return sock


def send_request(sock, params, body=b"", request_id=1):
    sock.sendall(struct.pack(">BBHHBB", VERSION, BEGIN_REQUEST, request_id, 8, 0, 0) +
                 struct.pack(">HB5x", RESPONDER, 0))
    sock.sendall(record(PARAMS, request_id, encode_params(params)) + record(PARAMS, request_id, b""))
    if body:
        sock.sendall(record(STDIN, request_id, body))
    sock.sendall(record(STDIN, request_id, b""))


def read_reply(sock):
    reply = Reply()
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    while len(data) >= 8:
        _, kind, _, length, padding = struct.unpack(">BBHHB", data[:7])
        content = data[8:8 + length]
        data = data[8 + length + padding:]
        if kind == STDOUT:
            reply.stdout += content
        elif kind == STDERR:
            reply.stderr += content
        elif kind == END_REQUEST:
            reply.ended = True
    return reply


def request(path, params, body=b"", timeout=30):
    with connect(path, timeout) as sock:
        send_request(sock, params, body)
        return read_reply(sock)
