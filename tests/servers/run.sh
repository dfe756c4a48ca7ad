#!/usr/bin/env bash
# Runs the text editor behind one web server, configured from the files in
# deploy/, and checks it with tests/servers/check.py.
#
#   tests/servers/run.sh nginx|apache2|lighttpd CGI [--load SECONDS CLIENTS]
#
# With --load, tests/load/load_client.py then drives the same server for
# SECONDS with CLIENTS clients and prints its figures.
#
# Everything happens inside private mount and network namespaces: the server
# listens on the namespace's own loopback, the responder is started the way its
# systemd units start it (the socket handed over, owned root:www-data, mode
# 0660), the web server runs its workers as www-data, and /volume1, the
# accounts and the smb.conf exist only there. The snippets are the shipped
# templates with this run's paths filled in. Exit status 0 when every check
# passed, 77 when the test cannot run here, 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)

skip() { echo "SKIPPED: $*" >&2; exit 77; }
die() { echo "servers: $*" >&2; exit 1; }

if [[ "${1:-}" != "--inside" ]]; then
  server=${1:-}
  cgi=${2:-}
  [[ -n "$server" && -n "$cgi" ]] || { echo "usage: $0 nginx|apache2|lighttpd CGI [--load SECONDS CLIENTS]" >&2; exit 2; }
  load_seconds=0
  load_clients=0
  if [[ "${3:-}" == "--load" ]]; then
    load_seconds=${4:?--load needs SECONDS and CLIENTS}
    load_clients=${5:?--load needs SECONDS and CLIENTS}
  fi
  case $server in nginx | apache2 | lighttpd) ;; *) die "unknown server $server" ;; esac
  [[ -x "$cgi" ]] || die "$cgi is not an executable"
  [[ $(id -u) -eq 0 ]] || skip "needs root (namespaces, the responder runs as root)"
  for tool in unshare ip python3 htpasswd systemd-socket-activate openssl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  case $server in
    nginx) command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || skip "nginx is not installed" ;;
    apache2) [[ -x /usr/sbin/apache2 ]] || skip "apache2 is not installed" ;;
    lighttpd) [[ -x /usr/sbin/lighttpd ]] || skip "lighttpd is not installed"
              [[ -f /usr/lib/lighttpd/mod_openssl.so ]] || skip "lighttpd-mod-openssl is not installed" ;;
  esac
  getent passwd www-data >/dev/null || skip "no www-data account"
  cgi=$(cd "$(dirname "$cgi")" && pwd)/$(basename "$cgi")
  [[ -d /volume1 ]] || mkdir /volume1   # empty mount point; the only change on the host
  work=$(mktemp -d /tmp/text-editor-servers.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  status=0
  # The whole run is bounded; the namespaces end with it, and every process in them.
  timeout -k 5 $((240 + load_seconds)) unshare --mount --net --pid --fork --propagation private -- \
    "$here/run.sh" --inside "$server" "$cgi" "$work" "$load_seconds" "$load_clients" || status=$?
  exit $status
fi

# ------------------------------------------------------ inside the namespaces
server=$2
cgi=$3
work=$4
load_seconds=$5
load_clients=$6
mount -t tmpfs -o mode=0755,size=128m servers-work "$work"
mount -t proc proc /proc
ip link set lo up

. "$here/../namespace.sh"
ns_mount_volume servers 160m

# Accounts: the host's, plus alice and bob.
ns_add_accounts "$work" alice:3201 bob:3202

# The volume's shares.
mkdir -p /volume1/docs /volume1/public /volume1/bobs
chown 3201:3201 /volume1/docs /volume1/public
chown 3202:3202 /volume1/bobs
chmod 0755 /volume1/docs /volume1/public /volume1/bobs
cat >"$work/smb.conf" <<'CONF'
[docs]
   path = /volume1/docs
   read only = no
[public]
   path = /volume1/public
   read only = yes
[bobs]
   path = /volume1/bobs
   read only = no
   valid users = bob
CONF
chmod 0644 "$work/smb.conf"

# Passwords of this run only, handed to the client in its environment.
alice_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
bob_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
htpasswd -cbB "$work/htpasswd" alice "$alice_password" 2>/dev/null
htpasswd -bB "$work/htpasswd" bob "$bob_password" 2>/dev/null
chown root:www-data "$work/htpasswd"
chmod 0640 "$work/htpasswd"

# The page, as a package installs it: the build's bundle (DEMO_WWW, default
# build/www).
www=${DEMO_WWW:-$top/build/www}
[[ -f "$www/editor.js" ]] || { echo "the editor page $www is not built (make build)" >&2; exit 1; }
mkdir -p "$work/www"
cp "$www/"* "$work/www/"
chmod -R a+rX "$work/www"

# The shipped templates, with this run's paths.
mkdir -m 0755 "$work/run"
socket=$work/run/fcgi.sock
fill() {
  sed -e "s|@TEXT_EDITOR_CGI@|$cgi|g" -e "s|@TEXT_EDITOR_WWW@|$work/www|g" \
      -e "s|@TEXT_EDITOR_SOCKET@|$socket|g" -e "s|@TEXT_EDITOR_HTPASSWD@|$work/htpasswd|g" \
      -e "s|@TEXT_EDITOR_SMB_CONF@|$work/smb.conf|g" "$1" >"$2"
  ! grep -n '@[A-Z_]*@' "$2" || die "unfilled placeholder in $1"
}
deploy=$top/deploy
fill "$deploy/systemd/text-editor.socket.in" "$work/text-editor.socket"
fill "$deploy/systemd/text-editor.service.in" "$work/text-editor.service"

# A /dev of this namespace (the host's entries bound into a tmpfs), so that
# check.py can bind its syslog listener as /dev/log, where the responder's
# workers send the saves' lines.
mkdir "$work/dev"
for entry in /dev/*; do
  name=${entry##*/}
  [[ $name == log ]] && continue
  if [[ -L $entry ]]; then
    cp -P "$entry" "$work/dev/$name"
  elif [[ -d $entry ]]; then
    mkdir "$work/dev/$name"
    mount --rbind "$entry" "$work/dev/$name"
  else
    touch "$work/dev/$name"
    mount --bind "$entry" "$work/dev/$name"
  fi
done
mount --rbind "$work/dev" /dev

# The responder, started as systemd starts it: the listening socket handed
# over, with the socket unit's owner and mode, the service's environment and
# command line.
exec_start=$(sed -n 's/^ExecStart=//p' "$work/text-editor.service")
[[ -n "$exec_start" ]] || die "no ExecStart in the service"
setenv=()
while read -r line; do setenv+=(-E "$line"); done < <(sed -n 's/^Environment=//p' "$work/text-editor.service")
socket_user=$(sed -n 's/^SocketUser=//p' "$work/text-editor.socket")
socket_group=$(sed -n 's/^SocketGroup=//p' "$work/text-editor.socket")
socket_mode=$(sed -n 's/^SocketMode=//p' "$work/text-editor.socket")
# shellcheck disable=SC2086  # the command line is split as systemd splits a plain one
systemd-socket-activate "${setenv[@]}" -l "$socket" $exec_start >"$work/responder.log" 2>&1 &
responder_pid=$!
# Waits end when what they wait for is there; their bounds (30 s) only stop
# a start that failed, however slow or loaded the machine.
for _ in $(seq 600); do [[ -S "$socket" ]] && break; sleep 0.05; done
[[ -S "$socket" ]] || { cat "$work/responder.log" >&2; die "the responder's socket did not appear"; }
chown "$socket_user:$socket_group" "$socket"
chmod "$socket_mode" "$socket"

# The server serves the same configuration on plain HTTP (port) and HTTPS
# (tls_port, a certificate of this run for 127.0.0.1), as a site with both
# does; the editor must answer only on HTTPS.
port=8080
tls_port=8443
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null || die "openssl could not make a certificate"
chmod 0600 "$work/tls.key"
error_log=$work/error.log
touch "$error_log"
case $server in
  nginx)
    fill "$deploy/nginx/text-editor.conf.in" "$work/text-editor-nginx.conf"
    cp /etc/nginx/fastcgi_params "$work/fastcgi_params"
    mkdir -p "$work/nginx-temp"
    chown www-data "$work/nginx-temp"
    cat >"$work/nginx.conf" <<CONF
user www-data;
worker_processes 2;
pid $work/nginx.pid;
error_log $error_log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $work/nginx-temp/body;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    proxy_temp_path $work/nginx-temp/proxy;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        include $work/text-editor-nginx.conf;
    }
    server {
        listen 127.0.0.1:$tls_port ssl;
        ssl_certificate $work/tls.crt;
        ssl_certificate_key $work/tls.key;
        include $work/text-editor-nginx.conf;
    }
}
CONF
    nginx -t -q -c "$work/nginx.conf" -p "$work" || die "nginx rejected its configuration"
    nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' >>"$error_log" 2>&1 &
    ;;
  apache2)
    fill "$deploy/apache2/text-editor.conf.in" "$work/text-editor-apache2.conf"
    modules=/usr/lib/apache2/modules
    {
      echo "ServerRoot $work"
      echo "ServerName localhost"
      echo "PidFile $work/apache2.pid"
      echo "DefaultRuntimeDir $work"
      echo "Mutex file:$work default"
      echo "Listen 127.0.0.1:$port"
      echo "Listen 127.0.0.1:$tls_port"
      echo "User www-data"
      echo "Group www-data"
      echo "ErrorLog $error_log"
      echo "LogLevel warn"
      for module in mpm_event authz_core authz_user authn_core authn_file auth_basic alias \
                    dir env headers mime proxy proxy_fcgi socache_shmcb ssl; do
        echo "LoadModule ${module}_module $modules/mod_$module.so"
      done
      echo "TypesConfig /etc/mime.types"
      echo "DocumentRoot $work/www"
      echo "Include $work/text-editor-apache2.conf"
      # The HTTPS site, as Debian's default-ssl is: the snippet applies to it
      # and to the plain one alike.
      echo "<VirtualHost 127.0.0.1:$tls_port>"
      echo "  SSLEngine on"
      echo "  SSLCertificateFile $work/tls.crt"
      echo "  SSLCertificateKeyFile $work/tls.key"
      echo "</VirtualHost>"
    } >"$work/apache2.conf"
    /usr/sbin/apache2 -t -f "$work/apache2.conf" 2>"$work/apache2-t.log" \
      || { cat "$work/apache2-t.log" >&2; die "apache2 rejected its configuration"; }
    /usr/sbin/apache2 -f "$work/apache2.conf" -DFOREGROUND >>"$error_log" 2>&1 &
    ;;
  lighttpd)
    fill "$deploy/lighttpd/50-text-editor.conf.in" "$work/50-text-editor.conf"
    chown www-data "$error_log"   # lighttpd opens its log as its own user
    cat >"$work/lighttpd.conf" <<CONF
# Only what this file uses: the snippet loads every module it needs itself,
# in the order it needs them.
server.modules = ( "mod_indexfile" )
server.bind = "127.0.0.1"
server.port = $port
server.document-root = "$work/www"
server.username = "www-data"
server.groupname = "www-data"
server.errorlog = "$error_log"
index-file.names = ( "index.html" )
mimetype.assign = ( ".html" => "text/html", ".js" => "text/javascript", ".css" => "text/css" )
server.modules += ( "mod_openssl" )
\$SERVER["socket"] == "127.0.0.1:$tls_port" {
  ssl.engine = "enable"
  ssl.pemfile = "$work/tls.crt"
  ssl.privkey = "$work/tls.key"
}
include "$work/50-text-editor.conf"
CONF
    /usr/sbin/lighttpd -tt -f "$work/lighttpd.conf" >/dev/null || die "lighttpd rejected its configuration"
    /usr/sbin/lighttpd -D -f "$work/lighttpd.conf" >>"$error_log" 2>&1 &
    ;;
esac
server_pid=$!

ready=no
for _ in $(seq 600); do
  kill -0 "$server_pid" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$port" && exec 4<>"/dev/tcp/127.0.0.1/$tls_port") 2>/dev/null; then
    ready=yes
    break
  fi
  sleep 0.05
done
[[ $ready == yes ]] || { cat "$error_log" >&2; die "$server did not start"; }

status=0
ALICE_PASSWORD=$alice_password BOB_PASSWORD=$bob_password \
  python3 "$here/check.py" --server "$server" --port "$tls_port" --http-port "$port" \
    --cert "$work/tls.crt" --error-log "$error_log" --smb-conf "$work/smb.conf" --cgi "$cgi" \
    || status=$?

if [[ $status -eq 0 && $load_seconds -gt 0 ]]; then
  LOAD_PASSWORD=$alice_password python3 "$top/tests/load/load_client.py" --port "$tls_port" \
    --https \
    --url /text-editor/cgi-bin/txt_editor.cgi --user alice --volume /volume1 \
    --seconds "$load_seconds" --clients "$load_clients" || status=$?
fi

# The static files come from the server's own workers, not from root.
case $server in
  nginx | apache2) workers=$(ps -o user= --ppid "$server_pid" | sort -u | tr '\n' ' ' || true) ;;
  lighttpd) workers=$(ps -o user= -p "$server_pid" | tr '\n' ' ' || true) ;;
esac
if [[ "$workers" != "www-data " ]]; then
  echo "FAIL: $server's workers run as: $workers" >&2
  status=1
else
  echo "ok: $server serves as www-data"
fi

kill -TERM "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
kill -TERM "$responder_pid" 2>/dev/null || true
wait "$responder_pid" 2>/dev/null || true
if [[ $status -ne 0 ]]; then
  echo "--- $server error log" >&2; cat "$error_log" >&2
  echo "--- responder log" >&2; cat "$work/responder.log" >&2
fi
exit $status
