#!/usr/bin/env python3
"""Samba as the oracle of what a share means: one table, one runner.

Run by tests/samba/run.sh inside its namespaces, as root. Each row is a
share definition, a user and a client address. smbd serves every row's
share from one smb.conf; smbclient (connecting through the row's address,
so that smbd sees it as the client's) and the program (REMOTE_ADDR set to
it) are asked the same three questions:

  list    the share's folder        smbclient "ls"        act=list
  read    the file a.txt             smbclient "get"       act=open
  create  a new file                 smbclient "put"       act=save

and must give the same answer: "ok" with what was listed or read, or why
not ("denied", "unknown", "missing"). Where both created their file, the
two files must have the same owner, group, mode and ACL (getfacl). A row
that names "expect" must give that answer too, so that a row whose set-up
went wrong cannot agree by failing on both sides. A row where the program
differs from Samba on purpose says so in "differs", with why, and gives
each side's answer.
"""

import argparse
import base64
import os
import re
import secrets
import select
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse

WORK = ""
CGI = ""
CONF = ""
USERS = ("alice", "bob", "carol", "dave")
PASSWORDS = {}

# The rows. "share" holds the share's lines ({dir} is its folder, {etc} a
# folder for included files); "setup" shell commands run before smbd starts
# ({dir}, {etc} as above); "files" are made in the folder (mode 0666, root's)
# unless "setup" makes them. "addr" is the client's address (default
# 127.0.0.1), "program_addr" the REMOTE_ADDR the program gets instead, for
# forms that no socket has.
ROWS = [
    # -- the rules that agreed before
    {"what": "read only by default", "share": "path = {dir}",
     "expect": ("ok", "ok", "denied")},
    {"what": "writable", "share": "path = {dir}\nwritable = yes",
     "expect": ("ok", "ok", "ok")},
    {"what": "read only = no", "share": "path = {dir}\nread only = no",
     "expect": ("ok", "ok", "ok")},
    {"what": "write ok synonym", "share": "path = {dir}\nwrite ok = yes",
     "expect": ("ok", "ok", "ok")},
    {"what": "valid users names another user", "share": "path = {dir}\nwritable = yes\nvalid users = bob",
     "expect": ("denied", "denied", "denied")},
    {"what": "valid users by @group", "share": "path = {dir}\nwritable = yes\nvalid users = @staff2",
     "expect": ("ok", "ok", "ok")},
    {"what": "valid users by +group, not a member", "user": "carol",
     "share": "path = {dir}\nwritable = yes\nvalid users = +staff2",
     "expect": ("denied", "denied", "denied")},
    {"what": "invalid users", "user": "bob",
     "share": "path = {dir}\nwritable = yes\ninvalid users = bob",
     "expect": ("denied", "denied", "denied")},
    {"what": "read list on a writable share", "share": "path = {dir}\nwritable = yes\nread list = alice",
     "expect": ("ok", "ok", "denied")},
    {"what": "write list on a read-only share", "share": "path = {dir}\nwrite list = @staff2",
     "expect": ("ok", "ok", "ok")},
    {"what": "available = no", "share": "path = {dir}\nwritable = yes\navailable = no",
     "expect": ("unknown", "unknown", "unknown")},
    {"what": "hosts allow lets the network in", "addr": "10.0.0.5",
     "share": "path = {dir}\nwritable = yes\nhosts allow = 10.0.0.0/8",
     "expect": ("ok", "ok", "ok")},
    {"what": "hosts allow keeps others out", "addr": "10.0.0.5",
     "share": "path = {dir}\nwritable = yes\nhosts allow = 192.168.0.0/16",
     "expect": ("denied", "denied", "denied")},
    {"what": "hosts allow with EXCEPT", "addr": "10.0.0.5",
     "share": "path = {dir}\nwritable = yes\nhosts allow = 10. EXCEPT 10.0.0.5",
     "expect": ("denied", "denied", "denied")},
    {"what": "hosts deny, another address", "addr": "10.9.0.7",
     "share": "path = {dir}\nwritable = yes\nhosts deny = 10.0.0.5",
     "expect": ("ok", "ok", "ok")},
    {"what": "hosts deny ALL, IPv6 allowed", "addr": "fd00::5",
     "share": "path = {dir}\nwritable = yes\nhosts deny = ALL\nhosts allow = fd00::/8",
     "expect": ("ok", "ok", "ok")},
    {"what": "loopback gets in past hosts allow", "addr": "127.0.0.1",
     "share": "path = {dir}\nwritable = yes\nhosts allow = 10.0.0.0/8",
     "expect": ("ok", "ok", "ok")},
    {"what": "veto files hides a name", "share": "path = {dir}\nwritable = yes\nveto files = /a.txt/",
     "expect": ("ok", "missing", "ok")},
    {"what": "continuation line", "share": "path = {dir}\nwritable = yes\nvalid users = bob \\\n  alice",
     "expect": ("ok", "ok", "ok")},
    # -- include
    {"what": "include restricts the share", "user": "bob",
     "share": "path = {dir}\nwritable = yes\ninclude = {etc}/extra.conf",
     "setup": ["printf 'valid users = alice\\n' > {etc}/extra.conf"],
     "expect": ("denied", "denied", "denied")},
    {"what": "include restricts the share, the user it names",
     "share": "path = {dir}\nwritable = yes\ninclude = {etc}/extra.conf",
     "setup": ["printf 'valid users = alice\\n' > {etc}/extra.conf"],
     "expect": ("ok", "ok", "ok")},
    {"what": "include with the user's name in the file name", "user": "bob",
     "share": "path = {dir}\nwritable = yes\ninclude = {etc}/%U.conf",
     "setup": ["printf 'read only = yes\\n' > {etc}/bob.conf"],
     "expect": ("ok", "ok", "denied")},
    {"what": "nested include", "user": "bob",
     "share": "path = {dir}\nwritable = yes\ninclude = {etc}/one.conf",
     "setup": ["printf 'include = {etc}/two.conf\\n' > {etc}/one.conf",
               "printf 'invalid users = bob\\n' > {etc}/two.conf"],
     "expect": ("denied", "denied", "denied")},
    {"what": "a missing included file is skipped",
     "share": "path = {dir}\nwritable = yes\ninclude = {etc}/missing.conf",
     "expect": ("ok", "ok", "ok")},
    # -- client addresses the program cannot read
    {"what": "REMOTE_ADDR with a trailing space", "addr": "10.0.0.5",
     "program_addr": "10.0.0.5 ",
     "share": "path = {dir}\nwritable = yes\nhosts allow = 10.0.0.0/8",
     "differs": "smbd knows its peer's address from the socket; the program has only the web "
                "server's text, and refuses one it cannot read wherever a host rule applies",
     "samba": ("ok", "ok", "ok"), "program": ("denied", "denied", "denied")},
    {"what": "REMOTE_ADDR with a port", "addr": "10.0.0.5", "program_addr": "10.0.0.5:4242",
     "share": "path = {dir}\nwritable = yes\nhosts deny = 192.0.2.1",
     "differs": "as above: an address with a port is not an address",
     "samba": ("ok", "ok", "ok"), "program": ("denied", "denied", "denied")},
    {"what": "REMOTE_ADDR of a Unix socket", "addr": "10.0.0.5", "program_addr": "unix:",
     "share": "path = {dir}\nwritable = yes\nhosts deny = 192.0.2.1",
     "differs": "as above", "samba": ("ok", "ok", "ok"),
     "program": ("denied", "denied", "denied")},
    {"what": "no REMOTE_ADDR", "addr": "10.0.0.5", "program_addr": None,
     "share": "path = {dir}\nwritable = yes\nhosts allow = 10.0.0.0/8",
     "differs": "as above", "samba": ("ok", "ok", "ok"),
     "program": ("denied", "denied", "denied")},
    # -- a new file's owner, group, mode and ACL
    {"what": "new file, defaults", "share": "path = {dir}\nwritable = yes",
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, create mask and force create mode",
     "share": "path = {dir}\nwritable = yes\ncreate mask = 0640\nforce create mode = 0604",
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, folder's default ACL",
     "share": "path = {dir}\nwritable = yes",
     "setup": ["setfacl -m d:u::rwx,d:g::r-x,d:o::---,d:u:bob:rw- {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, folder's default ACL, inherit acls",
     "share": "path = {dir}\nwritable = yes\ninherit acls = yes",
     "setup": ["setfacl -m d:u::rwx,d:g::r-x,d:o::---,d:u:bob:rw- {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, inherit permissions, folder 0770",
     "share": "path = {dir}\nwritable = yes\ninherit permissions = yes",
     "setup": ["chown root:staff2 {dir}", "chmod 0770 {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, create mask 0777",
     "share": "path = {dir}\nwritable = yes\ncreate mask = 0777",
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, create mask 0777, map archive = no",
     "share": "path = {dir}\nwritable = yes\ncreate mask = 0777\nmap archive = no",
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, folder's default ACL, create mask 0777, force create mode 0004",
     "share": "path = {dir}\nwritable = yes\ncreate mask = 0777\nforce create mode = 0004",
     "setup": ["setfacl -m d:u::rwx,d:g::r-x,d:o::---,d:u:bob:rw- {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, folder's default ACL, inherit acls, create mask 0777",
     "share": "path = {dir}\nwritable = yes\ninherit acls = yes\ncreate mask = 0777\n"
              "force create mode = 0004",
     "setup": ["setfacl -m d:u::rwx,d:g::r-x,d:o::---,d:u:bob:rw- {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, folder's default ACL, inherit permissions",
     "share": "path = {dir}\nwritable = yes\ninherit permissions = yes",
     "setup": ["chmod 0777 {dir}", "setfacl -m d:u::rwx,d:g::r-x,d:o::---,d:u:bob:rw- {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, inherit permissions, folder 0755 with create mask 0600",
     "share": "path = {dir}\nwritable = yes\ninherit permissions = yes\ncreate mask = 0600",
     "setup": ["chmod 0757 {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, force group", "share": "path = {dir}\nwritable = yes\nforce group = staff2",
     "expect": ("ok", "ok", "ok")},
    # -- force user and force group: file operations as the forced account,
    #    share checks with the session user
    {"what": "force user reads and makes files as the forced account",
     "share": "path = {dir}\nwritable = yes\nforce user = bob",
     "setup": ["chown bob:bob {dir}/a.txt", "chmod 0600 {dir}/a.txt", "chmod 0755 {dir}",
               "chown bob {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "force user, share checks with the session user", "user": "bob",
     "share": "path = {dir}\nwritable = yes\nvalid users = alice\nforce user = bob",
     "expect": ("denied", "denied", "denied")},
    {"what": "force user, the session user valid", "user": "alice",
     "share": "path = {dir}\nwritable = yes\nvalid users = alice\nforce user = bob",
     "setup": ["chown bob:bob {dir}/a.txt", "chmod 0600 {dir}/a.txt"],
     "expect": ("ok", "ok", "ok")},
    {"what": "force group gives the group's access", "user": "carol",
     "share": "path = {dir}\nwritable = yes\nforce group = staff2",
     "setup": ["chown root:staff2 {dir}/a.txt", "chmod 0640 {dir}/a.txt",
               "chown root:staff2 {dir}", "chmod 0775 {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "force group +group, not a member", "user": "carol",
     "share": "path = {dir}\nwritable = yes\nforce group = +staff2",
     "setup": ["chown root:staff2 {dir}/a.txt", "chmod 0640 {dir}/a.txt"],
     "expect": ("ok", "denied", "ok")},
    # -- substitutions in every share's path
    {"what": "path with %U", "share": "path = {dir}/%U\nwritable = yes", "folder": "{dir}/alice",
     "expect": ("ok", "ok", "ok")},
    {"what": "path with %U, another user", "user": "bob",
     "share": "path = {dir}/%U\nwritable = yes", "folder": "{dir}/bob",
     "expect": ("ok", "ok", "ok")},
    {"what": "path with %u", "share": "path = {dir}/%u\nwritable = yes", "folder": "{dir}/alice",
     "expect": ("ok", "ok", "ok")},
    {"what": "path with %S", "share": "path = /volume1/%S\nwritable = yes",
     "expect": ("ok", "ok", "ok")},
    {"what": "path with %G", "user": "dave", "share": "path = {dir}/%G\nwritable = yes",
     "folder": "{dir}/dave", "expect": ("ok", "ok", "ok")},
    {"what": "path with %H", "share": "path = %H\nwritable = yes",
     "folder": "/volume1/home-alice", "expect": ("ok", "ok", "ok")},
    # -- names
    {"what": "valid users with a quoted group name", "user": "carol",
     "share": "path = {dir}\nwritable = yes\nvalid users = @\"team a\"",
     "expect": ("ok", "ok", "ok")},
    {"what": "valid users with a quoted group name, not a member",
     "share": "path = {dir}\nwritable = yes\nvalid users = @\"team a\"",
     "expect": ("denied", "denied", "denied")},
    {"what": "valid users with a group name beyond ASCII", "user": "dave",
     "share": "path = {dir}\nwritable = yes\nvalid users = @überteam",
     "expect": ("ok", "ok", "ok")},
    {"what": "veto files folds case beyond ASCII",
     "share": "path = {dir}\nwritable = yes\nveto files = /Überweisung*/",
     "files": {"a.txt": "row\n", "überweisung.txt": "secret\n"}, "read": "überweisung.txt",
     "expect": ("ok", "missing", "ok")},
    {"what": "veto files, case sensitive = yes, another case",
     "share": "path = {dir}\nwritable = yes\nveto files = /A.TXT/\ncase sensitive = yes",
     "expect": ("ok", "ok", "ok")},
    {"what": "veto files, case sensitive = yes, the same case",
     "share": "path = {dir}\nwritable = yes\nveto files = /a.txt/\ncase sensitive = yes",
     "expect": ("ok", "missing", "ok")},
    # -- [homes]
    {"what": "[homes] serves the user's home, browseable = no", "name": "alice",
     "homes": "path = /volume1/homes/%S\nwritable = yes\nbrowseable = no",
     "folder": "/volume1/homes/alice", "expect": ("ok", "ok", "ok")},
    # -- what a listing shows
    {"what": "browseable = no is reachable by its name",
     "share": "path = {dir}\nwritable = yes\nbrowseable = no",
     "expect": ("ok", "ok", "ok")},
    {"what": "hide dot files and hide files mark entries hidden",
     "share": "path = {dir}\nwritable = yes\nhide files = /secret*/",
     "files": {"a.txt": "row\n", ".dot.txt": "dot\n", "Secret.txt": "s\n"},
     "expect": ("ok", "ok", "ok")},
    {"what": "hide dot files = no",
     "share": "path = {dir}\nwritable = yes\nhide dot files = no",
     "files": {"a.txt": "row\n", ".dot.txt": "dot\n"},
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, force group in a setgid folder",
     "share": "path = {dir}\nwritable = yes\nforce group = staff2",
     "setup": ["chown root:dave {dir}", "chmod 2777 {dir}"],
     "expect": ("ok", "ok", "ok")},
    {"what": "new file, setgid folder",
     "share": "path = {dir}\nwritable = yes",
     "setup": ["chown root:staff2 {dir}", "chmod 2777 {dir}"],
     "expect": ("ok", "ok", "ok")},
]


def fail(what):
    print("FAIL: " + what)
    return 1


# ---------------------------------------------------------------- set-up

def share_name(i):
    """The share a row asks for: its own section's, or the user's home."""
    return ROWS[i].get("name", row_id(i))


def row_id(i):
    return "r%02d" % i


def fill(text, i):
    return text.replace("{dir}", "/volume1/" + row_id(i)).replace(
        "{etc}", os.path.join(WORK, "etc", row_id(i)))


def write_conf():
    lines = [
        "[global]",
        "  workgroup = TEST",
        "  server role = standalone server",
        "  security = user",
        "  map to guest = never",
        "  passdb backend = tdbsam:%s/private/passdb.tdb" % WORK,
    ]
    for key, folder in (("private dir", "private"), ("lock directory", "lock"),
                        ("state directory", "state"), ("cache directory", "cache"),
                        ("ncalrpc dir", "ncalrpc"), ("binddns dir", "binddns")):
        lines.append("  %s = %s/%s" % (key, WORK, folder))
    lines += [
        "  pid directory = %s/run" % WORK,
        "  log file = %s/log/smbd.log" % WORK,
        "  log level = 1",
        "  smb ports = 445",
        "  disable netbios = yes",
        "  load printers = no",
        "  printing = bsd",
        "  printcap name = /dev/null",
        "  disable spoolss = yes",
        "  server min protocol = SMB2",
        "  client min protocol = SMB2",
    ]
    for i, row in enumerate(ROWS):
        lines.append("[%s]" % ("homes" if "homes" in row else row_id(i)))
        for line in fill(row.get("homes", row.get("share", "")), i).split("\n"):
            lines.append("  " + line)
    with open(CONF, "w") as out:
        out.write("\n".join(lines) + "\n")
    os.chmod(CONF, 0o644)


def folder_of(row, i):
    """The folder the row's files are in: the share's, or "folder"."""
    return fill(row.get("folder", "{dir}"), i)


def set_up_rows():
    for i, row in enumerate(ROWS):
        for folder in sorted({"/volume1/" + row_id(i), folder_of(row, i)}):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o777)
        folder = folder_of(row, i)
        os.makedirs(os.path.join(WORK, "etc", row_id(i)))
        for name, text in row.get("files", {"a.txt": "row %d\n" % i}).items():
            path = os.path.join(folder, name)
            with open(path, "w") as out:
                out.write(text)
            os.chmod(path, 0o666)
        for command in row.get("setup", []):
            subprocess.run(fill(command, i), shell=True, check=True)


def add_accounts():
    for user in USERS:
        PASSWORDS[user] = secrets.token_hex(12)
        done = subprocess.run(["smbpasswd", "-c", CONF, "-s", "-a", user],
                              input=("%s\n%s\n" % (PASSWORDS[user], PASSWORDS[user])).encode(),
                              capture_output=True)
        if done.returncode != 0:
            sys.exit("smbpasswd -a %s: %s" % (user, done.stderr.decode(errors="replace")))


def start_smbd():
    log = open(os.path.join(WORK, "log", "smbd.out"), "w")
    smbd = subprocess.Popen(["/usr/sbin/smbd", "--foreground", "--no-process-group",
                             "--configfile=" + CONF], stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if smbd.poll() is not None:
            sys.exit("smbd ended: see " + os.path.join(WORK, "log"))
        try:
            socket.create_connection(("127.0.0.1", 445), timeout=1).close()
            return smbd
        except OSError:
            time.sleep(0.1)
    sys.exit("smbd did not listen on port 445 within 30 s")


# ---------------------------------------------------------------- Samba's answers

STATUS = {
    "NT_STATUS_ACCESS_DENIED": "denied",
    "NT_STATUS_MEDIA_WRITE_PROTECTED": "denied",
    "NT_STATUS_BAD_NETWORK_NAME": "unknown",
    "NT_STATUS_OBJECT_NAME_NOT_FOUND": "missing",
    "NT_STATUS_NO_SUCH_FILE": "missing",
}

LS_LINE = re.compile(r"^  (.+?)\s+([A-Z]*)\s+(\d+)\s+\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")


def smbclient(row, i, command):
    addr = row.get("addr", "127.0.0.1")
    user = row.get("user", "alice")
    done = subprocess.run(["smbclient", "//server/%s" % share_name(i), "-I", addr, "-s", CONF,
                           "-U", "%s%%%s" % (user, PASSWORDS[user]), "-c", command],
                          capture_output=True, text=True, timeout=60)
    output = done.stdout + done.stderr
    for status, answer in STATUS.items():
        if status in output:
            return answer, output
    found = re.search(r"NT_STATUS_[A-Z_]+", output)
    if found:
        return "error " + found.group(0), output
    return ("ok" if done.returncode == 0 else "error %d" % done.returncode), output


def samba_list(row, i):
    answer, output = smbclient(row, i, "ls")
    if answer == "ok":
        names = sorted(m.group(1) + ("(hidden)" if "H" in m.group(2) else "")
                       for m in map(LS_LINE.match, output.splitlines())
                       if m and m.group(1) not in (".", ".."))
        answer = "ok " + ",".join(names)
    return answer


def samba_read(row, i):
    got = os.path.join(WORK, "got")
    if os.path.exists(got):
        os.unlink(got)
    answer, _ = smbclient(row, i, 'get "%s" %s' % (row.get("read", "a.txt"), got))
    if answer == "ok":
        with open(got, "rb") as got_file:
            answer = "ok " + got_file.read().decode(errors="replace")
    return answer


def samba_create(row, i):
    put = os.path.join(WORK, "put.txt")
    with open(put, "w") as out:
        out.write("new text\n")
    return smbclient(row, i, "put %s new-smb.txt" % put)[0]


# ---------------------------------------------------------------- the program's answers

def program(row, params):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TEXT_EDITOR_SMB_CONF": CONF,
           "REMOTE_USER": row.get("user", "alice"), "REQUEST_METHOD": "POST",
           "CONTENT_TYPE": "application/x-www-form-urlencoded"}
    addr = row.get("program_addr", row.get("addr", "127.0.0.1"))
    if addr is not None:
        env["REMOTE_ADDR"] = addr
    body = urllib.parse.urlencode(params).encode()
    env["CONTENT_LENGTH"] = str(len(body))
    done = subprocess.run([CGI], env=env, input=body, capture_output=True, timeout=60)
    reply = done.stdout.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")
    return reply


def program_answer(reply):
    import json
    try:
        value = json.loads(reply)
    except ValueError:
        return "error " + reply
    if value.get("success"):
        return "ok", value
    code = value.get("error_code")
    message = value.get("error_msg")
    if code == 5025:
        return "denied", value
    if code == 5052 and message == "abs path":
        return "unknown", value
    if code == 5034 and message == "-2":
        return "missing", value
    return "error %s %s" % (code, message), value


def program_list(row, i):
    answer, value = program_answer(program(row, {"act": "list", "file_path": "/" + share_name(i)}))
    if answer == "ok":
        answer = "ok " + ",".join(sorted(e["name"] + ("(hidden)" if e.get("hidden") else "")
                                         for e in value["entries"]))
    return answer


def program_read(row, i):
    answer, value = program_answer(program(row, {"act": "open", "encoding": "UTF-8",
                                                 "file_path": "/%s/%s" % (share_name(i),
                                                                          row.get("read", "a.txt"))}))
    if answer == "ok":
        answer = "ok " + base64.b64decode(value["content"]).decode(errors="replace")
    return answer


def program_create(row, i):
    return program_answer(program(row, {
        "act": "save", "file_path": "/%s/new-web.txt" % share_name(i), "encoding": "UTF-8",
        "content": base64.b64encode(b"new text\n").decode()}))[0]


def answers(row, i):
    """Both sides' answers, each question put to both before the next."""
    samba, ours = [], []
    for ask_samba, ask_program in ((samba_list, program_list), (samba_read, program_read),
                                   (samba_create, program_create)):
        samba.append(ask_samba(row, i))
        ours.append(ask_program(row, i))
    return tuple(samba), tuple(ours)


# ---------------------------------------------------------------- the table

def facl(path):
    done = subprocess.run(["getfacl", "-p", "-n", path], capture_output=True, text=True)
    lines = [line for line in done.stdout.splitlines() if line and not line.startswith("# file:")]
    mode = "%04o" % (os.lstat(path).st_mode & 0o7777)
    return "mode " + mode + "; " + "; ".join(lines)


def kind(answer):
    return answer.split(" ", 1)[0]


def share_lists(listed_ok):
    """The share list: an unbrowseable share is in neither side's list. The
    program lists only the shares the user may use (on purpose: a browser
    offers nothing it cannot open), so its list is a part of Samba's, and
    every row that alice could list from 127.0.0.1 is in both."""
    done = subprocess.run(["smbclient", "-L", "//server", "-I", "127.0.0.1", "-s", CONF, "-g",
                           "-U", "alice%" + PASSWORDS["alice"]], capture_output=True, text=True,
                          timeout=60)
    samba = {line.split("|")[1] for line in done.stdout.splitlines()
             if line.startswith("Disk|")}
    import json
    reply = json.loads(program({"user": "alice"}, {"act": "list"}))
    ours = {share["name"] for share in reply.get("shares", [])}
    failures = 0
    for i, row in enumerate(ROWS):
        name = share_name(i)
        if "homes" in row:
            # The user's own home is listed by the global default, whatever
            # [homes] says.
            if (name in samba) != (name in ours):
                failures += fail("%s %s: home listed by samba %s, by the program %s" % (
                    row_id(i), row["what"], name in samba, name in ours))
            continue
        hidden = "browseable = no" in row["share"]
        if hidden and (name in samba or name in ours):
            failures += fail("%s %s: listed (samba %s, program %s)" % (
                name, row["what"], name in samba, name in ours))
        if not hidden and i in listed_ok and (name not in samba or name not in ours):
            failures += fail("%s %s: not listed (samba %s, program %s)" % (
                name, row["what"], name in samba, name in ours))
    if not ours <= samba:
        failures += fail("the program lists shares smbd does not: %s" % sorted(ours - samba))
    print("%s share list: %d shares from smbd, %d from the program" % (
        "ok  " if failures == 0 else "FAIL", len(samba), len(ours)))
    return failures


def in_use(i):
    """An SMB client that has a file open for writing (smbclient's "open"
    asks for read and write): a versioned save answers 5409 "in use" and
    writes nothing; once the client has closed it, the save goes through."""
    import json
    folder = "/volume1/" + row_id(i)
    path = os.path.join(folder, "held.txt")
    with open(path, "w") as out:
        out.write("held\n")
    os.chmod(path, 0o666)
    row = {"user": "alice"}
    opened = json.loads(program(row, {"act": "open", "file_path": "/%s/held.txt" % row_id(i),
                                      "details": "1"}))
    save = {"act": "save", "file_path": "/%s/held.txt" % row_id(i), "encoding": "UTF-8",
            "version": opened["version"], "content": base64.b64encode(b"edited\n").decode()}
    # Line-buffered, so that its "open file" line comes while it holds the
    # file open.
    client = subprocess.Popen(["stdbuf", "-oL", "smbclient", "//server/" + row_id(i), "-I",
                               "127.0.0.1", "-s", CONF, "-U", "alice%" + PASSWORDS["alice"]],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, start_new_session=True)
    failures = 0
    try:
        client.stdin.write(b"open held.txt\n")
        client.stdin.flush()
        deadline = time.monotonic() + 30
        said = b""
        while b"open file" not in said and time.monotonic() < deadline:
            ready, _, _ = select.select([client.stdout], [], [], 1)
            if ready:
                chunk = os.read(client.stdout.fileno(), 4096)
                if not chunk:
                    break
                said += chunk
        if b"open file" not in said:
            return fail("in use: smbclient did not open held.txt: %r" % said)
        reply = program(row, save)
        expected = ('{ "success": false, "error_code": 5409, "error_msg": "in use", '
                    '"version": "%s" }\n' % opened["version"])
        with open(path) as held:
            kept = held.read()
        if reply != expected or kept != "held\n":
            failures += fail("in use: with smbclient writing, %r left %r" % (reply, kept))
    finally:
        client.stdin.close()
        client.wait(timeout=30)

    reply = json.loads(program(row, save))
    with open(path) as held:
        saved = held.read()
    if not reply.get("success") or saved != "edited\n":
        failures += fail("in use: with smbclient gone, %r left %r" % (reply, saved))
    print("%s in use: an SMB client writing the file, then gone" % ("ok  " if not failures
                                                                   else "FAIL"))
    return failures


def main():
    global WORK, CGI, CONF
    parser = argparse.ArgumentParser()
    parser.add_argument("--cgi", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    WORK, CGI = args.work, args.cgi
    CONF = os.path.join(WORK, "smb.conf")
    set_up_rows()
    write_conf()
    add_accounts()
    smbd = start_smbd()
    failures = 0
    listed_ok = set()
    try:
        for i, row in enumerate(ROWS):
            samba, ours = answers(row, i)
            if (row.get("user", "alice") == "alice" and row.get("addr", "127.0.0.1") == "127.0.0.1"
                    and kind(samba[0]) == "ok"):
                listed_ok.add(i)
            label = "%s %s (%s as %s from %s)" % (row_id(i), row["what"], "list/read/create",
                                                 row.get("user", "alice"),
                                                 row.get("addr", "127.0.0.1"))
            if "differs" in row:
                ok = (tuple(map(kind, samba)) == row["samba"] and
                      tuple(map(kind, ours)) == row["program"])
                print("%s %s: differs on purpose (%s)" % ("ok  " if ok else "FAIL", label,
                                                          row["differs"]))
            else:
                ok = samba == ours and ("expect" not in row or
                                        tuple(map(kind, ours)) == row["expect"])
                print("%s %s" % ("ok  " if ok else "FAIL", label))
            if not ok:
                print("       samba:   %s\n       program: %s" % (samba, ours))
                failures += 1
            folder = folder_of(row, i)
            smb_file, web_file = folder + "/new-smb.txt", folder + "/new-web.txt"
            if "differs" not in row and os.path.exists(smb_file) and os.path.exists(web_file):
                if facl(smb_file) != facl(web_file):
                    print("FAIL %s: the new files differ\n       samba:   %s\n       program: %s"
                          % (row_id(i), facl(smb_file), facl(web_file)))
                    failures += 1
        failures += in_use(next(i for i, row in enumerate(ROWS) if row["what"] == "writable"))
        failures += share_lists(listed_ok)
    finally:
        smbd.terminate()
        smbd.wait(timeout=10)
    print("%d passed, %d failed" % (len(ROWS) + 2 - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
