#!/usr/bin/env bash
# What a save's flushes cost on a real file system: the same saves, by a
# program built without them (BEFORE) and by BUILD's, side by side.
#
#   bench/durable.sh BUILD BEFORE_CGI [--smoke]
#
# In a private mount namespace: /volume1 is an ext4 file system on a loop
# device (with its .@tmp and .@uploads folders and the share [bench]), and
# a second ext4 loop volume outside /volume holds the share [outside]. The
# images live in /var/tmp, so every flush reaches the machine's disk. For
# each road (temporary file renamed over the file; rewritten in place,
# keep_permission=1; copied onto a file of [outside], which the temporary
# file in /volume1/.@uploads cannot be renamed onto) and each size (1 KiB,
# 10 MiB of UTF-8 text), a save into an existing file is timed as fresh
# processes, BEFORE and BUILD's program alternately in pairs (bench_pairs).
# Writes bench/DURABLE.md; --smoke runs a few small saves and writes nothing.
# Needs root.
set -euo pipefail

[[ $# -ge 2 && $# -le 3 ]] || { echo "usage: bench/durable.sh BUILD BEFORE_CGI [--smoke]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
before=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
mode=${3:-}
after="$build/bin/txt_editor.cgi"
make_text="$build/bin/bench_make_text"
pairs="$build/bin/bench_pairs"
die() { echo "durable: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "durable: needs root" >&2; exit 77; }
for f in "$after" "$before" "$make_text" "$pairs"; do [[ -x "$f" ]] || die "$f is missing"; done
command -v mkfs.ext4 >/dev/null || die "mkfs.ext4 is missing (Debian package e2fsprogs)"

if [[ -z "${DURABLE_INSIDE:-}" ]]; then
  mkdir -p /volume1
  started=$(date -u '+%Y-%m-%d %H:%M:%S UTC')
  DURABLE_INSIDE=1 DURABLE_STARTED=$started DURABLE_COMMAND="bench/durable.sh $*" \
    exec unshare --mount -- bash "$0" "$@"
fi

work=$(mktemp -d /var/tmp/text-editor-durable.XXXXXX)
cleanup() {
  umount "$work/outside" /volume1 "$work/data" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount --make-rprivate /

# --- Two ext4 volumes on loop devices.
for image in volume1 outside; do
  truncate -s 512M "$work/$image.img"
  mkfs.ext4 -q -F "$work/$image.img"
done
mkdir -m 0755 "$work/outside"
mount -o loop "$work/volume1.img" /volume1
mount -o loop "$work/outside.img" "$work/outside"
mkdir -m 1777 /volume1/.@tmp /volume1/.@uploads
mkdir -m 0777 /volume1/bench "$work/outside/share"
chmod 1777 /volume1/.@tmp /volume1/.@uploads
chmod 0777 /volume1/bench "$work/outside/share"

# --- Account, smb.conf and the request bodies on a tmpfs, which is not timed.
mkdir -p "$work/data"
mount -t tmpfs -o size=256m tmpfs "$work/data"
data="$work/data"
user=benchuser
uid=3901
{ cat /etc/passwd; echo "$user:x:$uid:$uid::/tmp:/bin/sh"; } >"$data/passwd"
{ cat /etc/group; echo "$user:x:$uid:"; } >"$data/group"
mount --bind "$data/passwd" /etc/passwd
mount --bind "$data/group" /etc/group
printf '[global]\n  workgroup = BENCH\n[bench]\n  path = /volume1/bench\n  writable = yes\n[outside]\n  path = %s\n  writable = yes\n' \
  "$work/outside/share" >"$data/smb.conf"

export GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 SERVER_SOFTWARE=bench
export SCRIPT_NAME=/cgi-bin/txt_editor.cgi REQUEST_METHOD=POST QUERY_STRING=
export CONTENT_TYPE=application/x-www-form-urlencoded REMOTE_USER=$user
export TEXT_EDITOR_SMB_CONF="$data/smb.conf"

if [[ "$mode" == "--smoke" ]]; then
  sizes=(1024)
  runs_for() { echo 3; }
else
  sizes=(1024 10485760)
  runs_for() { case $1 in 1024) echo 60 ;; *) echo 15 ;; esac; }
fi
# road, virtual folder, real folder, keep_permission
roads=("rename /bench /volume1/bench 0" "in_place /bench /volume1/bench 1"
  "copy /outside $work/outside/share 0")

printf 'road\tbytes\tbefore_ms\tafter_ms\n' >"$data/results.tsv"
for size in "${sizes[@]}"; do
  "$make_text" text utf8 "$size" "$data/text_$size"
  "$make_text" base64 "$data/text_$size" "$data/b64_$size"
  "$make_text" form-escape "$data/b64_$size" "$data/escaped_$size"
  for entry in "${roads[@]}"; do
    read -r road virtual real keep <<<"$entry"
    body="$data/body_${road}_$size"
    printf 'act=save&file_path=%s%%2Fsave_%s.txt&encoding=UTF-8&force_save=1&keep_permission=%s&content=' \
      "${virtual//\//%2F}" "$size" "$keep" >"$body"
    cat "$data/escaped_$size" >>"$body"
    target="$real/save_$size.txt"
    len=$(stat -c %s "$body")
    # The target exists, owned by the user, before anything is timed; both
    # programs must answer success and leave the text.
    rm -f "$target"
    for cgi in "$before" "$after"; do
      reply=$(CONTENT_LENGTH=$len "$cgi" <"$body" | tr -d '\r' | sed '1,/^$/d')
      [[ "$reply" == '{ "success": true }' ]] || die "$road $size ($cgi): $reply"
      cmp -s "$target" "$data/text_$size" || die "$road $size ($cgi): the saved file differs"
    done
    chown "$uid:$uid" "$target"
    "$pairs" --runs "$(runs_for "$size")" --warmup 2 --out "$data/pairs_${road}_$size.json" \
      before "CONTENT_LENGTH=$len $before <$body" after "CONTENT_LENGTH=$len $after <$body" ||
      die "$road $size: a timed run failed"
    python3 - "$data/pairs_${road}_$size.json" "$road" "$size" >>"$data/results.tsv" <<'EOF'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
before = statistics.median(data["program"]["seconds"]) * 1e3
after = statistics.median(data["floor"]["seconds"]) * 1e3
print("%s\t%s\t%.3f\t%.3f" % (sys.argv[2], sys.argv[3], before, after))
EOF
  done
done

report() {
  python3 - "$data/results.tsv" <<'EOF'
import csv, os, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
names = {"rename": "temporary file renamed over the file", "in_place": "rewritten in place",
         "copy": "copied onto a file of another volume"}
print("| road | text | before ms | after ms | flushes cost ms | after ÷ before |")
print("|---|---:|---:|---:|---:|---:|")
for r in rows:
    b, a = float(r["before_ms"]), float(r["after_ms"])
    size = int(r["bytes"])
    text = "1 KiB" if size == 1024 else "%d MiB" % (size >> 20)
    print("| %s | %s | %.2f | %.2f | %+.2f | %.2f |" % (names[r["road"]], text, b, a, a - b, a / b))
EOF
}

if [[ "$mode" == "--smoke" ]]; then
  report
  exit 0
fi
{
  echo "# What a save's flushes cost"
  echo
  echo "Written by \`$DURABLE_COMMAND\`, started $DURABLE_STARTED."
  echo
  echo "- Machine: $(nproc) cores, Linux $(uname -r); the ext4 images on $(findmnt -no SOURCE,FSTYPE -T /var/tmp | tr -s ' ' ' ')."
  echo "- before: the program without the flushes of the in-place and copy roads; after: with them. Both in one bench_pairs run per row, alternately; medians of wall time of a whole CGI request (fresh process), $(runs_for 1024) pairs for 1 KiB, $(runs_for 10485760) for 10 MiB."
  echo "- The rename road flushed its temporary file and its folder before as after; it is the control."
  echo "- Load (\`/proc/loadavg\`) at the end: $(cat /proc/loadavg)."
  echo
  report
} >"$here/DURABLE.md"
echo "== wrote bench/DURABLE.md"
cat "$here/DURABLE.md"
