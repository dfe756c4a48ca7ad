#!/usr/bin/env bash
# The program's own FastCGI responder beside what an administrator would
# otherwise deploy for the same job, all behind one nginx in one run, with
# the same location, login and files in front of each:
#
#   responder  the shipped units (16 workers, kept per user)
#   php-fpm    Debian's php8.2-fpm (pm=static, 16 children, opcache) running
#              bench/php/text_editor.php, which opens, converts and saves
#              with PHP's mbstring (it checks no login and does not flush)
#   fcgiwrap   the set-up before the responder: fcgiwrap starting the
#              program as a CGI for every request
#
#   bench/fastcgi.sh CGI [--smoke]
#
# wrk, 3 rounds of 3 s per case, the three set-ups taking turns within each
# round so that the machine's load hits all of them; medians of the rounds.
# 1 and 32 clients; 1 KiB, 1 MiB and 10 MiB; named open, detected open and
# save. Each set-up's replies are checked once beforehand (the responder
# and fcgiwrap answer the same bytes; every open gives the file's text,
# every save stores it), and any non-2xx reply or socket error under wrk
# fails the run. The servers run on cores 10-13 and wrk on 8-9 where the
# machine has them. Writes the table between the "fastcgi" markers of
# bench/RESULTS.md; --smoke runs each case for a second and writes nothing.
# Runs in private mount, network and PID namespaces; needs root, nginx,
# fcgiwrap, php-fpm8.2, wrk and systemd-socket-activate.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
die() { echo "fastcgi.sh: $*" >&2; exit 1; }

if [[ "${1:-}" != "--inside" ]]; then
  cgi=${1:?usage: bench/fastcgi.sh CGI [--smoke]}
  mode=${2:-}
  [[ $(id -u) -eq 0 ]] || { echo "fastcgi.sh: needs root" >&2; exit 77; }
  for tool in unshare ip wrk htpasswd curl nginx /usr/sbin/fcgiwrap /usr/sbin/php-fpm8.2 \
              systemd-socket-activate python3; do
    command -v "$tool" >/dev/null || { echo "fastcgi.sh: $tool is missing (make deps-bench deps-test)" >&2; exit 77; }
  done
  cgi=$(cd "$(dirname "$cgi")" && pwd)/$(basename "$cgi")
  [[ -d /volume1 ]] || mkdir /volume1
  work=$(mktemp -d /tmp/text-editor-fastcgi.XXXXXX)
  out=$(mktemp -d /tmp/text-editor-fastcgi-out.XXXXXX)
  trap 'rm -rf "$work" "$out"' EXIT
  timeout -k 5 1800 unshare --mount --net --pid --fork --propagation private -- \
    "$0" --inside "$cgi" "$work" "$mode" "$out"
  if [[ "$mode" != "--smoke" ]]; then
    python3 - "$out/table.md" "$top/bench/RESULTS.md" <<'PY'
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
PY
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
# The account as useradd makes it, with a shadow entry ('*': no Unix
# password; the web login is the web server's). Without one, every lookup
# of it in the shadow database falls through to systemd's userdb, which
# costs the session check about 90 us more than reading /etc/shadow.
{ cat /etc/shadow; echo "alice:*:19000:0:99999:7:::"; } >"$work/shadow"
chown root:shadow "$work/shadow"
chmod 0640 "$work/shadow"
mount --bind "$work/shadow" /etc/shadow
mkdir -p /volume1/docs
printf '[docs]\n   path = /volume1/docs\n   read only = no\n' >"$work/smb.conf"
chmod 0644 "$work/smb.conf"
python3 - "$work" <<'PY'
import base64, random, sys, urllib.parse
work = sys.argv[1]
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
for name, size in (("1k", 1024), ("1m", 1024 * 1024), ("10m", 10 * 1024 * 1024)):
    data = text(size)
    open("/volume1/docs/%s.txt" % name, "wb").write(data)
    body = urllib.parse.urlencode({"act": "save", "file_path": "/docs/saved-%s.txt" % name,
                                   "encoding": "UTF-8", "content": base64.b64encode(data).decode(),
                                   "force_save": "1"})
    open("%s/save-%s.body" % (work, name), "w").write(body)
PY
chown -R 3201:3201 /volume1/docs
password=bench-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
# A cheap hash (SHA-1): the web server's password check, the same for all
# set-ups, is not what is measured. bcrypt (htpasswd -B, as the README has
# it) adds a few milliseconds of nginx's time to every request of each.
htpasswd -cbs "$work/htpasswd" alice "$password" 2>/dev/null
chown root:www-data "$work/htpasswd"
chmod 0640 "$work/htpasswd"
mkdir -p "$work/www" "$work/run"
chmod 0755 "$work/run" "$work/www"

# The servers on cores 10-13 and the client on 8-9, where there are such.
servers_cpus=""
client_cpus=""
if [[ $(nproc) -ge 14 ]]; then servers_cpus=10-13; client_cpus=8-9; fi
on_servers_cpus() {
  if [[ -n "$servers_cpus" ]]; then taskset -c "$servers_cpus" "$@"; else "$@"; fi
}

# The responder, as its units start it.
service=$(sed -e "s|@TEXT_EDITOR_CGI@|$cgi|g" -e "s|@TEXT_EDITOR_SMB_CONF@|$work/smb.conf|g" \
  "$top/deploy/systemd/text-editor.service.in")
exec_start=$(sed -n 's/^ExecStart=//p' <<<"$service")
setenv=()
while read -r line; do setenv+=(-E "$line"); done < <(sed -n 's/^Environment=//p' <<<"$service")
# shellcheck disable=SC2086
on_servers_cpus systemd-socket-activate "${setenv[@]}" -l "$work/run/responder.sock" $exec_start \
  >"$work/responder.log" 2>&1 &
# The earlier set-up: fcgiwrap as root, 16 at once, this program only; the
# configuration's path came from the web server's parameters.
on_servers_cpus systemd-socket-activate -l "$work/run/fcgiwrap.sock" /usr/sbin/fcgiwrap -f -c 16 \
  -p "$cgi" >"$work/fcgiwrap.log" 2>&1 &
# The PHP peer: Debian's php-fpm, 16 static children as the account that
# owns the files, opcache on, bodies as large as the location lets through.
cp "$here/php/text_editor.php" "$work/www/text_editor.php"
cat >"$work/php-fpm.conf" <<CONF
[global]
pid = $work/php-fpm.pid
error_log = $work/php-fpm.log
daemonize = no
[bench]
user = alice
group = alice
listen = $work/run/php.sock
listen.owner = root
listen.group = www-data
listen.mode = 0660
pm = static
pm.max_children = 16
php_admin_value[post_max_size] = 64M
php_admin_value[memory_limit] = 512M
php_admin_flag[opcache.enable] = on
CONF
on_servers_cpus php-fpm8.2 -F -y "$work/php-fpm.conf" >"$work/php-fpm.out" 2>&1 &
for _ in $(seq 100); do
  [[ -S "$work/run/responder.sock" && -S "$work/run/fcgiwrap.sock" && -S "$work/run/php.sock" ]] &&
    break
  sleep 0.05
done
[[ -S "$work/run/php.sock" ]] ||
  die "php-fpm did not start: $(cat "$work/php-fpm.out" "$work/php-fpm.log" 2>/dev/null)"
chown root:www-data "$work/run/"*.sock
chmod 0660 "$work/run/"*.sock

# Both set-ups are measured over plain HTTP on loopback, so the snippet's
# HTTPS-only guards (an if block that refuses or redirects plain HTTP) are
# left out of this copy.
sed -e "s|@TEXT_EDITOR_WWW@|$work/www|g" -e "s|@TEXT_EDITOR_HTPASSWD@|$work/htpasswd|g" \
    -e "s|@TEXT_EDITOR_SOCKET@|$work/run/responder.sock|g" \
    -e '/if (\$https != "on") {/,/}/d' \
    "$top/deploy/nginx/text-editor.conf.in" >"$work/responder.conf"
# The peers get the snippet's login and body limit, and their own socket.
for peer in fcgiwrap php; do
  cat >"$work/$peer.conf" <<CONF
location = /text-editor/cgi-bin/txt_editor.cgi {
    auth_basic "Text editor";
    auth_basic_user_file $work/htpasswd;
    client_max_body_size 64m;
    client_body_buffer_size 1m;
    include /etc/nginx/fastcgi_params;
    fastcgi_param SCRIPT_FILENAME $([[ $peer == php ]] && echo "$work/www/text_editor.php" || echo "$cgi");
    fastcgi_param TEXT_EDITOR_SMB_CONF $work/smb.conf;
    fastcgi_pass unix:$work/run/$peer.sock;
    fastcgi_read_timeout 300s;
}
CONF
done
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
    server { listen 127.0.0.1:8083; include $work/php.conf; }
}
CONF
nginx -t -q -c "$work/nginx.conf" -p "$work" || die "nginx rejected its configuration"
on_servers_cpus nginx -c "$work/nginx.conf" -p "$work" -g 'daemon off;' &
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8083) 2>/dev/null && break; sleep 0.05; done

url=/text-editor/cgi-bin/txt_editor.cgi
auth=alice:$password
basic=$(printf %s "$auth" | base64 -w0)
declare -A port=([responder]=8081 [fcgiwrap]=8082 [php-fpm]=8083)
cat >"$work/post.lua" <<'LUA'
local f = io.open(os.getenv("BENCH_BODY"), "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

# Each set-up's replies, once: an open gives the file's text, a save stores
# it; the responder and fcgiwrap answer the same bytes.
for setup in responder php-fpm fcgiwrap; do
  for name in 1k 1m; do
    for encoding in "&encoding=UTF-8" ""; do
      curl -s -u "$auth" -o "$work/reply" \
        "http://127.0.0.1:${port[$setup]}$url?act=open&file_path=/docs/$name.txt$encoding"
      python3 -c 'import base64, json, sys
reply = json.load(open(sys.argv[1])); data = open(sys.argv[2], "rb").read()
sys.exit(0 if reply["success"] and base64.b64decode(reply["content"]) == data else 1)' \
        "$work/reply" "/volume1/docs/$name.txt" ||
        die "$setup: the $name open$encoding is wrong: $(head -c 200 "$work/reply")"
    done
    rm -f "/volume1/docs/saved-$name.txt"
    reply=$(curl -s -u "$auth" --data-binary "@$work/save-$name.body" \
      -H 'Content-Type: application/x-www-form-urlencoded' "http://127.0.0.1:${port[$setup]}$url")
    [[ "$reply" == '{ "success": true }' ]] || die "$setup: the $name save answered $reply"
    cmp -s "/volume1/docs/saved-$name.txt" "/volume1/docs/$name.txt" ||
      die "$setup: the $name save did not store the text"
  done
  curl -s -u "$auth" -o "$work/$setup.1k" "http://127.0.0.1:${port[$setup]}$url?act=open&file_path=/docs/1k.txt"
done
cmp -s "$work/responder.1k" "$work/fcgiwrap.1k" ||
  die "the responder and fcgiwrap answer a 1 KiB open differently"

if [[ "$mode" == "--smoke" ]]; then
  rounds=1
  seconds=1
else
  rounds=3
  seconds=3
fi

# The cases: name, clients, what is asked (a path, or a save's body).
cases=(
  "open-1k-named 1 $url?act=open&file_path=/docs/1k.txt&encoding=UTF-8"
  "open-1k-named 32 $url?act=open&file_path=/docs/1k.txt&encoding=UTF-8"
  "open-1k-detected 1 $url?act=open&file_path=/docs/1k.txt"
  "open-1k-detected 32 $url?act=open&file_path=/docs/1k.txt"
  "save-1k 32 save-1k"
  "open-1m-named 32 $url?act=open&file_path=/docs/1m.txt&encoding=UTF-8"
  "save-1m 1 save-1m"
  "save-1m 32 save-1m"
  "open-10m-named 32 $url?act=open&file_path=/docs/10m.txt&encoding=UTF-8"
  "save-10m 32 save-10m"
)

# One wrk run: prints "p50_ms p99_ms requests_per_s"; fails on any non-2xx
# reply or socket error.
run_wrk() {
  local setup=$1 clients=$2 target=$3 address output
  local threads=2
  [[ $clients -lt 2 ]] && threads=1
  local args=(-t "$threads" -c "$clients" -d "${seconds}s" --latency --timeout 30s
              -H "Authorization: Basic $basic")
  if [[ $target == save-* ]]; then
    args+=(-s "$work/post.lua")
    address="http://127.0.0.1:${port[$setup]}$url"
    export BENCH_BODY=$work/$target.body
  else
    address="http://127.0.0.1:${port[$setup]}$target"
  fi
  if [[ -n "$client_cpus" ]]; then
    output=$(taskset -c "$client_cpus" wrk "${args[@]}" "$address" 2>&1) || die "wrk: $output"
  else
    output=$(wrk "${args[@]}" "$address" 2>&1) || die "wrk: $output"
  fi
  if grep -q -E "Non-2xx|Socket errors" <<<"$output"; then die "$setup $target: $output"; fi
  python3 -c 'import re, sys
text = sys.argv[1]
def ms(value, unit):
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
p = {m.group(1): ms(m.group(2), m.group(3)) for m in
     re.finditer(r"^\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)}
rps = float(re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M).group(1))
print("%.3f %.3f %.1f" % (p["50"], p["99"], rps))' "$output"
}

declare -A result
for round in $(seq "$rounds"); do
  for entry in "${cases[@]}"; do
    read -r name clients target <<<"$entry"
    for setup in responder php-fpm fcgiwrap; do
      result[$setup,$name,$clients,$round]=$(run_wrk "$setup" "$clients" "$target")
    done
  done
done
for name in 1k 1m 10m; do
  cmp -s "/volume1/docs/saved-$name.txt" "/volume1/docs/$name.txt" ||
    die "the $name saves did not store the text"
done

# The median of the rounds' figures, field N (1: p50 ms, 2: p99 ms, 3: req/s).
median() {
  local setup=$1 key=$2 field=$3
  for round in $(seq "$rounds"); do
    awk -v f="$field" '{print $f}' <<<"${result[$setup,$key,$round]}"
  done | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
verdict() {
  awk -v r="$1" -v op="$2" -v t="$3" 'BEGIN {
    ok = (op == "le") ? (r <= t) : (r >= t); printf "%s", ok ? "met" : "missed" }'
}

{
  echo "## FastCGI responder beside php-fpm and fcgiwrap + CGI, through nginx"
  echo
  echo "Written by \`bench/fastcgi.sh build/bin/txt_editor.cgi\`, $(date -u '+%Y-%m-%d %H:%M UTC'),"
  echo "$(nproc) cores (servers on ${servers_cpus:-all of them}, wrk on ${client_cpus:-all of them}),"
  echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg). nginx (4 workers) in front of all three,"
  echo "the same password check (SHA-1 htpasswd) and files. responder: the shipped units (16"
  echo "workers, kept per user); php-fpm: php8.2-fpm, \`pm=static\`, 16 children, opcache,"
  echo "\`bench/php/text_editor.php\` (mbstring; no login check, no identity switch, and its saves"
  echo "do not flush); fcgiwrap: \`fcgiwrap -f -c 16 -p txt_editor.cgi\`. wrk, $rounds rounds of"
  echo "${seconds} s per case, the set-ups taking turns within each round; medians of the rounds:"
  echo "requests/s, p50 ms, p99 ms."
  echo
  echo "| case | clients | responder | php-fpm | fcgiwrap | responder ÷ php-fpm, req/s | target |"
  echo "|---|---:|---:|---:|---:|---:|---|"
  for entry in "${cases[@]}"; do
    read -r name clients _ <<<"$entry"
    key=$name,$clients
    cells=()
    for setup in responder php-fpm fcgiwrap; do
      cells+=("$(median "$setup" "$key" 3), $(median "$setup" "$key" 1), $(median "$setup" "$key" 2)")
    done
    r=$(ratio "$(median responder "$key" 3)" "$(median php-fpm "$key" 3)")
    lat=$(ratio "$(median responder "$key" 1)" "$(median php-fpm "$key" 1)")
    case "$key" in
      open-1k-named,1) target="p50 ≤ 1.0 × php-fpm's: $lat, $(verdict "$lat" le 1.0)" ;;
      open-1k-named,32) target="≥ 0.8: $(verdict "$r" ge 0.8)" ;;
      open-1k-detected,*) target="p50 ≤ 1.5 × php-fpm's: $lat, $(verdict "$lat" le 1.5)" ;;
      save-1k,32) target="≥ 0.5, PHP not flushing: $(verdict "$r" ge 0.5)" ;;
      save-*) target="≥ 1.0, PHP not flushing: $(verdict "$r" ge 1.0)" ;;
      *) target="≥ 1.0: $(verdict "$r" ge 1.0)" ;;
    esac
    echo "| $name | $clients | ${cells[0]} | ${cells[1]} | ${cells[2]} | $r | $target |"
  done
  echo
} >"$out/table.md"
[[ "$mode" == "--smoke" ]] && cat "$out/table.md"
exit 0
