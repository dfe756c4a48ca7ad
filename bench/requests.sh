#!/usr/bin/env bash
# Whole-request benchmark, run by bench/run.sh inside a private mount
# namespace (unshare --mount). It sets up what a web server and the machine
# would provide, checks that each request gives the right answer, then times
# the CGI program beside the floor of standard tools doing the same byte work,
# as fresh processes run alternately in pairs (bench_pairs), program and floor
# taking turns so that the load of the moment hits both:
#   open floor   iconv -f CHARSET -t UTF-8 FILE | base64 -w0
#   save floor   base64 -d <CONTENT | iconv -f UTF-8 -t CHARSET >FILE
#   parse floor  dd bs=16M <BODY (a request that names no action, so the
#                program only reads and parses its 15 MB body)
# bench_pairs also records each run's peak resident memory. Then times the
# open with and without details=1 (version, lossless check and the
# detector's other matches) for UTF-8, ISO-8859-1 and Shift_JIS files, in one
# hyperfine run per file.
#
#   bench/requests.sh BUILD OUT [--smoke]
# OUT receives pairs-NAME-ACTION.json, cases.tsv, large.tsv with
# pairs-large-NAME-save.json, parse.tsv with pairs-parse*.json, flood.tsv,
# details.tsv (with both opens' peak memory) with
# hyperfine-details-NAME.json and, in a full
# run, profile-NAME-open.txt and profile-NAME-save.txt for the 10 MiB files:
# where the program spends its time, from perf (or callgrind when perf cannot
# sample on this machine).
set -euo pipefail

build=$(cd "$1" && pwd)
out=$2
smoke=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
cgi="$build/bin/txt_editor.cgi"
make_text="$build/bin/bench_make_text"
pairs="$build/bin/bench_pairs"

die() { echo "requests: $*" >&2; exit 1; }
[[ -x "$cgi" ]] || die "$cgi is missing"
[[ -x "$make_text" ]] || die "$make_text is missing"
[[ -x "$pairs" ]] || die "$pairs is missing"

# --- The machine: one volume with its system folders, a share, an account.
volume=/volume1
mount --make-rprivate /
mount -t tmpfs -o size=3g,mode=0755 tmpfs "$volume"
mkdir -m 1777 "$volume/.@tmp" "$volume/.@uploads"
mkdir -m 0777 "$volume/bench"
chmod 1777 "$volume/.@tmp" "$volume/.@uploads"
chmod 0777 "$volume/bench"

# Inside OUT, which run.sh removes afterwards.
etc="$out/etc"
mkdir -p "$etc"
mount -t tmpfs -o size=16m tmpfs "$etc"
user=benchuser
uid=3901
{ cat /etc/passwd; echo "$user:x:$uid:$uid::/tmp:/bin/sh"; } >"$etc/passwd"
{ cat /etc/group; echo "$user:x:$uid:"; } >"$etc/group"
mount --bind "$etc/passwd" /etc/passwd
mount --bind "$etc/group" /etc/group
printf '[global]\n  workgroup = BENCH\n[bench]\n  path = %s/bench\n  writable = yes\n' \
  "$volume" >"$etc/smb.conf"

# Request bodies and Base64 texts live on the tmpfs too, so no disk is timed.
data="$volume/.bench-data"
mkdir -m 0700 "$data"

# --- The CGI environment that the web server would set; CONTENT_LENGTH is
# given per request.
export GATEWAY_INTERFACE=CGI/1.1 SERVER_PROTOCOL=HTTP/1.1 SERVER_SOFTWARE=bench
export SCRIPT_NAME=/cgi-bin/txt_editor.cgi REQUEST_METHOD=POST QUERY_STRING=
export CONTENT_TYPE=application/x-www-form-urlencoded REMOTE_USER=$user
export TEXT_EDITOR_SMB_CONF="$etc/smb.conf"

if [[ "$smoke" == "--smoke" ]]; then
  sizes=(1024)
  large_sizes=(65536)
  runs_for() { echo 3; }
  warmup=1
  parse_bytes=4096
else
  sizes=(1024 10485760)
  # Saves only: the smallest size the save memory targets cover, and sizes
  # that an open refuses (above 10 MiB).
  large_sizes=(1048576 52428800 104857600)
  runs_for() {
    case $1 in
      1024) echo 100 ;;
      52428800) echo 12 ;;
      104857600) echo 8 ;;
      *) echo 40 ;;
    esac
  }
  warmup=3
  parse_bytes=10485760
fi

# charset key, the name the program and GNU libiconv use, the name the C
# library's iconv command uses, the name an open reports
charsets=("utf8 UTF-8 UTF-8 UTF-8" "latin1 ISO-8859-1 ISO-8859-1 ISO-8859-1"
  "sjis Shift_JIS SHIFT_JIS Shift_JIS" "utf16le UTF-16LE UTF-16LE UTF-16")

# Runs a request once and prints its standard output after the CGI header.
run_once() {
  local body=$1
  CONTENT_LENGTH=$(stat -c %s "$body") "$cgi" <"$body" | tr -d '\r' | sed '1,/^$/d'
}

# Peak resident memory in KiB of one command, the largest of three runs.
peak_kib() {
  local peak=0 i kib
  for i in 1 2 3; do
    /usr/bin/time -v -o "$data/time.txt" "$@" >/dev/null
    kib=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$data/time.txt")
    ((kib > peak)) && peak=$kib
  done
  echo "$peak"
}

# Where one request spends its time: the functions with the most samples
# over five runs.
profile() {
  local report=$1 body=$2 len
  len=$(stat -c %s "$body")
  if perf stat -e cpu-clock true >/dev/null 2>&1; then
    CONTENT_LENGTH=$len perf record -q -e cpu-clock -F 20000 -o "$data/perf.data" -- \
      sh -c 'for i in 1 2 3 4 5; do "$0" <"$1" >/dev/null; done' "$cgi" "$body" \
      2>"$data/perf.log"
    {
      echo "perf record -e cpu-clock -F 20000 over 5 requests; perf report --no-children" \
        "--comm txt_editor.cgi --sort dso,symbol --percentage relative (self time, >= 0.5%)"
      perf report -i "$data/perf.data" --stdio --no-children --comm txt_editor.cgi \
        --sort dso,symbol --percentage relative --percent-limit 0.5 2>/dev/null |
        grep -E '^ +[0-9.]+%' | sed -E 's/[ -]+$//' | head -30
      echo
      echo "perf stat -e page-faults,task-clock, 1 request:"
      CONTENT_LENGTH=$len perf stat -e page-faults,task-clock -- "$cgi" <"$body" 2>&1 >/dev/null |
        grep -E 'page-faults|task-clock|elapsed' | sed -E 's/ +#.*//; s/^ +//'
    } >"$report"
    rm -f "$data/perf.data"
  else
    CONTENT_LENGTH=$len valgrind --tool=callgrind --callgrind-out-file="$data/callgrind.out" \
      "$cgi" <"$body" >/dev/null 2>"$data/callgrind.log"
    {
      echo "valgrind --tool=callgrind, 1 request; callgrind_annotate (instructions, self)"
      callgrind_annotate "$data/callgrind.out" 2>/dev/null | sed -n '/^Ir/,$p' | head -30
    } >"$report"
    rm -f "$data/callgrind.out"
  fi
}

printf 'case\tcharset\tbytes\topen_body_bytes\tsave_body_bytes\n' >"$out/cases.tsv"

for pair in "${charsets[@]}"; do
  read -r key charset tool_charset reported <<<"$pair"
  for size in "${sizes[@]}"; do
    name="${key}_${size}"
    file="$volume/bench/open_$name.txt"
    "$make_text" text "$key" "$size" "$file"
    chmod 0644 "$file"

    # open: the encoding is detected, as on the editor's first open.
    open_body="$data/open_$name.body"
    printf 'act=open&file_path=%%2Fbench%%2Fopen_%s.txt&encoding=auto' "$name" >"$open_body"

    # save: the file's own text, as the browser sends it back, into a new
    # file name that exists after the first run (hence force_save).
    utf8="$data/save_$name.utf8"
    iconv -f "$tool_charset" -t UTF-8 "$file" >"$utf8"
    content="$data/save_$name.b64"
    "$make_text" base64 "$utf8" "$content"
    save_body="$data/save_$name.body"
    printf 'act=save&file_path=%%2Fbench%%2Fsave_%s.txt&encoding=%s&force_save=1&keep_permission=0&content=' \
      "$name" "$charset" >"$save_body"
    "$make_text" form-escape "$content" "$data/escaped"
    cat "$data/escaped" >>"$save_body"
    save_target="$volume/bench/save_$name.txt"
    floor_target="$volume/bench/floor_$name.txt"

    # --- Check the answers before timing anything.
    run_once "$open_body" >"$data/reply.json"
    python3 - "$data/reply.json" "$utf8" "$reported" <<'EOF' || die "open $name: wrong reply"
import base64, json, sys
reply = json.load(open(sys.argv[1], encoding="utf-8"))
want = open(sys.argv[2], "rb").read()
ok = (reply.get("success") is True and reply.get("encoding") == sys.argv[3]
      and base64.b64decode(reply.get("content", "")) == want)
if not ok:
    print("requests: reply %s" % {k: (v if k != "content" else len(v)) for k, v in reply.items()},
          file=sys.stderr)
sys.exit(0 if ok else 1)
EOF
    reply=$(run_once "$save_body")
    [[ "$reply" == '{ "success": true }' ]] || die "save $name: reply $reply"
    cmp -s "$save_target" "$file" || die "save $name: the saved file differs from the original"
    base64 -d <"$content" | iconv -f UTF-8 -t "$tool_charset" >"$floor_target"
    cmp -s "$floor_target" "$file" || die "save floor $name: output differs from the original"

    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$charset" "$size" "$(stat -c %s "$open_body")" \
      "$(stat -c %s "$save_body")" >>"$out/cases.tsv"

    # --- Open and save, each in pairs with its floor.
    open_len=$(stat -c %s "$open_body")
    save_len=$(stat -c %s "$save_body")
    runs=$(runs_for "$size")
    "$pairs" --runs "$runs" --warmup "$warmup" --out "$out/pairs-$name-open.json" \
      program "CONTENT_LENGTH=$open_len $cgi <$open_body" \
      floor "iconv -f $tool_charset -t UTF-8 $file | base64 -w0" ||
      die "open $name: a timed run failed"
    "$pairs" --runs "$runs" --warmup "$warmup" --out "$out/pairs-$name-save.json" \
      program "CONTENT_LENGTH=$save_len $cgi <$save_body" \
      floor "base64 -d <$content | iconv -f UTF-8 -t $tool_charset >$floor_target" ||
      die "save $name: a timed run failed"
    cmp -s "$save_target" "$file" || die "save $name: the file differs after the timed runs"

    rm -f "$data/escaped" "$utf8"

    if [[ "$smoke" != "--smoke" && "$size" == 10485760 ]]; then
      profile "$out/profile-$name-open.txt" "$open_body"
      profile "$out/profile-$name-save.txt" "$save_body"
    fi
  done
done

# --- Saves alone (1, 50 and 100 MiB; 64 KiB in the smoke run): the save alone,
# in pairs with its floor, and its peak memory. Each case's files are
# removed before the next, so the volume holds one case at a time.
printf 'case\tcharset\tbytes\tsave_body_bytes\n' >"$out/large.tsv"
for pair in "${charsets[@]}"; do
  read -r key charset tool_charset reported <<<"$pair"
  for size in "${large_sizes[@]}"; do
    name="${key}_${size}"
    file="$data/large_$name.txt"
    "$make_text" text "$key" "$size" "$file"
    utf8="$data/large_$name.utf8"
    iconv -f "$tool_charset" -t UTF-8 "$file" >"$utf8"
    content="$data/large_$name.b64"
    "$make_text" base64 "$utf8" "$content"
    rm -f "$utf8"
    save_body="$data/large_$name.body"
    printf 'act=save&file_path=%%2Fbench%%2Flarge_%s.txt&encoding=%s&force_save=1&keep_permission=0&content=' \
      "$name" "$charset" >"$save_body"
    "$make_text" form-escape "$content" "$data/escaped"
    cat "$data/escaped" >>"$save_body"
    rm -f "$data/escaped"
    save_target="$volume/bench/large_$name.txt"
    floor_target="$volume/bench/floor_large_$name.txt"
    reply=$(run_once "$save_body")
    [[ "$reply" == '{ "success": true }' ]] || die "save $name: reply $reply"
    cmp -s "$save_target" "$file" || die "save $name: the saved file differs from the original"
    base64 -d <"$content" | iconv -f UTF-8 -t "$tool_charset" >"$floor_target"
    cmp -s "$floor_target" "$file" || die "save floor $name: output differs from the original"
    save_len=$(stat -c %s "$save_body")
    printf '%s\t%s\t%s\t%s\n' "$name" "$charset" "$size" "$save_len" >>"$out/large.tsv"
    "$pairs" --runs "$(runs_for "$size")" --warmup 1 --out "$out/pairs-large-$name-save.json" \
      program "CONTENT_LENGTH=$save_len $cgi <$save_body" \
      floor "base64 -d <$content | iconv -f UTF-8 -t $tool_charset >$floor_target" ||
      die "save $name: a timed run failed"
    cmp -s "$save_target" "$file" || die "save $name: the file differs after the timed runs"
    rm -f "$file" "$content" "$save_body" "$save_target" "$floor_target"
  done
done

# --- The request parser as a whole process: a 15 MB urlencoded body of
# random bytes' Base64 (a "+" or "/" escaped about every 32 characters) in a
# request that names no action, beside dd reading the same body.
parse_body="$data/parse.body"
"$make_text" random "$parse_bytes" "$data/random.bin"
"$make_text" base64 "$data/random.bin" "$data/random.b64"
"$make_text" form-escape "$data/random.b64" "$data/escaped"
{ printf 'act=none&file_path=%%2Fbench%%2Fparse.txt&encoding=UTF-8&force_save=1&content='
  cat "$data/escaped"; } >"$parse_body"
rm -f "$data/random.bin" "$data/random.b64" "$data/escaped"
reply=$(run_once "$parse_body")
[[ "$reply" == '{ "success": false, "error_code": 5302 }' ]] || die "parse: reply $reply"
parse_len=$(stat -c %s "$parse_body")
"$pairs" --runs "$(runs_for 10485760)" --warmup "$warmup" --out "$out/pairs-parse.json" \
  program "CONTENT_LENGTH=$parse_len $cgi <$parse_body" \
  floor "dd bs=16M status=none <$parse_body" || die "parse: a timed run failed"
printf 'body\tbody_bytes\nrandom\t%s\n' "$parse_len" >"$out/parse.tsv"
rm -f "$parse_body"

# The same with the escape-heaviest bodies, every byte of the content
# escaped ("%41") or every byte a "+", and with a content of plain letters
# that has no escape at all; each content as long as the Base64 above.
for kind in percent plus none; do
  body="$data/parse_$kind.body"
  python3 - "$kind" "$parse_bytes" "$body" <<'EOF'
import sys
kind, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
count = (size + 2) // 3 * 4
unit = {"percent": b"%41", "plus": b"+", "none": b"A"}[kind]
with open(path, "wb") as out:
    out.write(b"act=none&file_path=%2Fbench%2Fparse.txt&encoding=UTF-8&force_save=1&content=")
    out.write(unit * count)
EOF
  reply=$(run_once "$body")
  [[ "$reply" == '{ "success": false, "error_code": 5302 }' ]] || die "parse $kind: reply $reply"
  len=$(stat -c %s "$body")
  "$pairs" --runs "$(runs_for 10485760)" --warmup "$warmup" --out "$out/pairs-parse-$kind.json" \
    program "CONTENT_LENGTH=$len $cgi <$body" \
    floor "dd bs=16M status=none <$body" || die "parse $kind: a timed run failed"
  printf '%s\t%s\n' "$kind" "$len" >>"$out/parse.tsv"
  rm -f "$body"
done

# --- The worst body for the request parser: 128 MiB (4 MiB in the smoke run)
# of "a&a&...", each pair a parameter. Peak memory against the body's size,
# and the time of one request.
if [[ "$smoke" == "--smoke" ]]; then flood_mib=4; else flood_mib=128; fi
flood="$data/flood.body"
python3 -c 'import sys; sys.stdout.write("a&" * (int(sys.argv[1]) << 19))' "$flood_mib" >"$flood"
flood_len=$(stat -c %s "$flood")
reply=$(QUERY_STRING=act=save run_once "$flood")
[[ "$reply" == '{ "success": false, "error_code": 5302, "error_msg": "file" }' ]] ||
  die "flood: reply $reply"
flood_kib=$(peak_kib env CONTENT_LENGTH="$flood_len" QUERY_STRING=act=save \
  sh -c 'exec "$0" <"$1"' "$cgi" "$flood")
flood_ms=$( { /usr/bin/time -f '%e' env CONTENT_LENGTH="$flood_len" QUERY_STRING=act=save \
  "$cgi" <"$flood" >/dev/null; } 2>&1 | awk '{ printf "%d", $1 * 1000 }')
printf 'body_bytes\tpeak_kib\tms\n%s\t%s\t%s\n' "$flood_len" "$flood_kib" "$flood_ms" \
  >"$out/flood.tsv"
rm -f "$flood"
# --- Open with and without details=1, in one hyperfine run per file.
if [[ "$smoke" == "--smoke" ]]; then
  detail_sizes=(1024)
else
  detail_sizes=(1024 10485760)
fi
printf 'case\tcharset\tbytes\topen_kib\tdetails_kib\n' >"$out/details.tsv"
for pair in "utf8 UTF-8" "latin1 ISO-8859-1" "sjis Shift_JIS"; do
  read -r key charset <<<"$pair"
  for size in "${detail_sizes[@]}"; do
    name="details_${key}_${size}"
    file="$volume/bench/$name.txt"
    if [[ "$key" == sjis ]]; then
      # Japanese prose in Shift_JIS, filled up with ASCII to the size.
      python3 - "$size" "$file" <<'EOF'
import sys
line = ("吾輩は猫である。名前はまだ無い。どこで生れたかとんと見当がつかぬ。"
        "何でも薄暗いじめじめした所でニャーニャー泣いていた事だけは記憶している。\n")
unit = line.encode("shift_jis")
size = int(sys.argv[1])
data = unit * (size // len(unit))
data += b"a" * (size - len(data) - 1) + b"\n"
open(sys.argv[2], "wb").write(data)
EOF
    else
      "$make_text" text "$key" "$size" "$file"
    fi
    chmod 0644 "$file"
    plain_body="$data/$name.plain.body"
    details_body="$data/$name.details.body"
    printf 'act=open&file_path=%%2Fbench%%2F%s.txt&encoding=auto' "$name" >"$plain_body"
    printf 'act=open&file_path=%%2Fbench%%2F%s.txt&encoding=auto&details=1' "$name" >"$details_body"
    run_once "$details_body" >"$data/reply.json"
    python3 - "$data/reply.json" "$charset" <<'EOF' || die "open $name with details: wrong reply"
import json, sys
reply = json.load(open(sys.argv[1], encoding="utf-8"))
ok = (reply.get("success") is True and reply.get("encoding") == sys.argv[2]
      and reply.get("lossless") is True and isinstance(reply.get("version"), str)
      and isinstance(reply.get("candidates"), list))
if not ok:
    print("requests: reply %s" % {k: (v if k != "content" else len(v)) for k, v in reply.items()},
          file=sys.stderr)
sys.exit(0 if ok else 1)
EOF
    open_kib=$(peak_kib env CONTENT_LENGTH="$(stat -c %s "$plain_body")" \
      sh -c 'exec "$0" <"$1"' "$cgi" "$plain_body")
    details_kib=$(peak_kib env CONTENT_LENGTH="$(stat -c %s "$details_body")" \
      sh -c 'exec "$0" <"$1"' "$cgi" "$details_body")
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$charset" "$size" "$open_kib" "$details_kib" \
      >>"$out/details.tsv"
    if ! hyperfine --style basic --warmup "$warmup" --runs "$(runs_for "$size")" \
      --export-json "$out/hyperfine-$name.json" \
      -n "open" "CONTENT_LENGTH=$(stat -c %s "$plain_body") $cgi <$plain_body >/dev/null" \
      -n "open_details" "CONTENT_LENGTH=$(stat -c %s "$details_body") $cgi <$details_body >/dev/null" \
      >"$out/hyperfine-$name.log" 2>&1; then
      cat "$out/hyperfine-$name.log" >&2
      die "hyperfine failed for $name"
    fi
  done
done
