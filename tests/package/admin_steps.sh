#!/usr/bin/env bash
# The README's commands for each server, as an administrator types them on
# Debian 12, run against Debian's own configuration of nginx, Apache and
# lighttpd with the package's files in place. Everything happens inside
# private mount, network and PID namespaces: /etc, /var and /usr/share are
# overlays whose changes end with the namespace, /run is empty, and each
# server listens on the namespace's own loopback (ports 80 and 443).
#
# Each server's block of commands is read from the README as it stands and
# run as it is written, with two stand-ins: apt checks that the packages it
# names are installed and starts the server, as the package's installation
# does; systemctl does what Debian's unit of the server does (start,
# reload, restart, stop). Then the server must serve the page over HTTPS
# behind its login, ask for no password and serve nothing of the editor over
# plain HTTP, and still serve Debian's own site. Each server must accept its
# whole configuration again once the package is purged (its maintainer
# scripts run, its files gone).
#
#   tests/package/admin_steps.sh ROOT DEB README   (ROOT: the unpacked package; as root)
set -euo pipefail
root=${1:?usage: $0 ROOT DEB README}
deb=${2:?usage: $0 ROOT DEB README}
readme=${3:?usage: $0 ROOT DEB README}

if [[ "${4:-}" != "--inside" ]]; then
  scratch=$(mktemp -d /tmp/text-editor-admin.XXXXXX)
  trap 'rmdir "$scratch"' EXIT
  status=0
  timeout -k 5 240 unshare --mount --net --pid --fork --propagation private -- \
    "$0" "$root" "$deb" "$readme" --inside "$scratch" || status=$?
  exit $status
fi
scratch=$5

mount -t tmpfs -o size=64m admin-steps "$scratch"
mount -t proc proc /proc
ip link set lo up
for dir in /etc /var /usr/share; do
  name=${dir//\//-}
  mkdir "$scratch/up$name" "$scratch/work$name"
  mount -t overlay "admin-steps$name" \
    -o "lowerdir=$dir,upperdir=$scratch/up$name,workdir=$scratch/work$name" "$dir"
done
mount -t tmpfs -o mode=0755,size=8m admin-steps-run /run
mkdir -m 1777 /run/lock

# The package's files, where it installs them.
cp -a "$root/etc/." /etc/
mkdir -p /usr/share/text-editor
cp -a "$root/usr/share/text-editor/." /usr/share/text-editor/

status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The README's first ```sh block after the heading "### NAME".
readme_block() {
  awk -v heading="### $1" '
    $0 == heading { found = 1; next }
    found && /^### / { exit }
    found && /^```sh$/ { inside = 1; next }
    found && inside && /^```$/ { exit }
    inside { print }' "$readme"
}

# The stand-ins. The server runs as its unit runs it; its pid is in the
# file the unit names.
server_start() {
  case $1 in
    nginx) /usr/sbin/nginx -g 'daemon on; master_process on;' ;;
    apache2) apachectl start ;;
    lighttpd) /usr/sbin/lighttpd -f /etc/lighttpd/lighttpd.conf ;;
  esac
}
server_stop() {
  local pidfile
  case $1 in
    nginx) pidfile=/run/nginx.pid ;;
    apache2) pidfile=/run/apache2/apache2.pid ;;
    lighttpd) pidfile=/run/lighttpd.pid ;;
  esac
  [[ -f $pidfile ]] || return 0
  local pid
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$pidfile"
}
server_reload() {
  case $1 in
    nginx) /usr/sbin/nginx -g 'daemon on; master_process on;' -s reload ;;
    apache2) apachectl graceful ;;
    lighttpd) kill -USR1 "$(cat /run/lighttpd.pid)" ;;
  esac
}
apt() {
  [[ "${1:-}" == install ]] || { echo "apt stand-in: only install" >&2; return 1; }
  shift
  local package
  for package; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
      || { echo "apt stand-in: $package is not installed on this machine" >&2; return 1; }
  done
  # Installing a server starts it.
  server_start "$1"
}
systemctl() {
  case $1 in
    start) server_start "$2" ;;
    stop) server_stop "$2" ;;
    reload) server_reload "$2" ;;
    restart) server_stop "$2" && server_start "$2" ;;
    *) echo "systemctl stand-in: $*" >&2; return 1 ;;
  esac
}
export -f apt systemctl server_start server_stop server_reload

# Before any server: a login (the README's commands, with the password given
# here rather than typed).
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
install -m 0640 -o root -g www-data /dev/null /etc/text-editor/htpasswd
htpasswd -bB /etc/text-editor/htpasswd alice "$password" 2>/dev/null

# What a browser meets: the page over HTTPS behind the login, nothing of the
# editor over plain HTTP and no password asked for there, Debian's own site
# as before. Servers apply a reload a moment later, so it is asked for a few
# seconds until it holds.
probe() {
  PROBE_PASSWORD=$password python3 - "$1" <<'EOF'
import base64, http.client, os, ssl, sys, time

server = sys.argv[1]
login = "Basic " + base64.b64encode(("alice:" + os.environ["PROBE_PASSWORD"]).encode()).decode()
tls = ssl._create_unverified_context()  # the machine's self-signed certificate


def ask(secure, method, url, auth=False, body=None):
    conn = (http.client.HTTPSConnection("127.0.0.1", 443, timeout=10, context=tls) if secure
            else http.client.HTTPConnection("127.0.0.1", 80, timeout=10))
    headers = {"Authorization": login} if auth else {}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    try:
        conn.request(method, url, body=body, headers=headers)
        response = conn.getresponse()
        data = response.read()
        return response.status, response.msg, data
    except OSError as exc:
        return 0, {}, repr(exc).encode()
    finally:
        conn.close()


save = "act=save&file_path=/x/y.txt&encoding=UTF-8&content=eA%3D%3D"
checks = [
    ("HTTPS page without a login: 401", True, "GET", "/text-editor/", False, None,
     lambda s, h, d: s == 401 and h.get("WWW-Authenticate")),
    ("HTTPS page with the login", True, "GET", "/text-editor/", True, None,
     lambda s, h, d: s == 200 and b"<title>Text editor" in d),
    ("HTTP page: redirected to HTTPS", False, "GET", "/text-editor/", True, None,
     lambda s, h, d: s in (301, 302) and h.get("Location") == "https://127.0.0.1/text-editor/"
     and not h.get("WWW-Authenticate")),
    ("HTTP program: refused", False, "POST", "/text-editor/cgi-bin/txt_editor.cgi", True, save,
     lambda s, h, d: s == 403 and not h.get("WWW-Authenticate")),
    ("HTTP: Debian's own site", False, "GET", "/", False, None, lambda s, h, d: s == 200),
]
failed = []
deadline = time.monotonic() + 20
while True:
    failed = []
    for name, secure, method, url, auth, body, good in checks:
        status, headers, data = ask(secure, method, url, auth, body)
        if not good(status, headers, data):
            failed.append("%s (status %s, %r)" % (name, status, data[:120]))
    if not failed or time.monotonic() > deadline:
        break
    time.sleep(0.2)
for line in failed:
    print("FAIL: %s: %s" % (server, line), file=sys.stderr)
if not failed:
    print("ok: %s: HTTPS page behind the login, nothing over plain HTTP" % server)
sys.exit(1 if failed else 0)
EOF
}

for server in nginx Apache lighttpd; do
  case $server in nginx) unit=nginx ;; Apache) unit=apache2 ;; lighttpd) unit=lighttpd ;; esac
  block=$(readme_block "$server")
  [[ -n "$block" ]] || { fail "the README has no commands under ### $server"; continue; }
  if ! bash -euo pipefail -c "$block" >"$scratch/$unit.log" 2>&1; then
    fail "the README's commands for $server:"
    sed 's/^/  /' "$scratch/$unit.log" >&2
  else
    echo "ok: the README's commands for $server ran as written"
    probe "$unit" || status=1
  fi
  server_stop "$unit"
done
[[ $status -eq 0 ]] && echo "ok: the README's commands configure Debian's nginx, Apache and lighttpd"

# apt purge: prerm remove, the files go, postrm remove and purge (the units
# and the systemd calls are no part of this namespace's machine).
scripts=$scratch/control
mkdir "$scripts"
dpkg-deb -e "$deb" "$scripts"
export DPKG_MAINTSCRIPT_PACKAGE=text-editor DPKG_MAINTSCRIPT_ARCH=amd64
DPKG_MAINTSCRIPT_NAME=prerm "$scripts/prerm" remove >/dev/null \
  || { echo "FAIL: prerm remove" >&2; status=1; }
rm -f /etc/nginx/snippets/text-editor.conf /etc/apache2/conf-available/text-editor.conf \
      /etc/lighttpd/conf-available/50-text-editor.conf
DPKG_MAINTSCRIPT_NAME=postrm "$scripts/postrm" remove >/dev/null \
  || { echo "FAIL: postrm remove" >&2; status=1; }
DPKG_MAINTSCRIPT_NAME=postrm "$scripts/postrm" purge >/dev/null \
  || { echo "FAIL: postrm purge" >&2; status=1; }
purged=0
nginx -t -q || { echo "FAIL: nginx -t after purge" >&2; purged=1; }
apachectl configtest 2>&1 | grep -q 'Syntax OK' \
  || { echo "FAIL: apachectl configtest after purge" >&2; purged=1; }
lighttpd -tt -f /etc/lighttpd/lighttpd.conf \
  || { echo "FAIL: lighttpd -tt after purge" >&2; purged=1; }
[[ $purged -eq 0 ]] && echo "ok: after purge nginx -t, apachectl configtest and lighttpd -tt pass"
[[ $purged -eq 0 ]] || status=1
exit $status
