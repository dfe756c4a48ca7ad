#!/usr/bin/env bash
# The program's own FastCGI responder beside the earlier set-up (fcgiwrap
# starting the program as a CGI for every request), both behind nginx in one
# run, with the same snippet's location and the same files:
#
#   bench/fastcgi.sh CGI [--smoke]
#
# 1 KiB opens at 1 client (median latency) and at 32 clients (requests per
# second), 10 MiB opens and saves at 1 client; the two set-ups take turns,
# so that the machine's load hits both. Every reply is checked (ab counts
# failures: a reply of another length, or a status other than 2xx). Writes
# the table between the "fastcgi" markers of bench/RESULTS.md (appended when
# they are missing); --smoke runs a few requests and writes nothing. Runs in
# private mount, network and PID namespaces; needs root, nginx, fcgiwrap,
# ab (apache2-utils) and systemd-socket-activate.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
die() { echo "fastcgi.sh: $*" >&2; exit 1; }

if [[ "${1:-}" != "--inside" ]]; then
  cgi=${1:?usage: bench/fastcgi.sh CGI [--smoke]}
  mode=${2:-}
  [[ $(id -u) -eq 0 ]] || { echo "fastcgi.sh: needs root" >&2; exit 77; }
  for tool in unshare ip ab htpasswd curl nginx /usr/sbin/fcgiwrap systemd-socket-activate python3; do
    command -v "$tool" >/dev/null || { echo "fastcgi.sh: $tool is missing (make deps-bench deps-test)" >&2; exit 77; }
  done
  cgi=$(cd "$(dirname "$cgi")" && pwd)/$(basename "$cgi")
  [[ -d /volume1 ]] || mkdir /volume1
  work=$(mktemp -d /tmp/text-editor-fastcgi.XXXXXX)
  out=$(mktemp -d /tmp/text-editor-fastcgi-out.XXXXXX)
  trap 'rm -rf "$work" "$out"' EXIT
  timeout -k 5 1200 unshare --mount --net --pid --fork --propagation private -- \
    "$0" --inside "$cgi" "$work" "$mode" "$out"
  if [[ "$mode" != "--smoke" ]]; then
    python3 - "$out/table.md" "$top/bench/RESULTS.md" <<'EOF'
import sys
table = open(sys.argv[1]).read()
path = sys.argv[2]
text = open(path).read()
start, end = "<!-- fastcgi -->\n", "<!-- end of fastcgi -->\n"
block = start + table + end
if start in text and end in text:
    text = text[:text.index(start)] + block + text[text.index(end) + len(end):]
else:
    text = text.rstrip("\n") + "\n\n" + block
open(path, "w").write(text)
EOF
    cat "$out/table.md"
  fi
  exit 0
fi

# ------------------------------------------------------ inside the namespaces
cgi=$2
work=$3
mode=$4
out=$5
mount -t tmpfs -o mode=0755,size=512m fastcgi-work "$work"
mount -t proc proc /proc
ip link set lo up
. "$here/../tests/namespace.sh"
ns_mount_volume fastcgi 256m
ns_add_accounts "$work" alice:3201
mkdir -p /volume1/docs
printf '[docs]\n   path = /volume1/docs\n   read only = no\n' >"$work/smb.conf"
chmod 0644 "$work/smb.conf"
python3 - <<'EOF'
import random
rng = random.Random(20)
words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()
def text(size):
    out = []
    n = 0
    while n < size:
        w = rng.choice(words) + (" " if rng.random() < 0.9 else "\n")
        out.append(w)
        n += len(w)
    return "".join(out)[:size].encode()
open("/volume1/docs/1k.txt", "wb").write(text(1024))
open("/volume1/docs/10m.txt", "wb").write(text(10 * 1024 * 1024))
EOF
chown -R 3201:3201 /volume1/docs
password=bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
# A cheap hash (SHA-1): the web server's password check, the same for both
# set-ups, is not what is measured. bcrypt (htpasswd -B, as the README has
# it) adds a few milliseconds of nginx's time to every request of both.
htpasswd -cbs "$work/htpasswd" alice "$password" 2>/dev/null
chown root:www-data "$work/htpasswd"
chmod 0640 "$work/htpasswd"
mkdir -p "$work/www" "$work/run"
chmod 0755 "$work/run"

# The responder, as its units start it.
service=$(sed -e "s|@TEXT_EDITOR_CGI@|$cgi|g" -e "s|@TEXT_EDITOR_SMB_CONF@|$work/smb.conf|g" \
  "$top/deploy/systemd/text-editor.service.in")
exec_start=$(sed -n 's/^ExecStart=//p' <<<"$service")
setenv=()
while read -r line; do setenv+=(-E "$line"); done < <(sed -n 's/^Environment=//p' <<<"$service")
# shellcheck disable=SC2086
systemd-socket-activate "${setenv[@]}" -l "$work/run/responder.sock" $exec_start \
  >"$work/responder.log" 2>&1 &
# The earlier set-up: fcgiwrap as root, 16 at once, this program only; the
# configuration's path came from the web server's parameters.
systemd-socket-activate -l "$work/run/fcgiwrap.sock" /usr/sbin/fcgiwrap -f -c 16 -p "$cgi" \
  >"$work/fcgiwrap.log" 2>&1 &
for _ in $(seq 100); do
  [[ -S "$work/run/responder.sock" && -S "$work/run/fcgiwrap.sock" ]] && break
  sleep 0.05
done
chown root:www-data "$work/run/"*.sock
chmod 0660 "$work/run/"*.sock

# Both set-ups are measured over plain HTTP on loopback, so the snippet's
# HTTPS-only guards (an if block that refuses or redirects plain HTTP) are
# left out of this copy.
sed -e "s|@TEXT_EDITOR_WWW@|$work/www|g" -e "s|@TEXT_EDITOR_HTPASSWD@|$work/htpasswd|g" \
    -e "s|@TEXT_EDITOR_SOCKET@|$work/run/responder.sock|g" \
    -e '/if (\$https != "on") {/,/}/d' \
    "$top/deploy/nginx/text-editor.conf.in" >"$work/responder.conf"
cat >"$work/fcgiwrap.conf" <<CONF
location = /text-editor/cgi-bin/txt_editor.cgi {
    auth_basic "Text editor";
    auth_basic_user_file $work/htpasswd;
    client_max_body_size 64m;
    client_body_buffer_size 1m;
    include /etc/nginx/fastcgi_params;
    fastcgi_param SCRIPT_FILENAME $cgi;
    fastcgi_param TEXT_EDITOR_SMB_CONF $work/smb.conf;
    fastcgi_pass unix:$work/run/fcgiwrap.sock;
    fastcgi_read_timeout 300s;
}
CONF
mkdir -p "$work/nginx-temp"
chown www-data "$work/nginx-temp"
cat >"$work/nginx.conf" <<CONF
user www-data;
worker_processes 4;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx-temp/body;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    default_type application/octet-stream;
    server { listen 127.0.0.1:8081; include $work/responder.conf; }
    server { listen 127.0.0.1:8082; include $work/fcgiwrap.conf; }
}
CONF
nginx -t -q -c "$work/nginx.conf" -p "$work" || die "nginx rejected its configuration"
nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8082) 2>/dev/null && break; sleep 0.05; done

url=/text-editor/cgi-bin/txt_editor.cgi
auth=alice:$password
open1k="$url?act=open&file_path=/docs/1k.txt"
open10m="$url?act=open&file_path=/docs/10m.txt"
python3 - "$work/save10m.body" <<'EOF'
import base64, sys, urllib.parse
data = open("/volume1/docs/10m.txt", "rb").read()
body = urllib.parse.urlencode({"act": "save", "file_path": "/docs/saved.txt", "encoding": "UTF-8",
                               "content": base64.b64encode(data).decode(), "force_save": "1"})
open(sys.argv[1], "w").write(body)
EOF
declare -A port=([responder]=8081 [fcgiwrap]=8082)
# Both set-ups answer the same bytes.
for setup in responder fcgiwrap; do
  curl -s -u "$auth" "http://127.0.0.1:${port[$setup]}$open1k" >"$work/$setup.1k"
done
cmp -s "$work/responder.1k" "$work/fcgiwrap.1k" || die "the two set-ups answer a 1 KiB open differently"
grep -q '"success":true' "$work/responder.1k" || die "the 1 KiB open failed: $(cat "$work/responder.1k")"

if [[ "$mode" == "--smoke" ]]; then
  rounds=1; n1=20; n32=200; nbig=2; nsave=2
else
  rounds=3; n1=2000; n32=20000; nbig=20; nsave=10
fi

# One ab run: prints "median_ms p99_ms requests_per_s"; fails on any failed
# or non-2xx request.
run_ab() {
  local setup=$1 clients=$2 requests=$3 path=$4 body=${5:-}
  local out csv=$work/ab.csv
  local args=(-q -k -A "$auth" -c "$clients" -n "$requests" -e "$csv")
  [[ -n "$body" ]] && args+=(-p "$body" -T application/x-www-form-urlencoded)
  out=$(ab "${args[@]}" "http://127.0.0.1:${port[$setup]}$path" 2>&1) || die "ab: $out"
  local failed non2xx rps
  failed=$(sed -n 's/^Failed requests: *//p' <<<"$out")
  non2xx=$(sed -n 's/^Non-2xx responses: *//p' <<<"$out")
  rps=$(sed -n 's/^Requests per second: *\([0-9.]*\).*/\1/p' <<<"$out")
  [[ "$failed" == 0 && -z "$non2xx" ]] || die "$setup $path: $failed failed, ${non2xx:-0} non-2xx"
  local p50 p99
  p50=$(awk -F, '$1 == 50 {print $2}' "$csv")
  p99=$(awk -F, '$1 == 99 {print $2}' "$csv")
  echo "$p50 $p99 $rps"
}

declare -A result
cases=(open1k_c1 open1k_c32 open10m_c1 save10m_c1)
for round in $(seq "$rounds"); do
  for setup in fcgiwrap responder; do
    result[$setup,open1k_c1,$round]=$(run_ab "$setup" 1 "$n1" "$open1k")
    result[$setup,open1k_c32,$round]=$(run_ab "$setup" 32 "$n32" "$open1k")
    result[$setup,open10m_c1,$round]=$(run_ab "$setup" 1 "$nbig" "$open10m")
    result[$setup,save10m_c1,$round]=$(run_ab "$setup" 1 "$nsave" "$url" "$work/save10m.body")
  done
done
cmp -s /volume1/docs/saved.txt /volume1/docs/10m.txt || die "the 10 MiB save did not store the text"

# The median of the rounds' figures, field N (1: p50 ms, 2: p99 ms, 3: req/s).
median() {
  local setup=$1 name=$2 field=$3
  for round in $(seq "$rounds"); do
    awk -v f="$field" '{print $f}' <<<"${result[$setup,$name,$round]}"
  done | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

{
  echo "## FastCGI responder beside fcgiwrap + CGI, through nginx"
  echo
  echo "Written by \`bench/fastcgi.sh build/bin/txt_editor.cgi\`, $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "$(nproc) cores, load at the end $(cut -d' ' -f1-3 /proc/loadavg). nginx (4 workers) in front of"
  echo "both, the same password check (SHA-1 htpasswd); responder: the shipped units (16 workers, one request"
  echo "each); earlier: \`fcgiwrap -f -c 16 -p txt_editor.cgi\`. \`ab -k\`, $rounds rounds taking"
  echo "turns, medians of the rounds; every reply checked by its length and status."
  echo
  echo "| case | requests per round | fcgiwrap + CGI | responder | responder ÷ fcgiwrap | target |"
  echo "|---|---:|---:|---:|---:|---|"
  a=$(median fcgiwrap open1k_c1 1); b=$(median responder open1k_c1 1)
  echo "| 1 KiB open, 1 client: median ms | $n1 | $a | $b | $(ratio "$b" "$a") | ≤ 0.25 |"
  a=$(median fcgiwrap open1k_c32 3); b=$(median responder open1k_c32 3)
  echo "| 1 KiB open, 32 clients: requests/s | $n32 | $a | $b | $(ratio "$b" "$a") | ≥ 4 |"
  a=$(median fcgiwrap open1k_c32 1); b=$(median responder open1k_c32 1)
  echo "| 1 KiB open, 32 clients: median ms | $n32 | $a | $b | $(ratio "$b" "$a") | |"
  a=$(median fcgiwrap open1k_c32 2); b=$(median responder open1k_c32 2)
  echo "| 1 KiB open, 32 clients: p99 ms | $n32 | $a | $b | $(ratio "$b" "$a") | |"
  a=$(median fcgiwrap open10m_c1 1); b=$(median responder open10m_c1 1)
  echo "| 10 MiB open, 1 client: median ms | $nbig | $a | $b | $(ratio "$b" "$a") | ≤ 1 |"
  a=$(median fcgiwrap save10m_c1 1); b=$(median responder save10m_c1 1)
  echo "| 10 MiB save, 1 client: median ms | $nsave | $a | $b | $(ratio "$b" "$a") | ≤ 1 |"
  echo
} >"$out/table.md"
[[ "$mode" == "--smoke" ]] && cat "$out/table.md"
exit 0
