#!/usr/bin/env python3
"""The monitor's actions on many rows against the same updates sent by a plain driver script.

Run by bench/big_actions.sh, which starts a fresh test database and monitor for each case and
hands their addresses and process ids over; not meant to be started by hand (see that script).

    big_actions.py case --uri URI --port PORT --monitor-pid PID --db-pid PID --db NAME
                        --action retry-set|retry-all|reclaim --rows N [--reps R]
        seeds vorn.faculty, times the monitor's action through its HTTP API, checks in the
        database that exactly the expected rows changed, seeds the same state again and times the
        plain driver's updates (pymongo, the same filters, updates and batches as the monitor's
        store/queue.cpp), checks again; prints one JSON line.
    big_actions.py report RESULTS.jsonl [--header TEXT]
        the markdown table of the JSON lines.

Nothing here asserts a time: a case reports "wrong" when a side changed other rows than expected.
"""

import argparse
import datetime as dt
import json
import os
import statistics
import sys
import threading
import time
import urllib.error
import urllib.request

from pymongo import MongoClient
from pymongo.errors import PyMongoError

COLL = "faculty"
# The monitor's batch (kActionBatch in store/queue.hpp) and each command's deadline
# (kRequestTimeout), mirrored by the plain script.
BATCH = int(os.environ.get("PLAIN_BATCH", "200"))
COMMAND_MS = 15_000
STALE_MINUTES = 15

UTC = dt.timezone.utc


def now_ms_dt():
    """Now as a BSON date holds it (milliseconds)."""
    t = dt.datetime.now(UTC)
    return t.replace(microsecond=t.microsecond // 1000 * 1000)


# --- the collection a case acts on ------------------------------------------------------------
#
# N target rows and N/4 others, interleaved: every fifth row is another, cycling through the kinds
# that must stay as they are. The set of a set retry names exactly the targets; a reclaim's targets
# are claims an hour old, one in a hundred without a claim time (stale by the monitor's rule).


def other_kinds(action):
    if action == "retry-set":
        return ["failed-outside", "done", "pending", "fresh-claim"]
    if action == "retry-all":
        return ["done", "pending", "fresh-claim", "stale-claim"]
    return ["fresh-claim", "failed", "done", "pending"]


def layout(action, n):
    """[(srNo, kind)], kind "target" or one of other_kinds(action)."""
    kinds = other_kinds(action)
    out, targets, others, sr = [], 0, 0, 0
    while targets < n:
        sr += 1
        if sr % 5 == 0:
            out.append((sr, kinds[others % len(kinds)]))
            others += 1
        else:
            out.append((sr, "target"))
            targets += 1
    return out


def row_doc(sr, kind, action, now):
    doc = {
        "_id": sr,
        "srNo": sr,
        "firstName": f"First{sr % 977}",
        "lastName": f"Last{sr % 1009}",
        "email": f"first{sr % 977}.last{sr}@example.edu",
        "status": "pending",
        "claimedBy": "",
        "attempts": 0,
        "error": "",
        "updatedAt": now - dt.timedelta(hours=2),
    }
    if kind == "target":
        kind = "failed" if action != "reclaim" else ("stale-claim" if sr % 100 else "lost-claim")
    if kind in ("failed", "failed-outside"):
        doc.update(status="failed", claimedBy=f"node-{sr % 7}/{1000 + sr % 13}", attempts=3,
                   error=f"timeout talking to the directory (attempt 3) row {sr}",
                   claimedAt=now - dt.timedelta(hours=1))
    elif kind == "done":
        doc.update(status="done", claimedBy=f"node-{sr % 7}/1", attempts=1,
                   claimedAt=now - dt.timedelta(hours=1), doneAt=now - dt.timedelta(minutes=50))
    elif kind == "fresh-claim":
        doc.update(status="in_progress", claimedBy=f"node-{sr % 7}/2", attempts=1,
                   claimedAt=now - dt.timedelta(minutes=5))
    elif kind == "stale-claim":
        doc.update(status="in_progress", claimedBy=f"node-{sr % 7}/3", attempts=1,
                   claimedAt=now - dt.timedelta(minutes=60, seconds=sr % 600))
    elif kind == "lost-claim":
        doc.update(status="in_progress", claimedBy=f"node-{sr % 7}/4", attempts=1)
    return doc


def seed(db, action, n):
    coll = db[COLL]
    coll.drop()
    db["student"].drop()
    now = now_ms_dt()
    rows = layout(action, n)
    docs = [row_doc(sr, kind, action, now) for sr, kind in rows]
    for i in range(0, len(docs), 10_000):
        coll.insert_many(docs[i:i + 10_000], ordered=False)
    targets = [sr for sr, kind in rows if kind == "target"]
    return targets, {d["_id"]: d for d in docs}


# --- what changed ------------------------------------------------------------------------------


def check(db, action, before, targets, started):
    """None when exactly the targets changed, and only as the action changes them; else why not."""
    after = {d["_id"]: d for d in db[COLL].find({})}
    if set(after) != set(before):
        return f"rows appeared or went: {len(before)} before, {len(after)} after"
    target_set = set(targets)
    changed = {k for k in before if after[k] != before[k]}
    if changed != target_set:
        extra = sorted(changed - target_set)[:5]
        missed = sorted(target_set - changed)[:5]
        return (f"{len(changed)} rows changed, {len(target_set)} expected; "
                f"changed but not targets: {extra}; targets left alone: {missed}")
    cleared = {"status": "pending", "claimedBy": ""}
    if action != "reclaim":
        cleared["error"] = ""
    for k in targets:
        a, b = after[k], before[k]
        want = dict(b, **cleared)
        want["updatedAt"] = a.get("updatedAt")
        if a != want:
            diff = sorted(f for f in set(a) | set(want) if a.get(f) != want.get(f))
            return f"row {k} changed otherwise than expected: fields {diff}"
        if not isinstance(a.get("updatedAt"), dt.datetime) or \
                a["updatedAt"].replace(tzinfo=UTC) < started - dt.timedelta(seconds=2):
            return f"row {k}: updatedAt {a.get('updatedAt')!r} is not the action's time"
    return None


# --- measuring a process ---------------------------------------------------------------------

CLK_TCK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """pid and its descendants."""
    parents = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    parents[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return out


def cpu_seconds(pids):
    total = 0.0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / CLK_TCK
        except OSError:
            pass
    return total


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Meter:
    """Wall time, the CPU of the monitor and of the database's processes, the monitor's peak RSS."""

    def __init__(self, monitor_pid, db_pid):
        self.monitor_pid = monitor_pid
        self.db_pids = tree(db_pid)

    def __enter__(self):
        if self.monitor_pid:
            reset_peak(self.monitor_pid)
            self.rss_before = status_kib(self.monitor_pid, "VmRSS")
            self.mon_cpu0 = cpu_seconds([self.monitor_pid])
        self.db_cpu0 = cpu_seconds(self.db_pids)
        self.self_cpu0 = sum(os.times()[:2])
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.t0
        self.db_cpu = cpu_seconds(self.db_pids) - self.db_cpu0
        self.self_cpu = sum(os.times()[:2]) - self.self_cpu0
        if self.monitor_pid:
            self.hwm = status_kib(self.monitor_pid, "VmHWM")
            self.mon_cpu = cpu_seconds([self.monitor_pid]) - self.mon_cpu0
        return False


# --- the monitor's side ----------------------------------------------------------------------


def http(port, method, path, body=None, timeout=1200):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method=method)
    if body is not None:
        req.add_header("Content-Type", "text/plain")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def monitor_action(port, action, targets, op):
    if action == "retry-set":
        body = ",".join(map(str, targets)).encode()
        return http(port, "POST", f"/api/retry-set?set=rows&coll={COLL}&op={op}", body)
    if action == "retry-all":
        return http(port, "POST", f"/api/retry?srNo=all-failed&coll={COLL}&op={op}", b"")
    return http(port, "POST", f"/api/reclaim?coll={COLL}&op={op}", b"")


class ProgressWatch(threading.Thread):
    """Reads /api/progress?op= once a second while the action runs, as the page does."""

    def __init__(self, port, op):
        super().__init__(daemon=True)
        self.port, self.op, self.stop, self.seen = port, op, threading.Event(), []

    def run(self):
        while not self.stop.wait(1.0):
            try:
                code, text = http(self.port, "GET", f"/api/progress?op={self.op}", timeout=5)
                if code == 200:
                    self.seen.append(json.loads(text))
            except (OSError, ValueError):
                pass


# --- the plain script's side -------------------------------------------------------------------


def back_to_pending(clear_error):
    s = {"status": "pending", "claimedBy": ""}
    if clear_error:
        s["error"] = ""
    s["updatedAt"] = now_ms_dt()
    return {"$set": s}


def run_batches(db, keys, status, with_claim, clear_error):
    """store/queue.cpp's runBatches: one update command per BATCH keys, filtered by status and by
    _id ($in) or, with claims, by each row's _id and claimedAt ($or)."""
    changed = left = 0
    for first in range(0, len(keys), BATCH):
        part = keys[first:first + BATCH]
        if with_claim:
            q = {"status": status, "$or": part}
        else:
            q = {"status": status, "_id": {"$in": [k["_id"] for k in part]}}
        reply = db.command({
            "update": COLL,
            "updates": [{"q": q, "u": back_to_pending(clear_error), "multi": True}],
            "ordered": True,
            "maxTimeMS": COMMAND_MS,
        })
        if reply.get("writeErrors"):
            raise RuntimeError(f"write error: {reply['writeErrors'][0]}")
        changed += reply.get("nModified", 0)
        left += len(part) - reply.get("n", 0)
    return changed, left


def claim_stale(doc, cutoff):
    """The monitor's rule (claimTimeBefore) for the kinds seeded here: a date before the cut-off,
    or none at all."""
    t = doc.get("claimedAt")
    if isinstance(t, dt.datetime):
        return t.replace(tzinfo=UTC) < cutoff
    return True


def plain_action(db, action, targets):
    if action == "retry-set":
        return run_batches(db, [{"_id": n} for n in targets], "failed", False, True)
    if action == "retry-all":
        keys = list(db[COLL].find({"status": "failed"}, {"_id": 1}, max_time_ms=COMMAND_MS))
        return run_batches(db, keys, "failed", False, True)
    cutoff = dt.datetime.now(UTC) - dt.timedelta(minutes=STALE_MINUTES)
    keys = []
    # The monitor reads the rows in progress whole and judges each; so does this.
    for doc in db[COLL].find({"status": "in_progress"}, max_time_ms=COMMAND_MS):
        if claim_stale(doc, cutoff):
            keys.append({"_id": doc["_id"], "claimedAt": doc.get("claimedAt")})
    return run_batches(db, keys, "in_progress", True, False)


# --- one case ----------------------------------------------------------------------------------


def monitor_side(a, db, rep):
    targets, before = seed(db, a.action, a.rows)
    op = f"bench-{a.action}-{a.rows}-{rep}"
    watch = ProgressWatch(a.port, op)
    watch.start()
    started = dt.datetime.now(UTC)
    with Meter(a.monitor_pid, a.db_pid) as m:
        code, text = monitor_action(a.port, a.action, targets, op)
    watch.stop.set()
    watch.join()
    pcode, ptext = http(a.port, "GET", f"/api/progress?op={op}", timeout=10)
    wrong = check(db, a.action, before, targets, started)
    if code != 200:
        wrong = f"HTTP {code}: {text.strip()[:300]}" + (f"; {wrong}" if wrong else "")
    return {"wall": m.wall, "cpu": m.mon_cpu, "db_cpu": m.db_cpu, "hwm_kib": m.hwm,
            "rss_before_kib": m.rss_before, "reply": text.strip()[:300],
            "progress_end": ptext.strip() if pcode == 200 else f"HTTP {pcode}",
            "progress_reads": len(watch.seen), "wrong": wrong}


def run_case(a):
    client = MongoClient(a.uri, tz_aware=True, serverSelectionTimeoutMS=10_000, socketTimeoutMS=0)
    db = client["vorn"]
    db.command("ping")
    res = {"db": a.db, "action": a.action, "rows": a.rows, "reps": a.reps, "batch": BATCH}
    mon, plain = [], []
    # A small case first runs once unrecorded, so that neither side pays the test database's
    # warm-up (the Java one compiles its query paths as they are first used).
    warm = 1 if a.rows <= 10_000 else 0
    for rep in range(-warm, a.reps):
        if a.plain_only:
            mon.append(None)
        else:
            mon.append(monitor_side(a, db, rep))
        res["collection_rows"] = len(layout(a.action, a.rows))

        targets, before = seed(db, a.action, a.rows)
        started = dt.datetime.now(UTC)
        try:
            with Meter(None, a.db_pid) as m:
                changed, left = plain_action(db, a.action, targets)
            wrong = check(db, a.action, before, targets, started)
        except PyMongoError as e:
            changed = left = None
            wrong = f"driver error: {e}"
        plain.append({"wall": m.wall, "cpu": m.self_cpu, "db_cpu": m.db_cpu,
                      "changed": changed, "left": left, "wrong": wrong})
        shown = f"{mon[-1]['wall']:.2f} s" if mon[-1] else "not run"
        print(f"[actions] {a.db} {a.action} {a.rows} rep {rep + 1}/{a.reps}: monitor "
              f"{shown}, plain {plain[-1]['wall']:.2f} s"
              + (" (warm-up, not recorded)" if rep < 0 else ""), file=sys.stderr)
        if rep < 0:
            mon.clear()
            plain.clear()
    res["monitor"] = [] if a.plain_only else mon
    res["plain"] = plain
    client.close()
    print(json.dumps(res))


# --- the report --------------------------------------------------------------------------------


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def report(a):
    cases = [json.loads(line) for line in open(a.results) if line.strip()]
    if a.header:
        print(a.header)
        print()
    print("| action | rows | database | monitor s | monitor peak RSS MiB (growth) | plain script s "
          "| ratio monitor/plain | monitor CPU ms | database CPU s (monitor / plain) | checked |")
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---|")
    for c in cases:
        m, p = c["monitor"], c["plain"]
        pw = med([x["wall"] for x in p])
        label = c["action"] + (f" (plain batch {c['batch']})" if c["batch"] != 200 else "")
        if not m:
            wrong = [x["wrong"] for x in p if x["wrong"]]
            checked = "exactly the expected rows" if not wrong else "WRONG: " + "; ".join(wrong)
            print(f"| {label} | {c['rows']:,} | {c['db']} | - | - | {pw:.3f} | - | - "
                  f"| - / {med([x['db_cpu'] for x in p]):.1f} | {checked.replace('|', '/')} |")
            continue
        mw = med([x["wall"] for x in m])
        hwm = max(x["hwm_kib"] for x in m) / 1024
        growth = max(x["hwm_kib"] - x["rss_before_kib"] for x in m) / 1024
        wrong = [f"monitor: {x['wrong']}" for x in m if x["wrong"]] + \
                [f"plain: {x['wrong']}" for x in p if x["wrong"]]
        checked = "exactly the expected rows" if not wrong else "WRONG: " + "; ".join(wrong)
        print(f"| {label} | {c['rows']:,} | {c['db']} | {mw:.3f} | {hwm:.1f} (+{growth:.1f}) "
              f"| {pw:.3f} | {mw / pw:.2f} | {med([x['cpu'] for x in m]) * 1000:.0f} "
              f"| {med([x['db_cpu'] for x in m]):.1f} / {med([x['db_cpu'] for x in p]):.1f} "
              f"| {checked.replace('|', '/')} |")
    print()
    print("Times are medians of the repetitions (reps: "
          + ", ".join(f"{c['action']} {c['rows']:,} {c['db']}: {c['reps']}" for c in cases)
          + "). The monitor's replies, last repetition:")
    print()
    for c in cases:
        if not c["monitor"]:
            continue
        m = c["monitor"][-1]
        print(f"- {c['action']} {c['rows']:,} {c['db']}: `{m['reply']}`; progress at the end "
              f"`{m['progress_end']}`, read {m['progress_reads']} times while it ran")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("case")
    c.add_argument("--uri", required=True)
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--monitor-pid", type=int, required=True)
    c.add_argument("--db-pid", type=int, required=True)
    c.add_argument("--db", required=True)
    c.add_argument("--action", choices=["retry-set", "retry-all", "reclaim"], required=True)
    c.add_argument("--rows", type=int, required=True)
    c.add_argument("--reps", type=int, default=1)
    c.add_argument("--plain-only", action="store_true", help="skip the monitor's side")
    r = sub.add_parser("report")
    r.add_argument("results")
    r.add_argument("--header", default="")
    a = ap.parse_args()
    run_case(a) if a.cmd == "case" else report(a)


if __name__ == "__main__":
    main()
