#!/usr/bin/env bash
# The FastCGI responder through its socket, started as its shipped systemd
# units start it, checked with tests/responder/check.py.
#
#   tests/responder/run.sh responder|fcgiwrap CGI MARKER_LIBRARY FAULT_SHIM
#
# responder: the program serves FastCGI itself (the units as shipped), and
# check.py runs the attack and the pool tables; the pool's service has
# tests/fault_shim.cc preloaded, which makes the open of one file
# (docs/slow.txt) take longer than the pool's time limit. fcgiwrap: the
# set-up before it (fcgiwrap running the program as a CGI), with the attack
# table only, which must fail there for what it looks for (exit status 0
# when it does). Everything runs inside private mount,
# network and PID namespaces. Exit status 0 when every check passed, 77 when
# the test cannot run here, 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)

skip() { echo "SKIPPED: $*" >&2; exit 77; }
die() { echo "responder: $*" >&2; exit 1; }

if [[ "${1:-}" != "--inside" ]]; then
  mode=${1:-}
  cgi=${2:-}
  marker=${3:-}
  shim=${4:-}
  [[ -n "$mode" && -n "$cgi" && -n "$marker" && -n "$shim" ]] ||
    { echo "usage: $0 responder|fcgiwrap CGI MARKER_LIBRARY FAULT_SHIM" >&2; exit 2; }
  [[ $(id -u) -eq 0 ]] || skip "needs root (namespaces, the program runs as root)"
  for tool in unshare python3 systemd-socket-activate; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [[ $mode != fcgiwrap || -x /usr/sbin/fcgiwrap ]] || skip "fcgiwrap is not installed"
  getent passwd www-data >/dev/null || skip "no www-data account"
  cgi=$(cd "$(dirname "$cgi")" && pwd)/$(basename "$cgi")
  marker=$(cd "$(dirname "$marker")" && pwd)/$(basename "$marker")
  shim=$(cd "$(dirname "$shim")" && pwd)/$(basename "$shim")
  [[ -d /volume1 ]] || mkdir /volume1
  [[ -d /srv ]] || mkdir /srv
  work=$(mktemp -d /tmp/text-editor-responder.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  status=0
  timeout -k 5 200 unshare --mount --net --pid --fork --propagation private -- \
    "$here/run.sh" --inside "$mode" "$cgi" "$marker" "$shim" "$work" || status=$?
  exit $status
fi

# ------------------------------------------------------ inside the namespaces
mode=$2
cgi=$3
marker=$4
shim=$5
work=$6
mount -t tmpfs -o mode=0755,size=64m responder-work "$work"
mount -t proc proc /proc
. "$here/../namespace.sh"
ns_mount_volume responder 64m
mount -t tmpfs -o mode=0755,size=1m responder-srv /srv

ns_add_accounts "$work" alice:3201 bob:3202 carol:3203 dave:3204 erin:3205 frank:3206 gina:3207 kate:3209
# The shadow file of this namespace alone: the table locks an account in it.
cp -p /etc/shadow "$work/shadow"
mount --bind "$work/shadow" /etc/shadow

mkdir -p /volume1/docs
chown 3201:3201 /volume1/docs
# Every user of the tests saves in it.
chmod 1777 /volume1/docs
printf 'plain text\n' >/volume1/docs/plain.txt
printf 'slow text\n' >/volume1/docs/slow.txt
chown 3201:3201 /volume1/docs/plain.txt /volume1/docs/slow.txt
# alice's own file outside every share.
mkdir -p /srv/private
printf 'secret\n' >/srv/private/secret.txt
chown -R 3201:3201 /srv/private
# A share on a file system of its own, whose saves write their temporary
# file beside the target: the pool slows the flush of those alone.
mkdir -p /srv/timed
chown 3201:3201 /srv/timed
printf '[docs]\n   path = /volume1/docs\n   read only = no\n[timed]\n   path = /srv/timed\n   read only = no\n' \
  >"$work/smb.conf"
chmod 0644 "$work/smb.conf"

# What the web server's account owns and names in its parameters.
bait=$work/bait
mkdir -p "$bait"
cp "$marker" "$bait/marker.so"
printf '[all]\n   path = /\n   read only = no\n' >"$bait/smb.conf"
for i in $(seq -f %03g 0 99); do : >"$bait/f$i"; done
chown -R www-data:www-data "$bait"
chmod 0755 "$work"

fill() {
  sed -e "s|@TEXT_EDITOR_CGI@|$cgi|g" -e "s|@TEXT_EDITOR_SOCKET@|$2|g" \
      -e "s|@TEXT_EDITOR_SMB_CONF@|$work/smb.conf|g" "$1"
}
mkdir -m 0755 "$work/run"
# Starts the service on a socket as systemd would: the socket handed over
# with the socket unit's owner and mode, the unit's environment and command
# line (with extra arguments, if any, in place of the unit's own), and the
# settings in extra_environment added.
extra_environment=()
start() {
  local socket=$1 exec_start environment
  shift
  local socket_unit service_unit
  socket_unit=$(fill "$top/deploy/systemd/text-editor.socket.in" "$socket")
  if [[ $mode == fcgiwrap ]]; then
    # The set-up before the responder: fcgiwrap running the program.
    exec_start="/usr/sbin/fcgiwrap -f -c 16 -p $cgi"
    environment=()
  else
    service_unit=$(fill "$top/deploy/systemd/text-editor.service.in" "$socket")
    exec_start=$(sed -n 's/^ExecStart=//p' <<<"$service_unit")
    [[ -n "$exec_start" ]] || die "no ExecStart in the service"
    mapfile -t environment < <(sed -n 's/^Environment=//p' <<<"$service_unit")
    if [[ $# -gt 0 ]]; then exec_start="${exec_start%% *} $*"; fi
  fi
  local setenv=()
  for line in "${environment[@]}" "${extra_environment[@]}"; do setenv+=(-E "$line"); done
  # shellcheck disable=SC2086  # the command line is split as systemd splits a plain one
  systemd-socket-activate "${setenv[@]}" -l "$socket" $exec_start >>"$work/program.log" 2>&1 &
  started_pid=$!
  for _ in $(seq 100); do [[ -S "$socket" ]] && break; sleep 0.05; done
  [[ -S "$socket" ]] || { cat "$work/program.log" >&2; die "the socket $socket did not appear"; }
  chown "$(sed -n 's/^SocketUser=//p' <<<"$socket_unit"):$(sed -n 's/^SocketGroup=//p' <<<"$socket_unit")" "$socket"
  chmod "$(sed -n 's/^SocketMode=//p' <<<"$socket_unit")" "$socket"
}

start "$work/run/fcgi.sock"
service_pid=$started_pid
pool_args=()
if [[ $mode == responder ]]; then
  # The open of docs/slow.txt, and the flush of a save's temporary file in
  # the share [timed], wait 5 s, past the pool's limit of 3 s. A sanitizer
  # build's program needs its runtime first in LD_PRELOAD.
  asan=$(ldd "$cgi" | awk '/libasan\.so/ { print $3 }')
  extra_environment=("LD_PRELOAD=${asan:+$asan:}$shim" FAULT_CALL=openat,fsync
                     FAULT_PATH=/volume1/docs/slow.txt,/srv/timed/.text_editor.
                     FAULT_MATCH=prefix FAULT_DELAY_MS=5000)
  start "$work/run/pool.sock" --workers=4 --request-seconds=3
  pool_pid=$started_pid
  # Alice's switches back from root fail once a save has given a new file
  # ident-new.txt its permissions (and for the rest of that process).
  extra_environment=("LD_PRELOAD=${asan:+$asan:}$shim" FAULT_CALL=seteuid FAULT_PATH=3201
                     FAULT_MATCH=exact FAULT_ERRNO=1 FAULT_AFTER_CALL=fchmod
                     FAULT_AFTER_PATH=/volume1/docs/ident-new.txt)
  start "$work/run/ident.sock" --workers=2
  extra_environment=()
  ident_pid=$started_pid
  pool_args=(--ident-socket "$work/run/ident.sock" --ident-master "$ident_pid"
             --pool-socket "$work/run/pool.sock" --pool-master "$pool_pid"
             --pool-workers 4 --pool-limit 3 --pool-max-requests 5 --pool-idle 3)
  # Without systemd: the program makes its own socket, in a folder of its
  # own, from a copy that the check replaces as an upgrade would.
  mkdir -m 0755 "$work/bin"
  mount -t tmpfs -o mode=0755,size=256m responder-bin "$work/bin"
  cp "$cgi" "$work/bin/txt_editor.cgi"
  # (A sanitizer build's allocator overwrites what it frees, as the C
  # library's does in the worker: the check looks for a request's text.)
  env -i PATH=/usr/bin:/bin TEXT_EDITOR_SMB_CONF="$work/smb.conf" \
    ASAN_OPTIONS=detect_leaks=0:max_free_fill_size=1073741824:free_fill_byte=90 \
    "$work/bin/txt_editor.cgi" --listen="$work/run/own/fcgi.sock" --socket-owner=root:www-data \
    --socket-mode=0660 --workers=4 --max-requests=5 --idle-seconds=3 >>"$work/program.log" 2>&1 &
  own_pid=$!
  for _ in $(seq 100); do [[ -S "$work/run/own/fcgi.sock" ]] && break; sleep 0.05; done
  pool_args+=(--own-socket "$work/run/own/fcgi.sock" --own-master "$own_pid"
              --own-program "$work/bin/txt_editor.cgi")
fi

status=0
python3 "$here/check.py" --socket "$work/run/fcgi.sock" --bait "$bait" \
  --cgi "$cgi" --smb-conf "$work/smb.conf" \
  --marker-library "$bait/marker.so" "${pool_args[@]}" | tee "$work/check.log" || status=$?
if [[ -e "$bait/marker.log" ]]; then
  echo "the marker library ran: $(cat "$bait/marker.log")"
fi
kill -TERM "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
if [[ $mode == fcgiwrap ]]; then
  # The set-up before the responder must fail the table for what the table
  # looks for, not for any other reason: the request's library ran as root
  # and the request's configuration decided the shares.
  if [[ $status -eq 1 ]] && grep -q 'uid=0 euid=0' "$bait/marker.log" 2>/dev/null &&
     grep -q '^FAIL: TEXT_EDITOR_SMB_CONF from a request is not the configuration' "$work/check.log"; then
    echo "ok: with fcgiwrap the table fails: the request's library ran as root and its smb.conf was read"
    exit 0
  fi
  echo "FAIL: with fcgiwrap the table did not catch the attack (check.py status $status)" >&2
  status=1
fi
if [[ $status -ne 0 ]]; then echo "--- program log" >&2; cat "$work/program.log" >&2; fi
exit $status
