#!/usr/bin/env bash
# Load test: serves the editor with the demo web server (demo/run.sh) on a
# free loopback port and a scratch data folder, drives it with
# tests/load/load_client.py, checks every reply and the files left on the
# volume, and writes the figures as a Markdown section.
#
#   tests/load/run.sh CGI [--seconds N] [--clients N] [--report FILE]
#
# Defaults: 10 seconds, 32 clients, no report file. Exit status 0 when every
# reply and every check was right, 77 when the test cannot run here (not
# root, no lighttpd), 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)

cgi=
seconds=10
clients=32
report=
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --report) report=$2; shift 2 ;;
    -*) echo "load: unknown option $1" >&2; exit 2 ;;
    *) cgi=$1; shift ;;
  esac
done
[[ -n "$cgi" ]] || { echo "usage: $0 CGI [--seconds N] [--clients N] [--report FILE]" >&2; exit 2; }
[[ -x "$cgi" ]] || { echo "load: $cgi is not an executable" >&2; exit 1; }
cgi=$(cd "$(dirname "$cgi")" && pwd)/$(basename "$cgi")

skip() { echo "SKIPPED: $*" >&2; exit 77; }
[[ $(id -u) -eq 0 ]] || skip "the demo server needs root (mount namespace)"
command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] || skip "lighttpd is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"

data=$(mktemp -d /tmp/text-editor-load.XXXXXX)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# A password of this run only; it is handed to the client in its environment.
password=$(od -An -N18 -tx1 /dev/urandom | tr -d ' \n')

DEMO_PORT=$port DEMO_DATA=$data DEMO_CGI=$cgi DEMO_PASSWORD=$password \
  "$top/demo/run.sh" >"$data/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do
  grep -q 'is ready at' "$data/server.log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$data/server.log" >&2; echo "load: the server did not start" >&2; exit 1; }
  sleep 0.1
done
grep -q 'is ready at' "$data/server.log" || { cat "$data/server.log" >&2; echo "load: the server did not start in time" >&2; exit 1; }
user=$(sed -n 's/^demo:   account:  *//p' "$data/server.log")
[[ -n "$user" ]] || user=demo

status=0
LOAD_PASSWORD=$password python3 "$here/load_client.py" --port "$port" --user "$user" \
  --volume "$data/volume1" --clients "$clients" --seconds "$seconds" >"$data/result.json" || status=$?
cat "$data/result.json"

# A sanitizer or a crash of the program shows in what the server logged.
if grep -E -q 'Sanitizer|runtime error:|Segmentation|Aborted' "$data/server.log"; then
  echo "load: the server log shows a failure of the program:" >&2
  grep -E -m 20 'Sanitizer|runtime error:|Segmentation|Aborted' "$data/server.log" >&2
  status=1
fi
kill -0 "$server_pid" 2>/dev/null || { echo "load: the server died during the run" >&2; status=1; }

if [[ -n "$report" ]]; then
  python3 - "$data/result.json" "$report" "$cgi" "$seconds" "$clients" "$status" "$top" <<'EOF'
import json, os, platform, sys, time
result_file, report, cgi, seconds, clients, status, top = sys.argv[1:]
if cgi.startswith(top + "/"):
    cgi = os.path.relpath(cgi, top)
r = json.load(open(result_file))
kinds = "\n".join("| %s | %d |" % (k, v) for k, v in r["by_kind"].items())
text = f"""## Load

`tests/load/run.sh {cgi} --seconds {seconds} --clients {clients}`, {time.strftime('%Y-%m-%d %H:%M')},
{os.cpu_count()} CPUs, Linux {platform.release()}: the demo web server (lighttpd, CGI) on
127.0.0.1, driven by `tests/load/load_client.py`, every reply checked byte for byte.

| clients | seconds | requests | requests/s | errors | p50 ms | p99 ms | max ms |
|---|---|---|---|---|---|---|---|
| {r['clients']} | {r['seconds']} | {r['requests']} | {r['requests_per_second']} | {r['errors']} | {r['p50_ms']} | {r['p99_ms']} | {r['max_ms']} |

| request | count |
|---|---|
{kinds}

Checks after the run: every shared file holds one whole saved text, every private file its
client's last text, `.@tmp` and `.@uploads` are empty, the read-only share is unchanged, the
server still answers and its log shows no failure of the program:
{'all passed' if status == '0' and r['errors'] == 0 else 'FAILED (exit status ' + status + ')'}.
{chr(10).join('- ' + e for e in r['error_examples'])}
"""
os.makedirs(os.path.dirname(os.path.abspath(report)), exist_ok=True)
open(report, "w").write(text)
EOF
  echo "load: figures written to $report"
fi
exit "$status"
