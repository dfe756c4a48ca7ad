#!/usr/bin/env bash
# What a save's flushes cost on a real file system, and where they are: the
# same saves by BUILD's program without its flushes (before) and with them
# (after), side by side.
#
#   bench/durable.sh BUILD [--smoke | --trace]
#
# In a private mount namespace: /volume1 is an ext4 file system on a loop
# device (with its .@tmp and .@uploads folders and the share [bench]), and
# a second ext4 loop volume outside /volume holds the share [outside]. The
# images live in /var/tmp, so every flush reaches the machine's disk. For
# each road (temporary file in /volume1/.@tmp renamed over the file;
# rewritten in place, keep_permission=1; a file of [outside], whose
# temporary file is made beside it and renamed over it) and each size
# (1 KiB, 10 MiB of UTF-8 text), a save into an existing file is timed as
# fresh processes, before and after alternately in pairs (bench_pairs).
# Both sides preload bench_flush_switch; before sets DURABLE_NO_FLUSH, which
# makes it return from fsync and fdatasync at once.
# Writes bench/DURABLE.md; --smoke runs a few small saves and writes
# nothing; --trace runs one 1 KiB save per road under strace and prints its
# changes, flushes and reply in order (and how many flushes before makes).
# Needs root.
set -euo pipefail

[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: bench/durable.sh BUILD [--smoke | --trace]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mode=${2:-}
[[ -z "$mode" || "$mode" == --smoke || "$mode" == --trace ]] || { echo "durable: unknown $mode" >&2; exit 2; }
cgi="$build/bin/txt_editor.cgi"
switch="$build/bin/libbench_flush_switch.so"
make_text="$build/bin/bench_make_text"
pairs="$build/bin/bench_pairs"
die() { echo "durable: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || { echo "durable: needs root" >&2; exit 77; }
for f in "$cgi" "$make_text" "$pairs"; do [[ -x "$f" ]] || die "$f is missing"; done
[[ -f "$switch" ]] || die "$switch is missing"
command -v mkfs.ext4 >/dev/null || die "mkfs.ext4 is missing (Debian package e2fsprogs)"
[[ "$mode" != --trace ]] || command -v strace >/dev/null || die "strace is missing"
before_env=("LD_PRELOAD=$switch" DURABLE_NO_FLUSH=1)
after_env=("LD_PRELOAD=$switch")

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

if [[ -n "$mode" ]]; then
  sizes=(1024)
  runs_for() { echo 3; }
else
  sizes=(1024 10485760)
  runs_for() { case $1 in 1024) echo 200 ;; *) echo 40 ;; esac; }
fi
# road, virtual folder, real folder, keep_permission
roads=("rename /bench /volume1/bench 0" "in_place /bench /volume1/bench 1"
  "beside /outside $work/outside/share 0")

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
    for side in before after; do
      if [[ $side == before ]]; then env=("${before_env[@]}"); else env=("${after_env[@]}"); fi
      reply=$(env "${env[@]}" CONTENT_LENGTH="$len" "$cgi" <"$body" | tr -d '\r' | sed '1,/^$/d')
      [[ "$reply" == '{ "success": true }' ]] || die "$road $size ($side): $reply"
      cmp -s "$target" "$data/text_$size" || die "$road $size ($side): the saved file differs"
    done
    chown "$uid:$uid" "$target"
    if [[ "$mode" == --trace ]]; then
      # What the save changes and flushes, by path, up to its reply (the
      # write on descriptor 1); lookups, reads and the log are left out.
      echo "== $road: a 1 KiB save of $target"
      env "${after_env[@]}" CONTENT_LENGTH="$len" strace -qq -f -y -s 0 -o "$data/trace_$road" \
        -e trace=openat,fallocate,ftruncate,write,fsync,fdatasync,rename,renameat,renameat2 \
        "$cgi" <"$body" >/dev/null
      grep -vE 'O_RDONLY|O_PATH|/(etc|lib|usr|proc)/|ENOENT|write\(2' "$data/trace_$road" |
        sed -E 's/^[0-9]+ +//'
      env "${before_env[@]}" CONTENT_LENGTH="$len" strace -qq -f -o "$data/count_$road" \
        -e trace=fsync,fdatasync "$cgi" <"$body" >/dev/null
      echo "-- before (DURABLE_NO_FLUSH): flushes that reach the kernel: $(grep -cE 'fsync|fdatasync' "$data/count_$road" || true)"
      continue
    fi
    "$pairs" --runs "$(runs_for "$size")" --warmup 2 --out "$data/pairs_${road}_$size.json" \
      before "${before_env[*]} CONTENT_LENGTH=$len $cgi <$body" \
      after "${after_env[*]} CONTENT_LENGTH=$len $cgi <$body" ||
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
         "beside": "another file system, temporary file renamed beside it"}
print("| road | text | before ms | after ms | flushes cost ms | after ÷ before |")
print("|---|---:|---:|---:|---:|---:|")
for r in rows:
    b, a = float(r["before_ms"]), float(r["after_ms"])
    size = int(r["bytes"])
    text = "1 KiB" if size == 1024 else "%d MiB" % (size >> 20)
    print("| %s | %s | %.2f | %.2f | %+.2f | %.2f |" % (names[r["road"]], text, b, a, a - b, a / b))
EOF
}

[[ "$mode" != --trace ]] || exit 0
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
  echo "- before: the program with its flushes skipped (bench_flush_switch with DURABLE_NO_FLUSH: fsync returns at once); after: the same program flushing. Both preload the switch, in one bench_pairs run per row, alternately; medians of wall time of a whole CGI request (fresh process), $(runs_for 1024) pairs for 1 KiB, $(runs_for 10485760) for 10 MiB."
  echo "- What after flushes: in place, the file; on the other two roads, the temporary file before the rename and the folder after it."
  echo "- Load (\`/proc/loadavg\`) at the end: $(cat /proc/loadavg)."
  echo
  report
} >"$here/DURABLE.md"
echo "== wrote bench/DURABLE.md"
cat "$here/DURABLE.md"
