#!/usr/bin/env python3
"""Number work for bench/run: CPU of process trees and of the load generators,
pgbench latency percentiles, idle keep-alive connections, core sets and their
check, and the final report (table, target figures, targets, plot data).

    tools.py cpu PID [PID...]       CPU seconds of each process and its descendants,
                                    including children it has already reaped
    tools.py rss PID                VmRSS in kB
    tools.py pglat PREFIX           p50 and p99 latency (us) from pgbench -l logs
    tools.py hold N PORT COOKIE     open N keep-alive connections, one request each,
                                    print READY, hold them until stdin closes
    tools.py streams N PORT AUTH    open N event streams (GET /api/eventos with the
                                    Authorization value AUTH), print READY, read them all,
                                    answer each "count" line on stdin with a COUNT line
                                    (events, reloads, ended streams, monotonic time); ends
                                    when stdin closes
    tools.py streamdelta COUNT0 COUNT1  a run's stream fields from two COUNT lines
    tools.py report RESULTS_DIR     summary.txt, summary.md and plot data
    tools.py cpugroups "srv=P,P lb=P"  CPU seconds of each named group of process trees
    tools.py record WRK_OUT CPU0 CPU1 KEY=VALUE...
                                    one runs.jsonl line from a wrk output (its WRK and
                                    DEVICE lines) and cpugroups before and after
    tools.py show                   one line of a run, from its JSON on stdin
    tools.py lbreport RESULTS_DIR   balanced.md: the balanced and pgbouncer runs
    tools.py timed FILE CMD...      run CMD; write its CPU seconds (user + system, its
                                    waited-for children included) and wall seconds to FILE
    tools.py pgrecord KEY=VALUE...  one runs.jsonl line of a pgbench run
    tools.py affinity LIST PID      whether every thread of the tree may run on LIST only
    tools.py cpusets                the core sets of --pinned, as KEY=VALUE, SHARED and
                                    SMALLER lines

CPU per request goes to runs.jsonl both as NAME_cpu_per_1k (seconds per 1,000) and
NAME_cpu_us (µs per request), NAME = srv (dazavud or nginx), db (all PostgreSQL
processes), load (the load generator's own process: wrk or pgbench).
"""
import glob
import json
import os
import selectors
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


def _tree(root):
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                ppid, _ = _stat(d)
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(d))
    out, todo = [], [int(root)]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_cpu(root):
    total = 0
    for pid in _tree(root):
        try:
            total += _stat(pid)[1]
        except (OSError, ValueError, IndexError):
            continue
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


def open_sending(n, port, request):
    """n loopback connections to port, each sent the request: those open, and
    how many could not be opened."""
    socks, failed = [], 0
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(request)
            socks.append(s)
        except OSError:
            failed += 1
    return socks, failed


def cmd_hold(args):
    n, port, cookie = int(args[0]), int(args[1]), args[2]
    request = (f"GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {cookie}\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    socks, failed = open_sending(n, port, request)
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


def cmd_streams(args):
    """N real listeners: every event the server sends them is read and counted
    (the bytes of "event: " lines; an event block is never split across two
    of the server's chunks, only across reads, which the carried tail covers)."""
    n, port, auth = int(args[0]), int(args[1]), args[2]
    request = (f"GET /api/eventos HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
               f"Authorization: {auth}\r\n\r\n").encode()
    patterns = {"events": b"event: ", "opened": b"event: aberto", "reloads": b"event: recarregar"}
    carry = len(max(patterns.values(), key=len)) - 1
    counts = dict.fromkeys(patterns, 0)
    socks, failed = open_sending(n, port, request)
    ended = 0
    sel = selectors.DefaultSelector()
    ok = 0
    for s in socks:
        head = b""
        try:
            while b"\r\n\r\n" not in head:
                part = s.recv(4096)
                if not part:
                    break
                head += part
        except OSError:
            pass
        if not head.startswith(b"HTTP/1.1 200"):
            failed += 1
            s.close()
            continue
        ok += 1
        s.setblocking(False)
        body = head[head.index(b"\r\n\r\n") + 4:]
        for name, pat in patterns.items():
            counts[name] += body.count(pat)
        sel.register(s, selectors.EVENT_READ, body[-carry:])
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    print(f"READY open={ok} failed={failed}", flush=True)
    while True:
        for key, _ in sel.select():
            if key.fileobj is sys.stdin:
                line = sys.stdin.readline()
                if not line:
                    for k in list(sel.get_map().values()):
                        if k.fileobj is not sys.stdin:
                            k.fileobj.close()
                    return
                print(f"COUNT t={time.monotonic():.3f} events={counts['events'] - counts['opened']} "
                      f"opened={counts['opened']} reloads={counts['reloads']} ended={ended}", flush=True)
                continue
            try:
                data = key.fileobj.recv(262144)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                ended += 1
                sel.unregister(key.fileobj)
                key.fileobj.close()
                continue
            # Each pattern with the tail's last len - 1 bytes: an occurrence it
            # finds ends in the new bytes, so none is counted twice.
            for name, pat in patterns.items():
                counts[name] += (key.data[max(0, len(key.data) - len(pat) + 1):] + data).count(pat)
            sel.modify(key.fileobj, selectors.EVENT_READ, (key.data + data)[-carry:])


def cmd_streamdelta(args):
    """KEY=VALUE fields of a run from the streams helper's COUNT lines before and after it."""
    try:
        a, b = (dict(kv.split("=", 1) for kv in line.split()[1:]) for line in args[:2])
        n = int(b["events"]) - int(a["events"])
        dt = float(b["t"]) - float(a["t"])
        print(f"stream_events={n} stream_events_per_s={n / dt:.0f} "
              f"stream_reloads={int(b['reloads']) - int(a['reloads'])} streams_ended={b['ended']}")
    except (ValueError, KeyError, ZeroDivisionError):
        print("stream_events=")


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


def _value(text):
    if text in ("true", "false"):
        return text == "true"
    if text.lstrip("-").isdigit():
        return int(text)
    try:
        return float(text) if "." in text else text
    except ValueError:
        return text


def _fields(pairs):
    fields = {}
    for kv in pairs:
        key, _, value = kv.partition("=")
        fields[key] = _value(value)
    return fields


def _pinning(fields):
    """The core sets of a pinned run (BENCH_PINNING, JSON), or nothing."""
    text = os.environ.get("BENCH_PINNING")
    if text:
        fields["pinning"] = json.loads(text)


def _per_request(fields, name, seconds, count):
    """name_cpu_per_1k (CPU seconds per 1,000) and name_cpu_us (CPU µs per request)."""
    per_1k = seconds / count * 1000 if count and seconds is not None else None
    fields[f"{name}_cpu_per_1k"] = per_1k
    fields[f"{name}_cpu_us"] = per_1k * 1000 if per_1k is not None else None


def _load_fields(fields, count):
    """The load generator's own CPU (load_cpu_s over load_wall_s, from tools.py timed) per
    request, and how busy its threads were (1.0: every thread on a core all the time)."""
    cpu, wall, threads = fields.get("load_cpu_s"), fields.get("load_wall_s"), fields.get("load_threads")
    if cpu is None:
        return
    _per_request(fields, "load", float(cpu), count)
    fields["load_busy"] = float(cpu) / (float(wall) * int(threads)) if wall and threads else None


def read_timed(path):
    """CPU seconds and wall seconds written by tools.py timed."""
    try:
        with open(path) as f:
            cpu, wall = f.read().split()[:2]
        return float(cpu), float(wall)
    except (OSError, ValueError):
        return None, None


def cmd_timed(args):
    """Runs a command and writes the CPU seconds of it and every process it waited
    for (user + system, the counters /proc/PID/stat shows), then the wall seconds."""
    out, cmd = args[0], args[1:]
    t0 = time.monotonic()
    pid = os.spawnvp(os.P_NOWAIT, cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    with open(out, "w") as f:
        f.write(f"{usage.ru_utime + usage.ru_stime:.4f} {wall:.4f}\n")
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


def cmd_record(args):
    out_path, cpu0, cpu1 = args[0], _numbers(args[1]), _numbers(args[2])
    wrk = device = None
    with open(out_path) as f:
        for line in f:
            if line.startswith("WRK "):
                wrk = dict(kv.split("=") for kv in line.split()[1:])
            elif line.startswith("DEVICE "):
                device = dict(kv.split("=") for kv in line.split()[1:])
    fields = _fields(args[3:])
    _pinning(fields)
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
        _per_request(fields, "db" if name == "pg" else name, cpu1[name] - cpu0.get(name, 0), req)
    fields.setdefault("srv_cpu_per_1k", None)
    fields.setdefault("db_cpu_per_1k", None)
    _load_fields(fields, req)
    fields["ok"] = req > 0 and errors + refused <= req * 0.001
    print(json.dumps(fields))


def cmd_pgrecord(args):
    """One runs.jsonl line of a pgbench run: scenario conc rep tps n p50_us p99_us db0 db1
    n_all load_cpu_s load_wall_s load_threads [items_written] as KEY=VALUE. The store's
    and the client's CPU over the whole run (logins included) count per transaction of the
    whole run (n_all); rate and latency come from the steady stretch (n)."""
    f = _fields(args)
    _pinning(f)
    n, n_all = int(f.pop("n")), int(f.pop("n_all"))
    d0, d1 = float(f.pop("db0")), float(f.pop("db1"))
    f.update({"side": "pgbench", "requests": n, "rps": float(f.pop("tps")),
              "p50_ms": int(f.pop("p50_us")) / 1000, "p99_ms": int(f.pop("p99_us")) / 1000,
              "srv_cpu_per_1k": None, "errors": 0, "ok": n > 0})
    _per_request(f, "db", d1 - d0, n_all)
    _load_fields(f, n_all)
    print(json.dumps(f))


def cmd_show(_args):
    r = json.loads(sys.stdin.readline())
    cpu = " ".join(f"{k[:-7]} {r[k]:.1f}" for k in r if k.endswith("_cpu_us") and r[k] is not None)
    who = r["side"] if r["side"] != "ours" else f"{r.get('build', 'new')}/{r.get('auth', 'cookie')}"
    extra = ""
    if r.get("load_busy") is not None:
        extra += f"  load busy {r['load_busy'] * 100:.0f}%"
    if r.get("items_written") not in (None, ""):
        extra += f"  written {r['items_written']}"
    if r.get("store_conns"):
        extra += f"  conns: {r['store_conns']}"
    if r.get("store_errors"):
        extra += "  store: " + r["store_errors"]
    print("[bench]   %-11s %-11s c=%-3d r%d  %7.0f req/s  p50 %7.2f ms  p99 %7.2f ms  errors %d refused %d  "
          "CPU us/req: %s%s" % (
              r["scenario"], who, r["conc"], r["rep"], r["rps"], r["p50_ms"], r["p99_ms"], r["errors"],
              r.get("refused", 0), cpu, extra))


def cmd_affinity(args):
    """EXPECTED PID: 'LIST as set (T threads in P processes)' when every thread of the
    process tree may run on exactly the CPU list EXPECTED, else 'MISMATCH: ' and what
    they may run on."""
    expected, root = args[0], args[1]
    seen, procs = {}, 0
    for pid in _tree(root):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        procs += 1
        for t in tasks:
            try:
                with open(f"/proc/{pid}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("Cpus_allowed_list:"):
                            v = line.split()[1]
                            seen[v] = seen.get(v, 0) + 1
            except OSError:
                continue
    threads = sum(seen.values())
    if list(seen) == [expected]:
        print(f"{expected} as set ({threads} threads in {procs} processes)")
    else:
        print("MISMATCH: " + ", ".join(f"{v} ({n} threads)" for v, n in seen.items()) + f", not {expected} only")


def _ranges(cpus):
    out, start, prev = [], None, None
    for c in cpus:
        if start is None:
            start = prev = c
        elif c == prev + 1:
            prev = c
        else:
            out.append(f"{start}-{prev}" if prev > start else f"{start}")
            start = prev = c
    if start is not None:
        out.append(f"{start}-{prev}" if prev > start else f"{start}")
    return ",".join(out)


def cmd_cpusets(_args):
    """The core sets of --pinned, from the CPUs this process may use: the server and
    nginx on two, PostgreSQL on six, the load generators on six with four threads
    (from 14 cores on); fewer cores shrink the store's and the load's sets first.
    Prints KEY=VALUE lines, SHARED lines for what could not be separated and
    SMALLER lines for sets smaller than those."""
    cpus = sorted(os.sched_getaffinity(0))
    n = len(cpus)
    shared, smaller = [], []
    if n >= 14:
        srv, pg, load = cpus[:2], cpus[2:8], cpus[8:14]
    elif n >= 4:
        srv, rest = cpus[:2], cpus[2:]
        k = (len(rest) + 1) // 2
        pg, load = rest[:k], rest[k:]
        smaller.append(f"only {n} cores: PostgreSQL gets {len(pg)} and the load generators {len(load)} "
                       "(six each from 14 cores on)")
    elif n == 3:
        srv, pg, load = cpus[:1], cpus[1:2], cpus[2:3]
        smaller.append(f"only 3 cores: the server and nginx get one core ({cpus[0]}) instead of two, "
                       "PostgreSQL and the load generators one each")
    elif n == 2:
        srv, pg, load = cpus[:1], cpus[1:2], cpus[1:2]
        shared.append(f"PostgreSQL and the load generators (wrk, pgbench) share core {cpus[1]} "
                      f"(only 2 cores; the server and nginx get core {cpus[0]})")
    else:
        srv = pg = load = cpus
        shared.append(f"the server, nginx, PostgreSQL and the load generators all share core {cpus[0]} "
                      "(only one core)")
    threads = max(1, min(4, len(load)))
    if threads < 4:
        smaller.append(f"the load generators run {threads} thread(s) instead of 4 (one per core of theirs)")
    print(f"cpus_srv={_ranges(srv)}")
    print(f"cpus_pg={_ranges(pg)}")
    print(f"cpus_load={_ranges(load)}")
    print(f"load_threads={threads}")
    print(f"cpus_srv_count={len(srv)}")
    print(f"cpus_all={_ranges(cpus)}")
    for note in shared:
        print("SHARED " + note)
    for note in smaller:
        print("SMALLER " + note)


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
            "server CPU µs/req | HAProxy or PgBouncer CPU µs/req | store CPU µs/req | "
            "store connections (per instance; store total) | store errors |")
        out("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for conc in sorted({r["conc"] for r in rs}):
            for side in order:
                for r in sorted((r for r in rs if r["conc"] == conc and r["side"] == side),
                                key=lambda r: r["rep"]):
                    mid = us(r, 'lb') if us(r, 'lb') is not None else us(r, 'pgb')
                    out(f"| {conc} | {side} | {r['rep']} | {r['rps']:,.0f} | {r['p50_ms']:.1f} | "
                        f"{r['p99_ms']:.1f} | {r['errors']} | {r.get('refused', 0)} | {r.get('items_written', '-')} | "
                        f"{fmt(us(r, 'srv'), '.1f')} | {fmt(mid, '.1f')} | "
                        f"{fmt(us(r, 'db'), '.1f')} | {r.get('store_conns', '')} | "
                        f"{r.get('store_errors', '') or '-'} |")
        out("")
    if any(r.get("scenario") in ("balanced", "pgb-mix", "pgb-additem") for r in runs):
        out("CPU columns: CPU µs per request (server: all instances together). "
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


def us(r, name):
    """CPU µs per request of one run: name is srv, db, load, lb or pgb."""
    v = r.get(f"{name}_cpu_us")
    if v is None and r.get(f"{name}_cpu_per_1k") is not None:
        v = r[f"{name}_cpu_per_1k"] * 1000
    return v


BUILD_ORDER = ["old", "new"]
AUTH_ORDER = ["cookie", "basic"]


def load(results):
    runs = []
    with open(os.path.join(results, "runs.jsonl")) as f:
        for line in f:
            if line.strip():
                runs.append(json.loads(line))
    groups = {}
    for r in runs:
        if r.get("side") == "ours":
            r.setdefault("build", "new")
            r.setdefault("auth", "cookie")
        else:
            r["build"] = r["auth"] = "-"
        groups.setdefault((r["scenario"], r["side"], r["conc"], r["build"], r["auth"]), []).append(r)
    agg = {}
    for key, rs in groups.items():
        good = [r for r in rs if r.get("ok", True)]
        use = good or rs

        def med(name):
            return median([us(r, name) for r in use if us(r, name) is not None])

        agg[key] = {
            "rps": median([r["rps"] for r in use]),
            "p50_ms": median([r["p50_ms"] for r in use]),
            "p99_ms": median([r["p99_ms"] for r in use]),
            "srv_us": med("srv"), "db_us": med("db"), "load_us": med("load"),
            "load_busy": max([r["load_busy"] for r in use if r.get("load_busy") is not None], default=None),
            "bytes": median([r["bytes_per_resp"] for r in use if r.get("bytes_per_resp")]),
            "rss_mb": max([r.get("rss_kb", 0) for r in use]) / 1024 if use else None,
            "written": median([r["items_written"] for r in use if isinstance(r.get("items_written"), int)]),
            "runs": len(rs),
            "errors": sum(r.get("errors", 0) for r in rs),
            "ok": bool(good),
            "by_rep": {r["rep"]: r for r in use},
        }
    return runs, agg


def fmt(v, spec=".0f"):
    return "-" if v is None else format(v, spec)


def ratio(a, b):
    return a / b if a is not None and b else None


def combined(h, d):
    return 1 / (1 / h + 1 / d) if h and d else None


# scenario, label, yardstick side, yardstick scenario, yardstick label
ROWS = [
    ("index", "index page", "nginx", "index", "nginx same bytes"),
    ("itens", "table items", "pgbench", "itens", "pgbench same SQL"),
    ("itens_gzip", "items gzip", "pgbench", "itens", "pgbench same SQL"),
    ("search", "product search", "pgbench", "search", "pgbench same SQL"),
    ("additem", "add item", "pgbench", "additem", "pgbench same txn"),
    ("mix", "device mix", None, None, "(absolute)"),
    ("perop", "per-op conns", "ours", "itens", "pooled figure"),
]
LABEL = {s: label for s, label, *_ in ROWS}

# The figures the targets are stated in: scenario, nginx file (H), pgbench scenario (D;
# None: nginx alone is the limit), CPU ratio target (<=), throughput target (>=),
# whether the CPU target holds only pinned.
FIGURES = [
    ("index", "index", None, 1.15, 0.85, True),
    ("itens", "itens", "itens", 1.4, 0.7, False),
    ("itens_gzip", "itens_gzip", "itens", None, None, False),
    ("search", "search", "search", None, None, False),
    ("additem", "additem", "additem", None, 1.0, False),
]


def figure(agg, scen, hfile, dscen, c, b, a):
    """Our CPU per request against the yardsticks' (nginx on the same bytes, plus
    pgbench's own client CPU per transaction), and our rate against the limit the
    yardsticks set on the same cores (nginx alone, or 1/(1/H + 1/D))."""
    o = agg.get((scen, "ours", c, b, a))
    if o is None:
        return None
    h = agg.get((hfile, "nginx", c, "-", "-"))
    d = agg.get((dscen, "pgbench", c, "-", "-")) if dscen else None
    h_us = h["srv_us"] if h else None
    d_us = d["load_us"] if d else None
    if dscen:
        yard_us = h_us + d_us if h_us is not None and d_us is not None else None
        limit = combined(h["rps"] if h else None, d["rps"] if d else None)
    else:
        yard_us, limit = h_us, (h["rps"] if h else None)
    return {"o": o, "h": h, "d": d, "h_us": h_us, "d_us": d_us, "yard_us": yard_us, "limit": limit,
            "cpu_ratio": ratio(o["srv_us"], yard_us), "rate_ratio": ratio(o["rps"], limit)}


def rounds(agg, key_old, key_new, field):
    """The new / old ratio of each round both builds ran, as 'min-max' (or one figure)."""
    o, n = agg.get(key_old), agg.get(key_new)
    if not o or not n:
        return "-"
    vals = []
    for rep, rn in n["by_rep"].items():
        ro = o["by_rep"].get(rep)
        if ro is None:
            continue
        a = us(rn, "srv") if field == "srv" else rn.get(field)
        b = us(ro, "srv") if field == "srv" else ro.get(field)
        if a is not None and b:
            vals.append(a / b)
    if not vals:
        return "-"
    return f"{min(vals):.2f}" if len(vals) == 1 else f"{min(vals):.2f}-{max(vals):.2f}"


def cmd_report(args):
    results = args[0]
    runs, agg = load(results)
    extra = {}
    extra_path = os.path.join(results, "extra.json")
    if os.path.exists(extra_path):
        with open(extra_path) as f:
            extra = json.load(f)
    concs = sorted({k[2] for k in agg})
    builds = [b for b in BUILD_ORDER if any(k[3] == b for k in agg)]
    auths = [a for a in AUTH_ORDER if any(k[4] == a for k in agg)]
    pin = extra.get("pinning")
    lines = []
    out = lines.append

    # Where everything ran, and what was measured against what.
    if pin:
        def cores(text):
            return ("cores " if "-" in text or "," in text else "core ") + text

        out(f"Pinned: dazavud and nginx on {cores(pin['server'])} (measured one after the other), "
            f"PostgreSQL on {cores(pin['store'])}, wrk and pgbench on {cores(pin['load'])} with "
            f"{pin['load_threads']} thread(s) (usable: {cores(pin.get('machine') or '?')}).")
        for what in pin.get("unseparated", []):
            out(f"  Not separated: {what}")
        for what in pin.get("smaller", []):
            out(f"  Smaller sets: {what}")
        for name, seen in pin.get("checked", {}).items():
            out(f"  Checked at the end: {name} runs on {seen}")
    else:
        out(f"Not pinned: dazavud, nginx, PostgreSQL and the load generators share the machine's "
            f"{extra.get('machine', '')}.")
    if extra.get("server_threads"):
        out("Server threads: " + ", ".join(f"{b} {n}" for b, n in extra["server_threads"].items()))
    for b, info in extra.get("builds", {}).items():
        out(f"Build {b}: {info}")
    if len(auths) > 1 or auths == ["basic"]:
        out("Auth: " + " and ".join({"cookie": "the session cookie", "basic": "Basic credentials"}[a] +
                                    f" ({a})" for a in auths) + " on every request"
            + (", in separate runs." if len(auths) > 1 else "."))
    out("")

    # The scenario table: ours, its yardstick, the ratio.
    out(f"{'scenario':<15} {'conc':>4} {'build':<5} {'auth':<6} {'req/s':>9} {'p50 ms':>7} {'p99 ms':>8} "
        f"{'CPU us':>7} {'db us':>7} {'RSS MB':>6} | {'yardstick':<17} {'req/s':>9} {'p99 ms':>8} | "
        f"{'ratio':>6} {'p99x':>6}")
    out("-" * 139)
    plot = {}
    multi = len(builds) > 1 or len(auths) > 1
    for scen, label, yside, yscen, ylabel in ROWS:
        for c in concs:
            for b in builds:
                for a in auths:
                    o = agg.get((scen, "ours", c, b, a))
                    if o is None:
                        continue
                    if yside == "ours":
                        y = agg.get((yscen, "ours", c, b, a))
                    else:
                        y = agg.get((yscen, yside, c, "-", "-")) if yside else None
                    r = p99x = None
                    if y and y["rps"] and o["rps"] is not None:
                        r = o["rps"] / y["rps"]
                        p99x = ratio(o["p99_ms"], y["p99_ms"])
                    note = "" if o["ok"] else "  (errors: see raw/)"
                    out(f"{label:<15} {c:>4} {b:<5} {a:<6} {fmt(o['rps']):>9} {fmt(o['p50_ms'], '.2f'):>7} "
                        f"{fmt(o['p99_ms'], '.2f'):>8} {fmt(o['srv_us'], '.1f'):>7} {fmt(o['db_us'], '.1f'):>7} "
                        f"{fmt(o['rss_mb'], '.1f'):>6} | {ylabel:<17} {fmt(y['rps'] if y else None):>9} "
                        f"{fmt(y['p99_ms'] if y else None, '.2f'):>8} | {fmt(r, '.2f'):>6} {fmt(p99x, '.2f'):>6}{note}")
                    name = label + (f" {b}/{a}" if multi else "")
                    plot.setdefault(name, []).append((c, o["rps"], o["p99_ms"]))
    out("CPU us: the server's CPU µs per request; db us: all PostgreSQL processes' per request.")
    out("ratio: ours / yardstick req/s; p99x: ours p99 / yardstick p99.")
    out("")

    # The yardsticks themselves, with their own CPU.
    ys = sorted({(k[0], k[1], k[2]) for k in agg if k[1] in ("nginx", "pgbench")},
                key=lambda k: (k[1], [s for s, *_ in ROWS].index(k[0]) if k[0] in LABEL else 99, k[2]))
    if ys:
        out("Yardsticks (CPU µs per request: nginx's own processes; pgbench's client process; all PostgreSQL "
            "processes; load busy: the busiest run's generator CPU / (threads x wall time)):")
        out(f"  {'what':<36} {'conc':>4} {'req/s':>9} {'p50 ms':>7} {'p99 ms':>8} {'nginx us':>9} "
            f"{'client us':>9} {'db us':>7} {'bytes':>7} {'load busy':>9}")
        for scen, side, c in ys:
            y = agg[(scen, side, c, "-", "-")]
            what = (f"nginx, {'the index page' if scen == 'index' else 'a file of the ' + LABEL.get(scen, scen)}"
                    if side == "nginx" else f"pgbench, {LABEL.get(scen, scen)}")
            out(f"  {what:<36} {c:>4} {fmt(y['rps']):>9} {fmt(y['p50_ms'], '.2f'):>7} {fmt(y['p99_ms'], '.2f'):>8} "
                f"{fmt(y['srv_us'], '.1f'):>9} {fmt(y['load_us'] if side == 'pgbench' else None, '.1f'):>9} "
                f"{fmt(y['db_us'] if side == 'pgbench' else None, '.1f'):>7} "
                f"{fmt(y['bytes'] if side == 'nginx' else None):>7} "
                f"{'-' if y['load_busy'] is None else format(y['load_busy'] * 100, '.0f') + '%':>9}")
        out("")

    # The figures the targets are stated in, at every concurrency.
    out("Target figures (CPU µs per request; yardstick CPU = nginx's for the same bytes + pgbench's client "
        "per transaction,")
    out("nginx's alone for the index page; limit = nginx's req/s for the index page, else 1/(1/H + 1/D) with "
        "H = nginx on the same bytes, D = pgbench):")
    out(f"  {'scenario':<15} {'conc':>4} {'build':<5} {'auth':<6} | {'CPU us':>7} {'nginx us':>8} {'pgb us':>7} "
        f"{'yard us':>7} {'CPU ratio':>9} {'target':>7} | {'req/s':>9} {'H req/s':>9} {'D tps':>8} "
        f"{'limit':>9} {'ratio':>6} {'target':>7}")
    figs = {}
    for scen, hfile, dscen, cpu_t, rate_t, pinned_only in FIGURES:
        for c in concs:
            for b in builds:
                for a in auths:
                    fg = figure(agg, scen, hfile, dscen, c, b, a)
                    if fg is None:
                        continue
                    figs[(scen, c, b, a)] = fg
                    ct = "-" if cpu_t is None else (f"<={cpu_t:.2f}" + ("p" if pinned_only else ""))
                    rt = "-" if rate_t is None else f">={rate_t:.2f}"
                    out(f"  {LABEL[scen]:<15} {c:>4} {b:<5} {a:<6} | {fmt(fg['o']['srv_us'], '.1f'):>7} "
                        f"{fmt(fg['h_us'], '.1f'):>8} {fmt(fg['d_us'], '.1f'):>7} {fmt(fg['yard_us'], '.1f'):>7} "
                        f"{fmt(fg['cpu_ratio'], '.2f'):>9} {ct:>7} | {fmt(fg['o']['rps']):>9} "
                        f"{fmt(fg['h']['rps'] if fg['h'] else None):>9} {fmt(fg['d']['rps'] if fg['d'] else None):>8} "
                        f"{fmt(fg['limit']):>9} {fmt(fg['rate_ratio'], '.2f'):>6} {rt:>7}")
    out("  (a target marked p holds only pinned; the targets are checked at 64 connections below)")
    out("")

    # Basic on every request against the session cookie.
    if "cookie" in auths and "basic" in auths:
        out("Basic / cookie (server CPU µs per request, same build, same concurrency):")
        out(f"  {'scenario':<15} {'conc':>4} {'build':<5} {'cookie us':>9} {'basic us':>9} {'ratio':>6}  "
            f"{'cookie req/s':>12} {'basic req/s':>12} {'ratio':>6}")
        for scen, label, *_ in ROWS:
            for c in concs:
                for b in builds:
                    k, bb = agg.get((scen, "ours", c, b, "cookie")), agg.get((scen, "ours", c, b, "basic"))
                    if not k or not bb:
                        continue
                    out(f"  {label:<15} {c:>4} {b:<5} {fmt(k['srv_us'], '.1f'):>9} {fmt(bb['srv_us'], '.1f'):>9} "
                        f"{fmt(ratio(bb['srv_us'], k['srv_us']), '.2f'):>6}  {fmt(k['rps']):>12} "
                        f"{fmt(bb['rps']):>12} {fmt(ratio(bb['rps'], k['rps']), '.2f'):>6}")
        out("")

    # The old build against the new, alternated in every round.
    if "old" in builds and "new" in builds:
        out("New build / old build (each round ran both, the order alternating, against the same store; "
            "rounds: the range of the per-round new / old ratios):")
        out(f"  {'scenario':<15} {'conc':>4} {'auth':<6} | {'CPU us old':>10} {'new':>7} {'new/old':>7} "
            f"{'rounds':>9} | {'req/s old':>9} {'new':>9} {'new/old':>7} {'rounds':>9} | {'p99 old':>8} "
            f"{'new':>8} {'new/old':>7} {'rounds':>9}")
        scens = [s for s, *_ in ROWS] + sorted({k[0] for k in agg if k[1] == "ours" and k[0] not in LABEL})
        for scen in scens:
            for c in concs:
                for a in auths:
                    ko, kn = (scen, "ours", c, "old", a), (scen, "ours", c, "new", a)
                    o, n = agg.get(ko), agg.get(kn)
                    if not o or not n:
                        continue
                    out(f"  {LABEL.get(scen, scen):<15} {c:>4} {a:<6} | {fmt(o['srv_us'], '.1f'):>10} "
                        f"{fmt(n['srv_us'], '.1f'):>7} {fmt(ratio(n['srv_us'], o['srv_us']), '.2f'):>7} "
                        f"{rounds(agg, ko, kn, 'srv'):>9} | {fmt(o['rps']):>9} {fmt(n['rps']):>9} "
                        f"{fmt(ratio(n['rps'], o['rps']), '.2f'):>7} {rounds(agg, ko, kn, 'rps'):>9} | "
                        f"{fmt(o['p99_ms'], '.2f'):>8} {fmt(n['p99_ms'], '.2f'):>8} "
                        f"{fmt(ratio(n['p99_ms'], o['p99_ms']), '.2f'):>7} {rounds(agg, ko, kn, 'p99_ms'):>9}")
        if any(f"{b}" in extra.get("builds", {}) for b in ("old", "new")):
            bo, bn = extra["builds"].get("old", ""), extra["builds"].get("new", "")
            if bo.split()[-1:] == bn.split()[-1:] and bo:
                out("  (old and new are the same executable: the ratios show the session's noise)")
        out("")

    # --streams: each run again with event streams open, alternated in every round.
    with_streams = sorted({k[0] for k in agg if k[1] == "ours" and k[0].endswith("_streams")})
    if with_streams:
        n_streams = max((r.get("streams") or 0 for r in runs if r.get("streams")), default=0)
        out(f"With {n_streams} open event streams / without (each round ran both, the order alternating; "
            "rounds: the range of the per-round with / without ratios; events/s: delivered to all the "
            "streams together, median):")
        out(f"  {'scenario':<15} {'conc':>4} {'build':<5} {'auth':<6} | {'CPU us':>7} {'streams':>7} {'ratio':>6} "
            f"{'rounds':>9} | {'req/s':>9} {'streams':>9} {'ratio':>6} {'rounds':>9} | {'events/s':>9} "
            f"{'per req':>7} {'reloads':>7}")
        for scen_s in with_streams:
            scen = scen_s[: -len("_streams")]
            for c in concs:
                for b in builds:
                    for a in auths:
                        k0, k1 = (scen, "ours", c, b, a), (scen_s, "ours", c, b, a)
                        o, w = agg.get(k0), agg.get(k1)
                        if not o or not w:
                            continue
                        reps = w["by_rep"].values()
                        eps = median([r["stream_events_per_s"] for r in reps
                                      if isinstance(r.get("stream_events_per_s"), (int, float))])
                        reloads = sum(r.get("stream_reloads") or 0 for r in reps
                                      if isinstance(r.get("stream_reloads"), int))
                        out(f"  {LABEL.get(scen, scen):<15} {c:>4} {b:<5} {a:<6} | {fmt(o['srv_us'], '.1f'):>7} "
                            f"{fmt(w['srv_us'], '.1f'):>7} {fmt(ratio(w['srv_us'], o['srv_us']), '.2f'):>6} "
                            f"{rounds(agg, k0, k1, 'srv'):>9} | {fmt(o['rps']):>9} {fmt(w['rps']):>9} "
                            f"{fmt(ratio(w['rps'], o['rps']), '.2f'):>6} {rounds(agg, k0, k1, 'rps'):>9} | "
                            f"{fmt(eps):>9} {fmt(ratio(eps, w['rps'] * n_streams if w['rps'] else None), '.2f'):>7} "
                            f"{reloads:>7}")
        out("  per req: events/s / (req/s x streams), the events each stream got per request served.")
        for b, text in extra.get("streams_memory", {}).items():
            out(f"  Memory ({b}): {text}")
        out("")

    # Targets at 64 connections, for the new build.
    def a64(s, side, b="-", a="-"):
        return agg.get((s, side, 64, b, a))

    targets = []

    def target(name, limit, ok, shown):
        targets.append((name, shown, limit, "n/a" if ok is None else ("HOLDS" if ok else "MISSES")))

    if 64 in concs:
        for a in auths:
            tag = f" [{a}]" if len(auths) > 1 or a != "cookie" else ""
            for scen, hfile, dscen, cpu_t, rate_t, pinned_only in FIGURES:
                fg = figs.get((scen, 64, "new", a))
                if fg is None:
                    continue
                what = "nginx's" if not dscen else "(nginx same bytes + pgbench client)"
                if cpu_t is not None:
                    v = fg["cpu_ratio"]
                    checked = v is not None and (pin or not pinned_only)
                    cond = f"<= {cpu_t:.2f}" + (" pinned" if pinned_only else "")
                    if pinned_only and not pin:
                        cond += "; not pinned: shown only"
                    target(f"{LABEL[scen]} CPU/req / {what} "
                           f"({fmt(fg['o']['srv_us'], '.1f')} / {fmt(fg['yard_us'], '.1f')} us){tag}",
                           cond, (v <= cpu_t) if checked else None, fmt(v, ".2f"))
                lim_name = "nginx" if not dscen else "combined"
                hd = (f"limit={fmt(fg['limit'])}" if not dscen else
                      f"H={fmt(fg['h']['rps'] if fg['h'] else None)}, D={fmt(fg['d']['rps'] if fg['d'] else None)}, "
                      f"limit={fmt(fg['limit'])}")
                v = fg["rate_ratio"]
                target(f"{LABEL[scen]} req/s / {lim_name} ({fmt(fg['o']['rps'])}; {hd}){tag}",
                       f">= {rate_t:.2f}" if rate_t is not None else "- (info)",
                       None if (v is None or rate_t is None) else v >= rate_t, fmt(v, ".2f"))
        if "cookie" in auths and "basic" in auths:
            for scen, label, *_ in ROWS:
                k, bb = a64(scen, "ours", "new", "cookie"), a64(scen, "ours", "new", "basic")
                if not k or not bb:
                    continue
                v = ratio(bb["srv_us"], k["srv_us"])
                target(f"{label}: Basic CPU/req within 10% of cookie ({fmt(bb['srv_us'], '.1f')} / "
                       f"{fmt(k['srv_us'], '.1f')} us)", "<= 1.10", None if v is None else v <= 1.10, fmt(v, ".2f"))
        a0 = auths[0] if auths else "cookie"
        o, p = a64("itens", "ours", "new", a0), a64("perop", "ours", "new", a0)
        v = ratio(o["rps"] if o else None, p["rps"] if p else None)
        target("pooled >= 100x per-operation connections", ">= 100", None if v is None else v >= 100,
               fmt(v, ".1f"))
        for a in auths:
            tag = f" [{a}]" if len(auths) > 1 or a != "cookie" else ""
            for scen, yside, yscen in [("index", "nginx", "index"), ("itens", "pgbench", "itens"),
                                       ("itens_gzip", "pgbench", "itens"), ("search", "pgbench", "search"),
                                       ("additem", "pgbench", "additem")]:
                x, y = a64(scen, "ours", "new", a), a64(yscen, yside)
                v = ratio(x["p99_ms"] if x else None, y["p99_ms"] if y else None)
                target(f"p99 {scen} <= 2x yardstick{tag}", "<= 2.00", None if v is None else v <= 2,
                       fmt(v, ".2f"))
    for key, limit_mb, name in [("rss_idle_kb", 50, "RSS idle < 50 MB"),
                                ("rss_1000_idle_kb", 150, "RSS with 1,000 idle keep-alive < 150 MB")]:
        v = extra.get(key)
        target(name, f"< {limit_mb}", None if v is None else v / 1024 < limit_mb,
               fmt(v / 1024 if v is not None else None, ".1f") + " MB")
    out("Targets (at 64 connections, the new build; H = nginx serving a file of the response's size, "
        "D = pgbench):")
    for name, shown, limit, verdict in targets:
        out(f"  {verdict:<6}  {name:<98} {shown:>9}  ({limit})")
    out("")

    # Whether the load generators kept up.
    busy = [r for r in runs if r.get("load_busy") is not None]
    if busy:
        top = max(busy, key=lambda r: r["load_busy"])
        over = [r for r in busy if r["load_busy"] > 0.9]
        who = f"{top['scenario']}/{top['side']}" + (f"/{top['build']}/{top['auth']}" if top["side"] == "ours" else "")
        out(f"Load generators: the busiest run used {top['load_busy'] * 100:.0f}% of its {top.get('load_threads')} "
            f"threads' time ({who}, c={top['conc']}, r{top['rep']}); "
            + ("none above 90%." if not over else
               f"{len(over)} run(s) above 90% (the generator may have been the limit there): " +
               ", ".join(sorted({f"{r['scenario']}/{r['side']} c={r['conc']}" for r in over}))))
        out("")

    growth = extra.get("growth", [])
    if growth:
        out("Growth with the work (64 connections unless noted; x first: req/s / the first row's of its kind):")
        out(f"  {'what':<40} {'build':<5} {'auth':<6} {'req/s':>9} {'x first':>7} {'p50 ms':>7} {'p99 ms':>8} "
            f"{'CPU us':>7} {'db us':>7} {'bytes/resp':>10}")
        first = {}
        for g in growth:
            for b in builds:
                for a in auths:
                    x = agg.get((g["scenario"], "ours", g["conc"], b, a))
                    if not x:
                        continue
                    kind = (g["scenario"].split("_")[0], b, a)
                    first.setdefault(kind, x["rps"])
                    out(f"  {g['label']:<40} {b:<5} {a:<6} {fmt(x['rps']):>9} {fmt(ratio(x['rps'], first[kind]), '.2f'):>7} "
                        f"{fmt(x['p50_ms'], '.2f'):>7} {fmt(x['p99_ms'], '.2f'):>8} {fmt(x['srv_us'], '.1f'):>7} "
                        f"{fmt(x['db_us'], '.1f'):>7} {fmt(x['bytes']):>10}")
        out("")
    def held(e):
        if "rss_1000_idle_kb" not in e:
            return "1,000 idle keep-alive connections not measured"
        return (f"with 1,000 idle keep-alive connections {e['rss_1000_idle_kb'] / 1024:.1f} MB "
                f"({e.get('hold_note', '')})")

    if "rss_idle_kb" in extra:
        out(f"Resident memory: idle {extra['rss_idle_kb'] / 1024:.1f} MB; {held(extra)}; "
            f"peak over the run {extra.get('rss_peak_kb', 0) / 1024:.1f} MB.")
        old = extra.get("old")
        if old and "rss_idle_kb" in old:
            out(f"Resident memory of the old build: idle {old['rss_idle_kb'] / 1024:.1f} MB; {held(old)}.")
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
    {"cpu": cmd_cpu, "rss": cmd_rss, "pglat": cmd_pglat, "hold": cmd_hold, "streams": cmd_streams, "streamdelta": cmd_streamdelta,
     "report": cmd_report, "cpugroups": cmd_cpugroups, "record": cmd_record, "show": cmd_show,
     "lbreport": cmd_lbreport, "timed": cmd_timed, "pgrecord": cmd_pgrecord,
     "affinity": cmd_affinity, "cpusets": cmd_cpusets}[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    main()
