#!/usr/bin/env python3
"""Turns the output of one benchmark run into bench/RESULTS.md.

Every figure is a median over the repetitions (Google Benchmark) or the
alternating pairs (bench_pairs) of this one run; every ratio is program /
peer (or floor) of the same run. Reads WORK/micro.json, WORK/pairs-*.json,
WORK/cases.tsv, WORK/large.tsv, WORK/pairs-large-*.json, WORK/parse.tsv,
WORK/pairs-parse-*.json, WORK/flood.tsv, WORK/details.tsv, WORK/hyperfine-details-*.json and WORK/profile-*.txt as
bench/run.sh and bench/requests.sh leave them.
"""
import argparse
import csv
import json
import os
import platform
import statistics
import subprocess
import sys

MIB = 1048576
TEN_MIB = 10 * MIB


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True, check=False)
        text = (out.stdout or out.stderr).strip().splitlines()
        return text[0] if text else "?"
    except OSError:
        return "not installed"


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def load_micro(path):
    """Median real time (ms) and bytes/s of each benchmark, by name."""
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    times, rates = {}, {}
    for bench in data["benchmarks"]:
        if bench.get("run_type") != "iteration":
            continue
        if bench.get("error_occurred"):
            sys.exit("report: %s failed: %s" % (bench["name"], bench.get("error_message")))
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[bench["time_unit"]]
        # "group/side", without the suffixes that flags add ("/iterations:2", "/real_time").
        name = "/".join(bench["run_name"].split("/")[:2])
        times.setdefault(name, []).append(bench["real_time"] * scale)
        rates.setdefault(name, []).append(bench.get("bytes_per_second", 0.0))
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: statistics.median(v) for k, v in rates.items()},
            {k: len(v) for k, v in times.items()},
            data.get("context", {}))


def load_pairs(path):
    """Medians of one bench_pairs run: seconds and peak KiB of each side."""
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    out = {"pairs": data["pairs"]}
    for side in ("program", "floor"):
        out[side + "_ms"] = statistics.median(data[side]["seconds"]) * 1e3
        out[side + "_peak_kib"] = max(data[side]["peak_kib"])
    out["ratio"] = out["program_ms"] / out["floor_ms"]
    return out


def load_hyperfine(path):
    with open(path, encoding="utf-8") as handle:
        data = json.load(handle)
    return {r["command"]: r for r in data["results"]}


def read_tsv(path):
    with open(path, encoding="utf-8") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def fmt_ms(value):
    return "%.3f" % value if value < 10 else "%.2f" % value


def fmt_ratio(value):
    return "%.2f" % value


def verdict(ok):
    return "met" if ok else "**missed**"


def size_name(size):
    size = int(size)
    if size >= MIB:
        return "%d MiB" % (size // MIB)
    return "%d KiB" % (size // 1024)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--started", required=True)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    work = args.work

    times, rates, reps, context = load_micro(os.path.join(work, "micro.json"))
    cases = read_tsv(os.path.join(work, "cases.tsv"))
    runs = {(c["case"], action): load_pairs(os.path.join(work, "pairs-%s-%s.json" % (
        c["case"], action))) for c in cases for action in ("open", "save")}
    parse_bodies = read_tsv(os.path.join(work, "parse.tsv"))
    parse = load_pairs(os.path.join(work, "pairs-parse.json"))
    parse_bytes = int(parse_bodies[0]["body_bytes"])
    large_path = os.path.join(work, "large.tsv")
    large = read_tsv(large_path) if os.path.exists(large_path) else []
    large_runs = {c["case"]: load_pairs(os.path.join(work, "pairs-large-%s-save.json" % c["case"]))
                  for c in large}
    # The targets: (row, figure, target text, met); filled in below.
    targets = []

    out = []
    emit = out.append
    missed = []

    emit("# Benchmark results")
    emit("")
    if args.smoke:
        emit("Smoke run (tiny inputs, a few iterations): the figures say nothing about speed.")
        emit("")
    emit("Written by `%s` (what `make bench` runs), started %s." % (args.command, args.started))
    emit("")
    emit("- Machine: %s, %d cores (`nproc`: %s), %s %s" % (
        cpu_model(), os.cpu_count() or 0, tool_version(["nproc"]), platform.system(),
        platform.release()))
    emit("- Tools: %s; %s; %s; %s" % (
        tool_version(["iconv", "--version"]), tool_version(["openssl", "version"]),
        tool_version(["ldd", "--version"]), tool_version(["base64", "--version"])))
    emit("- Google Benchmark: %d repetitions of each benchmark, interleaved at random; "
         "medians of the repetitions' real time. Codec bytes: %s; parser body bytes: %s." % (
             max(reps.values()), context.get("codec_bytes", "?"), context.get("body_bytes", "?")))
    emit("- Ratios are program ÷ peer (or floor), both medians of this run.")
    load_path = os.path.join(work, "load.txt")
    if os.path.exists(load_path):
        with open(load_path, encoding="utf-8") as handle:
            loads = [line.split()[:3] for line in handle if line.strip()]
        emit("- Load of the machine (`/proc/loadavg`, 1, 5 and 15 minutes) at the start: %s; "
             "at the end: %s." % (" ".join(loads[0]), " ".join(loads[-1])))
    emit("- Debian's libbenchmark reports itself built as DEBUG; that concerns its own "
         "bookkeeping, not the code measured, which is built RelWithDebInfo (-O2).")
    emit("")

    # ---- codec
    emit("## Base64 codec (%s bytes of random bytes)" % context.get("codec_bytes", "?"))
    emit("")
    emit("Both sides return a new buffer, so each pays for its output's allocation.")
    emit("")
    emit("| | program ms | OpenSSL ms | program MB/s | ratio | target | |")
    emit("|---|---:|---:|---:|---:|---|---|")
    for op, peer in (("encode", "EVP_EncodeBlock"), ("decode", "EVP_DecodeBlock")):
        prog = times["base64_%s/program" % op]
        ossl = times["base64_%s/openssl" % op]
        ratio = prog / ossl
        ok = ratio <= 1.0
        if not ok:
            missed.append("Base64 %s" % op)
        emit("| %s vs %s | %s | %s | %.0f | %s | ≤ 1.0 | %s |" % (
            op, peer, fmt_ms(prog), fmt_ms(ossl), rates["base64_%s/program" % op] / 1e6,
            fmt_ratio(ratio), verdict(ok)))
    emit("")

    # ---- converter
    emit("## Converter (%s bytes of text)" % context.get("codec_bytes", "?"))
    emit("")
    emit("`Convert_Content` beside one raw call of the same GNU libiconv (into a reused buffer) "
         "and the C library's iconv (the one the `iconv` command uses). No target of its own; "
         "it explains the whole-request figures.")
    emit("")
    emit("| case | program ms | libiconv ms | C library iconv ms | program MB/s "
         "| ÷ libiconv | ÷ C library |")
    emit("|---|---:|---:|---:|---:|---:|---:|")
    names = sorted({n.split("/")[0] for n in times if n.startswith("convert_")},
                   key=lambda n: (not n.startswith("convert_open"), n))
    for name in names:
        prog = times[name + "/program"]
        lib = times[name + "/libiconv"]
        glibc = times[name + "/glibc"]
        emit("| %s | %s | %s | %s | %.0f | %s | %s |" % (
            name[len("convert_"):], fmt_ms(prog), fmt_ms(lib), fmt_ms(glibc),
            rates[name + "/program"] / 1e6, fmt_ratio(prog / lib), fmt_ratio(prog / glibc)))
    emit("")

    # ---- parser
    emit("## Urlencoded request parser (%s byte save body)" % context.get("body_bytes", "?"))
    emit("")
    emit("`program` is the whole road of the body (read from a file descriptor, split, decoded, "
         "looked up); `program_in_place` the parsing alone of a body in memory; `cgicc` "
         "constructs a `cgicc::Cgicc` over the same body and looks the parameters up.")
    emit("")
    emit("| side | ms | MB/s |")
    emit("|---|---:|---:|")
    for side in ("program", "program_in_place", "cgicc"):
        name = "parse_form/" + side
        emit("| %s | %s | %.0f |" % (side, fmt_ms(times[name]), rates[name] / 1e6))
    emit("")
    parse_rate = rates["parse_form/program"] / 1e6
    speedup = times["parse_form/cgicc"] / times["parse_form/program"]
    ok_rate = parse_rate >= 500
    ok_speedup = speedup >= 20
    if not ok_rate:
        missed.append("parser speed")
    emit("| target | figure | |")
    emit("|---|---:|---|")
    emit("| ≥ 500 MB/s (program) | %.0f MB/s | %s |" % (parse_rate, verdict(ok_rate)))
    emit("| ≥ 20× faster than cgicc (cgicc ÷ program) | %.1f× | %s |" % (
        speedup, verdict(ok_speedup)))
    emit("")

    targets.append(("request parser, %d byte urlencoded body of random bytes, in one process"
                    % int(context.get("body_bytes", 0)), "%.1f× faster than cgicc" % speedup,
                    "≥ 20×", ok_speedup))

    # ---- whole requests
    emit("## Whole requests")
    emit("")
    emit("The real CGI program in a private mount namespace (tmpfs volume, a share from an "
         "smb.conf, a test account; `REMOTE_USER` set; POST, urlencoded body on stdin), as a "
         "fresh process per run, beside its floor: `bench_pairs` runs the two alternately "
         "(program then floor, floor then program, ...), so that the machine's load of the "
         "moment hits both sides. Figures are medians over the pairs; peak memory is the "
         "largest `ru_maxrss` of the program's runs (of the floor's largest process). Open "
         "detects the encoding (`encoding=auto`); save sends the file's own text back with "
         "`force_save=1` and replaces the file through a temporary file. Each reply and each "
         "saved file was checked before timing.")
    emit("")
    emit("- open floor: `iconv -f CHARSET -t UTF-8 FILE | base64 -w0`")
    emit("- save floor: `base64 -d <CONTENT | iconv -f UTF-8 -t CHARSET >FILE`")
    emit("")
    emit("| file | pairs | open ms | open floor ms | open ratio | save ms | save floor ms "
         "| save ratio | open peak KiB | × file | floor KiB | save peak KiB | × file |")
    emit("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    open_limits = {"ISO-8859-1": 1.4, "UTF-8": 1.2, "Shift_JIS": 1.6, "UTF-16LE": 1.6}
    # A save's ratio, at 10 MiB and at every larger size.
    save_limits = {"ISO-8859-1": 1.2, "Shift_JIS": 1.2, "UTF-8": 1.2, "UTF-16LE": 1.0}
    # An open with detection of 1 KiB: single-byte charsets pay ICU's n-gram scoring.
    small_open_limits = {"ISO-8859-1": 1.2}
    # A save's peak memory from 1 MiB on, × the file: the peak less that of the
    # same charset's 1 KiB save (the process itself: its binary, libraries and
    # stack, which a 1 MiB file could not halve), over the file's size.
    save_memory_limits = {"UTF-8": 2.0}
    memory_rows = []
    small_save_kib = {c["charset"]: runs[(c["case"], "save")]["program_peak_kib"]
                      for c in cases if int(c["bytes"]) == 1024}

    def memory_row(label, peak_kib, size, charset):
        base = small_save_kib.get(charset)
        above = (peak_kib - base) * 1024 / size if base is not None else None
        memory_rows.append((label, peak_kib * 1024 / size, above, charset))
        return above

    worst_peak = None
    for case in cases:
        size = int(case["bytes"])
        charset = case["charset"]
        label = "%s %s" % (size_name(size), charset)
        o, v = runs[(case["case"], "open")], runs[(case["case"], "save")]
        emit("| %s | %d | %s | %s | %s | %s | %s | %s | %d | %.2f | %d | %d | %.2f |" % (
            label, o["pairs"], fmt_ms(o["program_ms"]), fmt_ms(o["floor_ms"]),
            fmt_ratio(o["ratio"]), fmt_ms(v["program_ms"]), fmt_ms(v["floor_ms"]),
            fmt_ratio(v["ratio"]), o["program_peak_kib"], o["program_peak_kib"] * 1024 / size,
            o["floor_peak_kib"], v["program_peak_kib"], v["program_peak_kib"] * 1024 / size))
        if size == TEN_MIB:
            if charset in open_limits:
                limit = open_limits[charset]
                targets.append(("open %s" % label, fmt_ratio(o["ratio"]), "≤ %.1f" % limit,
                                o["ratio"] <= limit))
            if charset in save_limits:
                limit = save_limits[charset]
                targets.append(("save %s" % label, fmt_ratio(v["ratio"]), "≤ %.1f" % limit,
                                v["ratio"] <= limit))
            memory_row(label, v["program_peak_kib"], size, charset)
            times = o["program_peak_kib"] * 1024 / size
            if worst_peak is None or times > worst_peak[1]:
                worst_peak = (charset, times)
        elif size == 1024:
            for action, res in (("open", o), ("save", v)):
                limit = small_open_limits.get(charset, 1.1) if action == "open" else 1.1
                targets.append(("%s %s" % (action, label), fmt_ratio(res["ratio"]),
                                "≤ %.1f" % limit, res["ratio"] <= limit))
    if worst_peak is not None:
        targets.append(("peak memory, open 10 MiB (largest: %s)" % worst_peak[0],
                        "%.2f × the file" % worst_peak[1], "≤ 3 × the file", worst_peak[1] <= 3))
    emit("")

    if large:
        emit("### Saves alone")
        emit("")
        emit("The save alone at 1 MiB and at sizes an open refuses (above 10 MiB), in pairs with its floor as "
             "above, fewer pairs per size. \"Above 1 KiB\" is the peak less that of the same "
             "charset's 1 KiB save above, × the file.")
        emit("")
        emit("| file | pairs | save ms | save floor ms | save ratio | save peak KiB | × file "
             "| above 1 KiB × file | floor KiB |")
        emit("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for case in large:
            size = int(case["bytes"])
            charset = case["charset"]
            label = "%s %s" % (size_name(size), charset)
            v = large_runs[case["case"]]
            above = memory_row(label, v["program_peak_kib"], size, charset) \
                if size >= MIB else None
            emit("| %s | %d | %s | %s | %s | %d | %.2f | %s | %d |" % (
                label, v["pairs"], fmt_ms(v["program_ms"]), fmt_ms(v["floor_ms"]),
                fmt_ratio(v["ratio"]), v["program_peak_kib"], v["program_peak_kib"] * 1024 / size,
                "%.2f" % above if above is not None else "", v["floor_peak_kib"]))
            if charset in save_limits and size >= TEN_MIB:
                limit = save_limits[charset]
                targets.append(("save %s" % label, fmt_ratio(v["ratio"]), "≤ %.1f" % limit,
                                v["ratio"] <= limit))
        emit("")
    for label, ratio, above, charset in memory_rows:
        limit = save_memory_limits.get(charset, 3.0)
        if above is None:
            targets.append(("peak memory, save %s" % label, "%.2f × the file" % ratio,
                            "≤ %d × the file" % limit, ratio <= limit))
        else:
            targets.append(("peak memory above the 1 KiB save's, save %s" % label,
                            "%.2f × the file (whole peak %.2f ×)" % (above, ratio),
                            "≤ %d × the file" % limit, above <= limit))

    emit("### The request parser as a whole process")
    emit("")
    emit("A %d byte urlencoded body (`content` is the Base64 of random bytes, a `+` or `/` "
         "escaped about every 32 characters) in a request that names no action, so the "
         "program reads and parses it and answers 5302; beside `dd bs=16M` reading the same "
         "body from standard input. Pairs as above." % parse_bytes)
    emit("")
    emit("The other bodies' content has as many characters as that Base64, each of them "
         "escaped (`%41`, three bytes a character) or each a `+` (the escape-heaviest kinds), or "
         "each a plain letter (no escape at all).")
    emit("")
    emit("| body | bytes | pairs | program ms | dd ms | ratio | program peak KiB | dd peak KiB |")
    emit("|---|---:|---:|---:|---:|---:|---:|---:|")
    body_names = {"random": "Base64 of random bytes", "percent": "every byte `%41`",
                  "plus": "every byte `+`", "none": "no escape"}
    for body in parse_bodies:
        kind = body["body"]
        res = parse if kind == "random" else load_pairs(
            os.path.join(work, "pairs-parse-%s.json" % kind))
        emit("| %s | %s | %d | %s | %s | %s | %d | %d |" % (
            body_names.get(kind, kind), body["body_bytes"], res["pairs"],
            fmt_ms(res["program_ms"]), fmt_ms(res["floor_ms"]), fmt_ratio(res["ratio"]),
            res["program_peak_kib"], res["floor_peak_kib"]))
        targets.append(("the parse as a whole fresh process, %s" % body_names.get(kind, kind),
                        "%s × `dd bs=16M`" % fmt_ratio(res["ratio"]), "≤ 1.3 ×",
                        res["ratio"] <= 1.3))
    emit("")

    flood_path = os.path.join(work, "flood.tsv")
    if os.path.exists(flood_path):
        flood = read_tsv(flood_path)[0]
        body, kib = int(flood["body_bytes"]), int(flood["peak_kib"])
        ratio = kib * 1024 / body
        ok = ratio <= 2
        if not ok:
            missed.append("memory of the parameter flood")
        emit("### A flood of tiny parameters")
        emit("")
        emit("One request whose body is `a&a&...` (each pair a parameter; the parser keeps the "
             "first 64 of each source). Peak resident memory (`/usr/bin/time -v`, largest of "
             "three runs) and the time of one run. Target: ≤ 2 × the body.")
        emit("")
        emit("| body bytes | peak KiB | × body | ms | |")
        emit("|---:|---:|---:|---:|---|")
        emit("| %d | %d | %.2f | %s | %s |" % (body, kib, ratio, flood["ms"], verdict(ok)))
    details = read_tsv(os.path.join(work, "details.tsv"))
    if details:
        emit("## Open with details=1")
        emit("")
        emit("The same open (`encoding=auto`) with and without `details=1`, in one hyperfine run "
             "per file: the details are the file's version, the lossless check (the text "
             "converted back and compared with the bytes read) and the detector's other "
             "matches. Each reply was checked before timing. Peak resident memory "
             "(`/usr/bin/time -v`, largest of three runs of each). Targets for a 10 MiB file: "
             "with details ≤ 1.3 × the open's time and ≤ 1.5 × its peak memory.")
        emit("")
        emit("| file | runs | open ms | with details ms | extra ms | ratio | open peak KiB "
             "| with details peak KiB | ratio |")
        emit("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for case in details:
            res = load_hyperfine(os.path.join(work, "hyperfine-%s.json" % case["case"]))
            plain = res["open"]["median"] * 1e3
            full = res["open_details"]["median"] * 1e3
            open_kib = int(case["open_kib"])
            details_kib = int(case["details_kib"])
            label = "%s %s" % (size_name(case["bytes"]), case["charset"])
            emit("| %s | %d | %s | %s | %s | %s | %d | %d | %s |" % (
                label, len(res["open"]["times"]), fmt_ms(plain), fmt_ms(full),
                fmt_ms(full - plain), fmt_ratio(full / plain), open_kib, details_kib,
                fmt_ratio(details_kib / open_kib)))
            if int(case["bytes"]) >= 10485760:
                targets.append(("open with details=1 %s, time" % label,
                                fmt_ratio(full / plain), "≤ 1.3", full / plain <= 1.3))
                targets.append(("open with details=1 %s, peak memory" % label,
                                fmt_ratio(details_kib / open_kib), "≤ 1.5",
                                details_kib / open_kib <= 1.5))
        emit("")

    emit("## Targets")
    emit("")
    emit("| figure | this run | target | |")
    emit("|---|---:|---|---|")
    for row, figure, target, ok in targets:
        emit("| %s | %s | %s | %s |" % (row, figure, target, verdict(ok)))
        if not ok:
            missed.append(row)
    emit("")
    if missed:
        emit("Missed in this run: " + "; ".join(missed) + ".")
    else:
        emit("All targets met in this run.")
    emit("")

    profiles = sorted(p for p in os.listdir(work) if p.startswith("profile-"))
    if profiles:
        emit("## Profiles of the 10 MiB requests")
        emit("")
        emit("Taken in the same run, after the timing.")
        emit("")
        for name in profiles:
            with open(os.path.join(work, name), encoding="utf-8", errors="replace") as handle:
                text = handle.read().rstrip()
            emit("### " + name[len("profile-"):-len(".txt")])
            emit("")
            emit("```")
            emit(text)
            emit("```")
            emit("")

    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "NOTES.md")
    if os.path.exists(notes) and not args.smoke:
        with open(notes, encoding="utf-8") as handle:
            emit(handle.read().rstrip())
        emit("")

    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
