#!/usr/bin/env python3
"""Number work for bench/run: CPU of process trees, pgbench latency percentiles,
idle keep-alive connections, and the final report (table, targets, plot data).

    tools.py cpu PID [PID...]       CPU seconds of each process and its descendants,
                                    including children it has already reaped
    tools.py rss PID                VmRSS in kB
    tools.py pglat PREFIX           p50 and p99 latency (us) from pgbench -l logs
    tools.py hold N PORT COOKIE     open N keep-alive connections, one request each,
                                    print READY, hold them until stdin closes
    tools.py report RESULTS_DIR     summary.txt, summary.md and plot data
    tools.py cpugroups "srv=P,P lb=P"  CPU seconds of each named group of process trees
    tools.py record WRK_OUT CPU0 CPU1 KEY=VALUE...
                                    one runs.jsonl line from a wrk output (its WRK and
                                    DEVICE lines) and cpugroups before and after
    tools.py show                   one line of a run, from its JSON on stdin
    tools.py lbreport RESULTS_DIR   balanced.md: the balanced and pgbouncer runs
"""
import glob
import json
import os
import socket
import statistics
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def _stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    rest = text[text.rindex(")") + 2:].split()
    # fields after the name: state ppid ... utime(14) stime(15) cutime(16) cstime(17)
    return int(rest[1]), sum(int(x) for x in rest[11:15])


def tree_cpu(root):
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid, _ = _stat(d)
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(d))
    total, todo = 0, [int(root)]
    while todo:
        pid = todo.pop()
        try:
            total += _stat(pid)[1]
        except (OSError, ValueError, IndexError):
            continue
        todo.extend(children.get(pid, []))
    return total / TICK


def cmd_cpu(args):
    print(" ".join(f"{tree_cpu(p):.2f}" for p in args))


def cmd_rss(args):
    with open(f"/proc/{args[0]}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                print(line.split()[1])
                return
    print(0)


def percentile(sorted_values, p):
    if not sorted_values:
        return 0
    k = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values) + 0.5) - 1))
    return sorted_values[k]


def cmd_pglat(args):
    """p50, p99 (us), transactions and transactions per second of the steady part
    of a pgbench run: transactions completing in the first WARM seconds after the
    first completion (statement preparation, caches, stragglers of the logins)
    are left out, and so is the login time before them."""
    prefix, warm = args[0], float(args[1]) if len(args) > 1 else 1.0
    rows = []
    for path in glob.glob(prefix + "*"):
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 6 and parts[2].isdigit():
                    rows.append((int(parts[4]) + int(parts[5]) / 1e6, int(parts[2])))
    if not rows:
        print(0, 0, 0, 0)
        return
    start = min(t for t, _ in rows) + warm
    end = max(t for t, _ in rows)
    steady = sorted(lat for t, lat in rows if t >= start)
    span = end - start
    tps = len(steady) / span if span > 0 else 0
    print(percentile(steady, 50), percentile(steady, 99), len(steady), f"{tps:.1f}")


def cmd_hold(args):
    n, port, cookie = int(args[0]), int(args[1]), args[2]
    request = (f"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    socks, failed = [], 0
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            socks.append(s)
        except OSError:
            failed += 1
    ok = 0
    for s in socks:  # read each answer's head; the body is small and follows at once
        try:
            data = s.recv(65536)
            ok += data.startswith(b"HTTP/1.1 200")
        except OSError:
            failed += 1
    print(f"READY open={len(socks)} answered={ok} failed={failed}", flush=True)
    sys.stdin.read()
    for s in socks:
        s.close()


def parse_groups(text):
    groups = {}
    for part in text.split():
        name, _, pids = part.partition("=")
        if pids:
            groups[name] = [p for p in pids.split(",") if p]
    return groups


def cmd_cpugroups(args):
    groups = parse_groups(args[0])
    print(" ".join(f"{name}={sum(tree_cpu(p) for p in pids):.2f}" for name, pids in groups.items()))


def _numbers(text):
    out = {}
    for part in text.split():
        name, _, value = part.partition("=")
        out[name] = float(value)
    return out


def cmd_record(args):
    out_path, cpu0, cpu1 = args[0], _numbers(args[1]), _numbers(args[2])
    fields = {}
    wrk = device = None
    with open(out_path) as f:
        for line in f:
            if line.startswith("WRK "):
                wrk = dict(kv.split("=") for kv in line.split()[1:])
            elif line.startswith("DEVICE "):
                device = dict(kv.split("=") for kv in line.split()[1:])
    for kv in args[3:]:
        key, _, value = kv.partition("=")
        fields[key] = int(value) if value.lstrip("-").isdigit() else value
    if wrk is None:
        fields.update({"requests": 0, "rps": 0, "p50_ms": 0, "p99_ms": 0, "errors": 0, "ok": False,
                       "srv_cpu_per_1k": None, "db_cpu_per_1k": None, "note": "wrk gave no result"})
        print(json.dumps(fields))
        return
    req = int(wrk["requests"])
    dur = int(wrk["duration_us"]) / 1e6
    errors = sum(int(wrk[k]) for k in wrk if k.startswith("err_"))
    refused = int(device["refused"]) if device else 0
    fields.update({
        "requests": req, "rps": req / dur if dur else 0,
        "p50_ms": int(wrk["p50_us"]) / 1000, "p99_ms": int(wrk["p99_us"]) / 1000,
        "bytes_per_resp": int(wrk["bytes"]) / req if req else 0,
        "errors": errors, "err_status": int(wrk["err_status"]), "refused": refused,
        "basic_requests": int(device["logins"]) if device else None,
    })
    for name in cpu1:
        key = "db" if name == "pg" else name
        fields[f"{key}_cpu_per_1k"] = (cpu1[name] - cpu0.get(name, 0)) / req * 1000 if req else None
    fields.setdefault("srv_cpu_per_1k", None)
    fields.setdefault("db_cpu_per_1k", None)
    fields["ok"] = req > 0 and errors + refused <= req * 0.001
    print(json.dumps(fields))


def cmd_show(_args):
    r = json.loads(sys.stdin.readline())
    cpu = " ".join(f"{k[:-11]} {r[k]:.3f}" for k in r if k.endswith("_cpu_per_1k") and r[k] is not None)
    print("[bench]   %-11s %-11s c=%-3d r%d  %7.0f req/s  p50 %7.2f ms  p99 %7.2f ms  errors %d refused %d  "
          "CPU/1k: %s  conns: %s%s" % (
              r["scenario"], r["side"], r["conc"], r["rep"], r["rps"], r["p50_ms"], r["p99_ms"], r["errors"],
              r.get("refused", 0), cpu, r.get("store_conns", ""),
              ("  store: " + r["store_errors"]) if r.get("store_errors") else ""))


def cmd_lbreport(args):
    results = args[0]
    runs = []
    with open(os.path.join(results, "runs.jsonl")) as f:
        runs = [json.loads(line) for line in f if line.strip()]
    lines = []
    out = lines.append
    for scen, title, order in [
        ("balanced", "Device mix: one instance directly, and 1, 2, 3 instances behind HAProxy "
                     "(one device per connection, logged in once, cookies kept)",
         ["direct", "lb1", "lb2", "lb3"]),
        ("pgb-mix", "Device mix through PgBouncer (one instance)",
         ["direct", "direct-nocache", "session", "txn-cache", "txn-nocache", "txn-nocache-pool4"]),
        ("pgb-additem", "Add item through PgBouncer (one instance)",
         ["direct", "direct-nocache", "session", "txn-cache", "txn-nocache", "txn-nocache-pool4"]),
    ]:
        rs = [r for r in runs if r.get("scenario") == scen]
        if not rs:
            continue
        out(f"### {title}")
        out("")
        out("| conc | config | round | req/s | p50 ms | p99 ms | errors | refused | items written | "
            "server CPU/1k | HAProxy or PgBouncer CPU/1k | store CPU/1k | "
            "store connections (per instance; store total) | store errors |")
        out("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for conc in sorted({r["conc"] for r in rs}):
            for side in order:
                for r in sorted((r for r in rs if r["conc"] == conc and r["side"] == side),
                                key=lambda r: r["rep"]):
                    mid = r.get("lb_cpu_per_1k", r.get("pgb_cpu_per_1k"))
                    out(f"| {conc} | {side} | {r['rep']} | {r['rps']:,.0f} | {r['p50_ms']:.1f} | "
                        f"{r['p99_ms']:.1f} | {r['errors']} | {r.get('refused', 0)} | {r.get('items_written', '-')} | "
                        f"{fmt(r.get('srv_cpu_per_1k'), '.3f')} | {fmt(mid, '.3f')} | "
                        f"{fmt(r.get('db_cpu_per_1k'), '.3f')} | {r.get('store_conns', '')} | "
                        f"{r.get('store_errors', '') or '-'} |")
        out("")
    if any(r.get("scenario") in ("balanced", "pgb-mix", "pgb-additem") for r in runs):
        out("CPU columns: CPU seconds per 1,000 requests (server: all instances together). "
            "errors: wrk's (connection, timeout, status >= 400); refused: writes answered 200 without "
            "SUCESSO (device mix only); items written: rows the run added (device mix: a quarter of its "
            "requests are adds; add item: one per request). Store connections sampled half way.")
        out("")
    probes = os.path.join(results, "probes.jsonl")
    if os.path.exists(probes):
        out("### PgBouncer: what one instance answers before any load")
        out("")
        out("| config | /health/ready | item list | PgBouncer log | store log |")
        out("|---|---|---|---|---|")
        with open(probes) as f:
            for line in f:
                p = json.loads(line)
                body = p["list_body"].replace("\n", " ").replace("|", "/")[:120]
                out(f"| {p['side']} | {p['ready']} | {p['list_status']} {body} | "
                    f"{p['bouncer_log'].replace('|', '/') or '-'} | {p['store_errors'] or '-'} |")
        out("")
    role = os.path.join(results, "role-settings.txt")
    if os.path.exists(role):
        with open(role) as f:
            out(f.read().strip())
        out("")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(results, "balanced.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)


# ---------------------------------------------------------------- report

def median(values):
    return statistics.median(values) if values else None


def load(results):
    runs = []
    with open(os.path.join(results, "runs.jsonl")) as f:
        for line in f:
            if line.strip():
                runs.append(json.loads(line))
    groups = {}
    for r in runs:
        groups.setdefault((r["scenario"], r["side"], r["conc"]), []).append(r)
    agg = {}
    for key, rs in groups.items():
        good = [r for r in rs if r.get("ok", True)]
        use = good or rs
        agg[key] = {
            "rps": median([r["rps"] for r in use]),
            "p50_ms": median([r["p50_ms"] for r in use]),
            "p99_ms": median([r["p99_ms"] for r in use]),
            "srv_cpu_per_1k": median([r["srv_cpu_per_1k"] for r in use if r.get("srv_cpu_per_1k") is not None]),
            "db_cpu_per_1k": median([r["db_cpu_per_1k"] for r in use if r.get("db_cpu_per_1k") is not None]),
            "bytes": median([r["bytes_per_resp"] for r in use if r.get("bytes_per_resp")]),
            "rss_mb": max([r.get("rss_kb", 0) for r in use]) / 1024 if use else None,
            "runs": len(rs),
            "errors": sum(r.get("errors", 0) for r in rs),
            "ok": bool(good),
        }
    return runs, agg


def fmt(v, spec=".0f"):
    return "-" if v is None else format(v, spec)


def cmd_report(args):
    results = args[0]
    runs, agg = load(results)
    extra = {}
    extra_path = os.path.join(results, "extra.json")
    if os.path.exists(extra_path):
        with open(extra_path) as f:
            extra = json.load(f)
    concs = sorted({k[2] for k in agg})
    lines = []
    out = lines.append

    # The scenario table: ours, its yardstick, the ratio.
    rows = [
        ("index", "index page", "nginx", "index", "nginx same bytes"),
        ("itens", "table items", "pgbench", "itens", "pgbench same SQL"),
        ("itens_gzip", "items gzip", "pgbench", "itens", "pgbench same SQL"),
        ("search", "product search", "pgbench", "search", "pgbench same SQL"),
        ("additem", "add item", "pgbench", "additem", "pgbench same txn"),
        ("mix", "device mix", None, None, "(absolute)"),
        ("perop", "per-op conns", "ours", "itens", "pooled figure"),
    ]
    out(f"{'scenario':<15} {'conc':>4} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'srvCPU':>7} {'dbCPU':>7} "
        f"{'RSS MB':>7} | {'yardstick':<17} {'req/s':>9} {'p99 ms':>8} | {'ratio':>6} {'p99x':>6}")
    out("-" * 132)
    plot = {}
    for scen, label, yside, yscen, ylabel in rows:
        for c in concs:
            o = agg.get((scen, "ours", c))
            if o is None:
                continue
            y = agg.get((yscen, yside, c)) if yside else None
            ratio = p99x = None
            if y and y["rps"] and o["rps"] is not None:
                ratio = o["rps"] / y["rps"]
                if y["p99_ms"]:
                    p99x = o["p99_ms"] / y["p99_ms"]
            note = "" if o["ok"] else "  (errors: see raw/)"
            out(f"{label:<15} {c:>4} {fmt(o['rps']):>9} {fmt(o['p50_ms'], '.2f'):>8} {fmt(o['p99_ms'], '.2f'):>8} "
                f"{fmt(o['srv_cpu_per_1k'], '.3f'):>7} {fmt(o['db_cpu_per_1k'], '.3f'):>7} {fmt(o['rss_mb'], '.1f'):>7} | "
                f"{ylabel:<17} {fmt(y['rps'] if y else None):>9} {fmt(y['p99_ms'] if y else None, '.2f'):>8} | "
                f"{fmt(ratio, '.2f'):>6} {fmt(p99x, '.2f'):>6}{note}")
            plot.setdefault(label, []).append((c, o["rps"], o["p99_ms"]))
    out("CPU columns: CPU seconds per 1,000 requests (srv: dazavud or nginx; db: all PostgreSQL processes).")
    out("ratio: ours / yardstick req/s; p99x: ours p99 / yardstick p99.")
    out("")

    # Targets at 64 connections.
    def rps(s, side, c=64):
        a = agg.get((s, side, c))
        return a["rps"] if a and a["rps"] else None

    def combined(h, d):
        return 1 / (1 / h + 1 / d) if h and d else None

    targets = []

    def target(name, value, limit, ok, shown):
        targets.append((name, shown, limit, "n/a" if ok is None else ("HOLDS" if ok else "MISSES")))

    if 64 in concs:
        o, n = rps("index", "ours"), rps("index", "nginx")
        target("index page >= 0.8 nginx", None, ">= 0.80", None if not (o and n) else o / n >= 0.8,
               fmt(o / n if o and n else None, ".2f"))
        for scen, hfile, yscen, need, name in [
            ("itens", "itens", "itens", 0.8, "table items >= 0.8 combined"),
            ("itens_gzip", "itens_gzip", "itens", None, "items gzip vs combined (info)"),
            ("search", "search", "search", None, "product search vs combined (info)"),
            ("additem", "additem", "additem", 0.9, "add item >= 0.9 combined"),
        ]:
            o, h, d = rps(scen, "ours"), rps(hfile, "nginx"), rps(yscen, "pgbench")
            lim = combined(h, d)
            val = o / lim if o and lim else None
            target(f"{name} (H={fmt(h)}, D={fmt(d)}, limit={fmt(lim)})", None,
                   f">= {need:.2f}" if need else "-", None if (val is None or need is None) else val >= need,
                   fmt(val, ".2f"))
        o, p = rps("itens", "ours"), rps("perop", "ours")
        target("pooled >= 100x per-operation connections", None, ">= 100", None if not (o and p) else o / p >= 100,
               fmt(o / p if o and p else None, ".1f"))
        for scen, yside, yscen in [("index", "nginx", "index"), ("itens", "pgbench", "itens"),
                                   ("itens_gzip", "pgbench", "itens"), ("search", "pgbench", "search"),
                                   ("additem", "pgbench", "additem")]:
            a, b = agg.get((scen, "ours", 64)), agg.get((yscen, yside, 64))
            val = a["p99_ms"] / b["p99_ms"] if a and b and b["p99_ms"] else None
            target(f"p99 {scen} <= 2x yardstick", None, "<= 2.00", None if val is None else val <= 2, fmt(val, ".2f"))
    for key, limit_mb, name in [("rss_idle_kb", 50, "RSS idle < 50 MB"),
                                ("rss_1000_idle_kb", 150, "RSS with 1,000 idle keep-alive < 150 MB")]:
        v = extra.get(key)
        target(name, None, f"< {limit_mb}", None if v is None else v / 1024 < limit_mb,
               fmt(v / 1024 if v is not None else None, ".1f") + " MB")
    out("Targets (at 64 connections; H = nginx serving a file of the response's size, D = pgbench):")
    for name, shown, limit, verdict in targets:
        out(f"  {verdict:<6}  {name:<72} {shown:>10}  ({limit})")
    out("")

    growth = extra.get("growth", [])
    if growth:
        out("Growth with the work (64 connections unless noted):")
        out(f"  {'what':<40} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'srvCPU':>7} {'dbCPU':>7} {'bytes/resp':>10}")
        for g in growth:
            a = agg.get((g["scenario"], "ours", g["conc"]))
            if not a:
                continue
            out(f"  {g['label']:<40} {fmt(a['rps']):>9} {fmt(a['p50_ms'], '.2f'):>8} {fmt(a['p99_ms'], '.2f'):>8} "
                f"{fmt(a['srv_cpu_per_1k'], '.3f'):>7} {fmt(a['db_cpu_per_1k'], '.3f'):>7} {fmt(a['bytes']):>10}")
        out("")
    if "rss_idle_kb" in extra:
        out(f"Resident memory: idle {extra['rss_idle_kb'] / 1024:.1f} MB; with 1,000 idle keep-alive connections "
            f"{extra.get('rss_1000_idle_kb', 0) / 1024:.1f} MB ({extra.get('hold_note', '')}); "
            f"peak over the run {extra.get('rss_peak_kb', 0) / 1024:.1f} MB.")
    for note in extra.get("notes", []):
        out("Note: " + note)

    text = "\n".join(lines) + "\n"
    with open(os.path.join(results, "summary.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(results, "summary.md"), "w") as f:
        f.write("```\n" + text + "```\n")
    with open(os.path.join(results, "plot.dat"), "w") as f:
        for label, pts in plot.items():
            f.write(f'"{label}"\n')
            for c, r, p in sorted(pts):
                f.write(f"{c} {r if r is not None else 0} {p if p is not None else 0}\n")
            f.write("\n\n")
    with open(os.path.join(results, "plot.names"), "w") as f:
        f.write("\n".join(plot.keys()) + "\n")
    sys.stdout.write(text)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    {"cpu": cmd_cpu, "rss": cmd_rss, "pglat": cmd_pglat, "hold": cmd_hold,
     "report": cmd_report, "cpugroups": cmd_cpugroups, "record": cmd_record, "show": cmd_show,
     "lbreport": cmd_lbreport}[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    main()
