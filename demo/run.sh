#!/usr/bin/env bash
# Serves the text editor on http://127.0.0.1:$DEMO_PORT/ with lighttpd until
# it is stopped (Ctrl-C, SIGINT or SIGTERM).
#
# Everything runs inside a private mount namespace, so the host is left as it
# was (except that an empty mount point /volume1 is made when missing):
#   - $DEMO_DATA/volume1 (default demo/data/volume1, kept between runs) is
#     bound on /volume1, with .@tmp and .@uploads;
#   - two shares in a private smb.conf: [docs] (read-write) and [public]
#     (read-only), with sample files in several encodings;
#   - the demo account is added to private copies of /etc/passwd and
#     /etc/group bound over the host's;
#   - lighttpd asks for HTTP basic authentication, serves the built page
#     (build/www, bundled from page/ by "make build") and runs
#     build/bin/txt_editor.cgi as /cgi-bin/txt_editor.cgi with REMOTE_USER
#     set to the authenticated account.
#
# Settings (environment, defaults in demo/settings.env):
#   DEMO_PORT      port on 127.0.0.1
#   DEMO_PASSWORD  password of the demo account
#   DEMO_USER, DEMO_UID   the demo account
#   DEMO_DATA      folder that holds the demo volume (default demo/data)
#   DEMO_CGI       the CGI program (default build/bin/txt_editor.cgi)
#   DEMO_WWW       the built page (default build/www)
#
# Needs root (mount namespaces, binding /etc/passwd, and the CGI program
# switches to the user's identity itself).
set -euo pipefail

DEMO_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$DEMO_DIR")

die() { echo "demo: $*" >&2; exit 1; }

# ---------------------------------------------------------------- settings
if [[ "${1:-}" != "--inside-namespace" ]]; then
  # shellcheck disable=SC1091  # demo/settings.env
  source "$DEMO_DIR/settings.env"
  if [[ -n "${DEMO_PASSWORD:-}" ]]; then
    DEMO_PASSWORD_SOURCE="env"
  else
    DEMO_PASSWORD=$DEMO_PASSWORD_DEFAULT
    DEMO_PASSWORD_SOURCE="default"
  fi
  DEMO_PORT=${DEMO_PORT:-$DEMO_PORT_DEFAULT}
  DEMO_USER=${DEMO_USER:-$DEMO_USER_DEFAULT}
  DEMO_UID=${DEMO_UID:-$DEMO_UID_DEFAULT}
  DEMO_DATA=${DEMO_DATA:-$DEMO_DIR/data}
  DEMO_CGI=${DEMO_CGI:-$REPO_DIR/build/bin/txt_editor.cgi}
  DEMO_WWW=${DEMO_WWW:-$REPO_DIR/build/www}
fi
DEMO_HOST=127.0.0.1
export DEMO_PASSWORD DEMO_PASSWORD_SOURCE DEMO_PORT DEMO_USER DEMO_UID DEMO_DATA DEMO_CGI DEMO_WWW

# ------------------------------------------------------------ outside (host)
if [[ "${1:-}" != "--inside-namespace" ]]; then
  [[ $(id -u) -eq 0 ]] || die "must run as root (it makes a private mount namespace; the CGI program switches to the demo account itself)"
  [[ "$DEMO_PORT" =~ ^[0-9]+$ && "$DEMO_PORT" -ge 1 && "$DEMO_PORT" -le 65535 ]] \
    || die "DEMO_PORT must be a port number, not '$DEMO_PORT'"
  [[ "$DEMO_USER" =~ ^[a-z_][a-z0-9_-]*$ ]] || die "DEMO_USER must be a plain account name, not '$DEMO_USER'"
  [[ "$DEMO_UID" =~ ^[0-9]+$ && "$DEMO_UID" -ge 1000 && "$DEMO_UID" -lt 60000 ]] \
    || die "DEMO_UID must be a number from 1000 to 59999, not '$DEMO_UID'"
  [[ "$DEMO_PASSWORD" != *$'\n'* ]] || die "DEMO_PASSWORD must be one line"
  command -v unshare >/dev/null || die "unshare(1) not found (Debian package util-linux)"
  command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] \
    || die "lighttpd not found (Debian package lighttpd; 'make demo' installs it)"
  [[ -x "$DEMO_CGI" ]] || die "the CGI program $DEMO_CGI is missing; run 'make build' (or 'make demo')"
  [[ -f "$DEMO_WWW/editor.js" ]] || die "the editor page $DEMO_WWW is not built; run 'make build' (or 'make demo')"

  # The account must not clash with one the host already has.
  if getent passwd "$DEMO_USER" >/dev/null; then
    die "an account named $DEMO_USER exists on this machine; set DEMO_USER to another name"
  fi
  if getent passwd "$DEMO_UID" >/dev/null || getent group "$DEMO_UID" >/dev/null \
     || getent group "$DEMO_USER" >/dev/null; then
    die "uid/gid $DEMO_UID or group $DEMO_USER is taken on this machine; set DEMO_UID (and DEMO_USER)"
  fi

  mkdir -p "$DEMO_DATA"
  DEMO_DATA=$(cd "$DEMO_DATA" && pwd)
  DEMO_CGI=$(cd "$(dirname "$DEMO_CGI")" && pwd)/$(basename "$DEMO_CGI")
  DEMO_WWW=$(cd "$DEMO_WWW" && pwd)
  # These paths go into the lighttpd configuration as quoted strings.
  for p in "$DEMO_DATA" "$DEMO_CGI" "$DEMO_WWW"; do
    [[ "$p" != *[\"\\\$]* ]] || die "paths with quotes, backslashes or \$ are not supported: $p"
  done
  mkdir -p "$DEMO_DATA/volume1" "$DEMO_DATA/run"
  [[ -d /volume1 ]] || mkdir /volume1   # empty mount point; the only change on the host

  exec unshare --mount --propagation private -- "$DEMO_DIR/run.sh" --inside-namespace
fi

# ------------------------------------------------- inside the mount namespace
RUN_DIR=$DEMO_DATA/run          # private tmpfs: configuration, password hash
mount -t tmpfs -o mode=0700,size=4m demo-run "$RUN_DIR"
mount --bind "$DEMO_DATA/volume1" /volume1

# A name service cache would answer from the host's files.
[[ -d /run/nscd ]] && mount -t tmpfs -o size=1m demo-nscd /run/nscd

# Accounts: the host's, plus the demo account with a group of its own.
{ cat /etc/passwd; echo "$DEMO_USER:x:$DEMO_UID:$DEMO_UID:Text editor demo:/nonexistent:/usr/sbin/nologin"; } \
  >"$RUN_DIR/passwd"
{ cat /etc/group; echo "$DEMO_USER:x:$DEMO_UID:"; } >"$RUN_DIR/group"
chmod 0644 "$RUN_DIR/passwd" "$RUN_DIR/group"
mount --bind "$RUN_DIR/passwd" /etc/passwd
mount --bind "$RUN_DIR/group" /etc/group

# The volume: temporary folders of the CGI program and the two shares.
mkdir -p /volume1/.@tmp /volume1/.@uploads /volume1/docs /volume1/public
chmod 1777 /volume1/.@tmp /volume1/.@uploads
chown "$DEMO_UID:$DEMO_UID" /volume1/docs /volume1/public
chmod 0755 /volume1/docs /volume1/public
chmod 0755 /volume1

cat >"$RUN_DIR/smb.conf" <<EOF
[global]
   workgroup = DEMO

[docs]
   comment = Read-write share of the demo
   path = /volume1/docs
   read only = no

[public]
   comment = Read-only share of the demo
   path = /volume1/public
   read only = yes
EOF
chmod 0644 "$RUN_DIR/smb.conf"

# Sample files, made from known text with iconv(1) when they are missing.
# Usage: sample FILE ENCODING [BOM] < UTF-8 text
sample() {
  local file=$1 encoding=$2 bom=${3:-}
  [[ -e "$file" ]] && { cat >/dev/null; return 0; }
  { printf '%b' "$bom"; iconv -f UTF-8 -t "$encoding"; } >"$file.part"
  chown "$DEMO_UID:$DEMO_UID" "$file.part"
  chmod 0644 "$file.part"
  mv "$file.part" "$file"
}
sample /volume1/docs/utf-8.txt UTF-8 <<'EOF'
This file is stored in UTF-8.
Grüße aus Köln — Привет — こんにちは — 你好 — Γειά σου — 😀
EOF
sample /volume1/docs/utf-16le.txt UTF-16LE '\xff\xfe' <<'EOF'
This file is stored in UTF-16LE, with a byte-order mark.
Ελληνικά, русский, 日本語 and ASCII side by side.
EOF
sample /volume1/docs/iso-8859-1.txt ISO-8859-1 <<'EOF'
Ce fichier est enregistré en ISO-8859-1.
À la fête d'été, le garçon a mangé une crème brûlée près du château.
Die Größe der Straße überrascht: Äpfel, Öl und Übermaß.
EOF
sample /volume1/docs/shift_jis.txt SHIFT_JIS <<'EOF'
このファイルはシフトJISで保存されています。
日本語の文章：漢字、ひらがな、カタカナを含みます。
EOF
sample /volume1/docs/windows-1251.txt WINDOWS-1251 <<'EOF'
Этот файл сохранён в кодировке windows-1251.
Съешь же ещё этих мягких французских булок, да выпей чаю.
EOF
sample /volume1/public/read-only.txt UTF-8 <<'EOF'
This file is on the read-only share [public]: it opens, but saving is refused.
EOF

# Basic authentication: the account with a SHA-512 crypt(3) hash of the password.
salt=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
hash=$(DEMO_SALT=$salt perl -e 'print crypt($ENV{DEMO_PASSWORD}, "\$6\$$ENV{DEMO_SALT}\$")')
[[ "$hash" == "\$6\$"* ]] || die "could not hash the password (crypt(3) without SHA-512?)"
printf '%s:%s\n' "$DEMO_USER" "$hash" >"$RUN_DIR/htpasswd"
chmod 0600 "$RUN_DIR/htpasswd"
# The banner shows the password only when it is the public default.
if [[ "$DEMO_PASSWORD_SOURCE" == default ]]; then
  password_note="$DEMO_PASSWORD   (default from demo/settings.env; set DEMO_PASSWORD to change it)"
else
  password_note="the one in DEMO_PASSWORD"
fi
unset DEMO_PASSWORD   # lighttpd and the CGI program need only the hash

cat >"$RUN_DIR/lighttpd.conf" <<EOF
server.modules = ( "mod_alias", "mod_auth", "mod_authn_file", "mod_setenv", "mod_cgi" )
server.bind = "$DEMO_HOST"
server.port = $DEMO_PORT
server.document-root = "$DEMO_WWW"
index-file.names = ( "index.html" )
mimetype.assign = (
  ".html" => "text/html; charset=utf-8",
  ".css"  => "text/css; charset=utf-8",
  ".js"   => "text/javascript; charset=utf-8",
  ""      => "application/octet-stream"
)

# Every URL needs the demo account; lighttpd then sets REMOTE_USER for the
# CGI program. Request headers reach a CGI program only as HTTP_* variables,
# so a client cannot set REMOTE_USER itself.
auth.backend = "htpasswd"
auth.backend.htpasswd.userfile = "$RUN_DIR/htpasswd"
auth.require = ( "/" => ( "method" => "basic", "realm" => "Text editor demo", "require" => "valid-user" ) )
# Checking the SHA-512 hash costs milliseconds; remember a checked login for a while.
auth.cache = ( "max-age" => "600" )

# What a browser needs to keep other sites out: no framing, no guessed
# types, no address of a file in another site's referrer.
setenv.set-response-header = (
  "Content-Security-Policy" => "default-src 'self'; frame-ancestors 'none'",
  "X-Frame-Options" => "DENY",
  "X-Content-Type-Options" => "nosniff",
  "Referrer-Policy" => "same-origin",
)

alias.url = ( "/cgi-bin/txt_editor.cgi" => "$DEMO_CGI" )
\$HTTP["url"] == "/cgi-bin/txt_editor.cgi" {
  cgi.assign = ( "" => "" )
  setenv.add-environment = ( "TEXT_EDITOR_SMB_CONF" => "$RUN_DIR/smb.conf" )
  # The headers above again (this list replaces theirs), and no copy of a
  # private file's text kept.
  setenv.set-response-header = (
    "Content-Security-Policy" => "default-src 'self'; frame-ancestors 'none'",
    "X-Frame-Options" => "DENY",
    "X-Content-Type-Options" => "nosniff",
    "Referrer-Policy" => "same-origin",
    "Cache-Control" => "no-store",
  )
}
EOF

LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)
"$LIGHTTPD" -tt -f "$RUN_DIR/lighttpd.conf" >/dev/null || die "lighttpd rejected its configuration"

lighttpd_pid=
stop_server() {
  if [[ -n "$lighttpd_pid" ]]; then
    kill -TERM "$lighttpd_pid" 2>/dev/null || true
    wait "$lighttpd_pid" 2>/dev/null || true
    lighttpd_pid=
  fi
}
trap stop_server EXIT
trap 'stop_server; echo "demo: stopped"; exit 0' INT TERM

"$LIGHTTPD" -D -f "$RUN_DIR/lighttpd.conf" &
lighttpd_pid=$!

# Wait until the port answers (or lighttpd gave up).
ready=no
for _ in $(seq 100); do
  kill -0 "$lighttpd_pid" 2>/dev/null || { wait "$lighttpd_pid" || true; lighttpd_pid=; die "lighttpd did not start (is port $DEMO_PORT free?)"; }
  if (exec 3<>"/dev/tcp/$DEMO_HOST/$DEMO_PORT") 2>/dev/null; then ready=yes; break; fi
  sleep 0.1
done
[[ $ready == yes ]] || die "lighttpd does not answer on $DEMO_HOST:$DEMO_PORT"

cat <<EOF
demo: the text editor is ready at http://$DEMO_HOST:$DEMO_PORT/
demo:   account:  $DEMO_USER
demo:   password: $password_note
demo:   files:    /docs/... (read-write), /public/... (read-only), e.g. /docs/iso-8859-1.txt
demo:   data:     $DEMO_DATA/volume1 (kept between runs)
demo: press Ctrl-C to stop.
EOF

# Ctrl-C reaches lighttpd too, which then stops by itself.
status=0
wait "$lighttpd_pid" || status=$?
lighttpd_pid=
[[ $status -eq 0 ]] || die "lighttpd stopped with status $status"
echo "demo: stopped"
