// What K viewers cost the database and the monitor, before and after the live feed: K clients
// that poll as the page did on its own (/api/stats-all, /api/stats, /api/rows?since=TOKEN and
// /api/actions every 3 s, each on its own timer at a random phase), against K subscribers of
// /api/live. For each K, over a window of viewing only: full reads per interval
// (monitor_rows_reads_total), the bytes of those reads (each about the size of the whole /api/rows
// reply), monitor CPU per interval (process_cpu_seconds_total); then the p95 time from a worker's
// write, and from an operator's retry sent from outside, to every viewer having it. No browser: the viewers read what a page
// reads, and parse it as a page does.
//
//   node bench/live_viewers.mjs                    # 10,000 rows, K = 1, 10, 50 (polling: 1, 10)
//   ROWS=100000 KS=1,10 DURATION=45 node bench/live_viewers.mjs
//   MODES=live node bench/live_viewers.mjs         # poll, live or both (default)
//
// Needs the build (build/bin/monitor, build/bin/testdb) and `npm ci` in tests/browser. Loopback
// only; every wait is bounded.

import http from 'node:http';

import { connectDb, row, startDatabase, startMonitor } from '../tests/browser/harness.js';

const N = Number(process.env.ROWS || 10000);
const KS = (process.env.KS || '1,10,50').split(',').map(Number);
// Polling viewers beyond ten saturate the test database at 10,000 rows (every wait then runs to
// its bound): fewer by default.
const POLL_KS = (process.env.POLL_KS || '1,10').split(',').map(Number);
const SECONDS = Number(process.env.DURATION || 30);
const MODES = (process.env.MODES || 'poll,live').split(',');
const INTERVAL_MS = 3000;
const WRITES = 8; // worker writes and retries timed per phase

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function metrics(base) {
  const text = await (await fetch(base + 'metrics')).text();
  const v = (name) => Number((text.split('\n').find((l) => l.startsWith(name + ' ')) || ' NaN').split(' ')[1]);
  return { reads: v('monitor_rows_reads_total'), cpu: v('process_cpu_seconds_total') };
}

// A viewer's copy of the rows' (status, attempts) by srNo, and who waits for a row to reach a state.
class Viewer {
  constructor() {
    this.rows = new Map();
    this.waits = [];
  }
  takeRows(list) {
    for (const r of list || []) this.rows.set(r.srNo, r);
    this.check();
  }
  takeChanges(changes) {
    for (const [, r] of changes || []) this.rows.set(r.srNo, r);
    this.check();
  }
  check() {
    this.waits = this.waits.filter((w) => {
      const r = this.rows.get(w.srNo);
      if (!r || r.status !== w.status || r.attempts !== w.attempts) return true;
      w.done(performance.now());
      return false;
    });
  }
  // Resolves with the time the row was seen so, or NaN after 60 s.
  until(srNo, status, attempts) {
    return new Promise((done) => {
      this.waits.push({ srNo, status, attempts, done });
      setTimeout(() => done(NaN), 60000);
      this.check();
    });
  }
}

function pollViewer(base) {
  const v = new Viewer();
  let token = '';
  let stopped = false;
  const get = async (path) => {
    const r = await fetch(base + path, { cache: 'no-store' });
    return r.json();
  };
  const poll = async () => {
    await Promise.all([get('api/stats-all'), get('api/stats'), get('api/actions'), get('api/rows?since=' + token).then((b) => {
      token = String(b.token);
      if (Array.isArray(b.changes)) v.takeChanges(b.changes);
      else v.takeRows(b.rows);
    })]);
  };
  (async () => {
    await sleep(Math.random() * INTERVAL_MS);
    while (!stopped) {
      const at = performance.now();
      await poll().catch(() => {});
      await sleep(Math.max(0, INTERVAL_MS - (performance.now() - at)));
    }
  })();
  v.stop = () => (stopped = true);
  return v;
}

function liveViewer(base) {
  const v = new Viewer();
  const req = http.get(base + 'api/live', (res) => {
    res.setEncoding('utf8');
    // Chunks of the event under way, joined once its end has come: a whole list of 100,000 rows
    // (26 MB) comes in hundreds of chunks, and searching the text gathered so far at each one
    // would cost fifty viewers more time than the monitor gives a reader that takes nothing.
    let parts = [];
    let buf = '';
    res.on('data', (chunk) => {
      const tail = parts.length ? parts[parts.length - 1].slice(-1) : buf.slice(-1);
      if ((tail + chunk).indexOf('\n\n') < 0) {
        if (!parts.length) parts.push(buf);
        parts.push(chunk);
        return;
      }
      if (parts.length) {
        parts.push(chunk);
        buf = parts.join('');
        parts = [];
      } else buf += chunk;
      for (let at; (at = buf.indexOf('\n\n')) >= 0; ) {
        const event = buf.slice(0, at);
        buf = buf.slice(at + 2);
        if (!event.startsWith('data: ')) continue;
        const e = JSON.parse(event.slice(6));
        if (Array.isArray(e.changes)) v.takeChanges(e.changes);
        else if ('rows' in e) v.takeRows(e.rows);
      }
    });
  });
  req.on('error', () => {});
  v.stop = () => req.destroy();
  return v;
}

// Of what was seen; a change some viewer never saw makes it NaN.
const p95 = (xs) => {
  if (xs.some(Number.isNaN)) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(0.95 * s.length) - 1)];
};

async function phase(base, store, mode, k, rowBytes) {
  const viewers = Array.from({ length: k }, () => (mode === 'poll' ? pollViewer(base) : liveViewer(base)));
  // Every viewer has the whole list before anything is counted.
  await Promise.race([Promise.all(viewers.map((v) => v.until(1, 'pending', 0))), sleep(120000)]);
  await sleep(INTERVAL_MS);
  // Reads and CPU over a quiet window: viewers only, no action.
  const m0 = await metrics(base);
  const t0 = performance.now();
  await sleep(SECONDS * 1000);
  const m1 = await metrics(base);
  const intervals = (performance.now() - t0) / INTERVAL_MS;
  const reads = (m1.reads - m0.reads) / intervals;
  // Then the time from a write, and from an action, to every viewer having it.
  const workerLag = [];
  const actionLag = [];
  for (let i = 0; i < WRITES; i++) {
    // A worker finishes a row (outside the monitor).
    const srNo = 2 + (i % 50);
    const attempts = 100 + Math.floor(Math.random() * 1e6);
    await sleep(Math.random() * INTERVAL_MS);
    const wrote = performance.now();
    await store.coll('faculty').updateOne({ _id: srNo }, { $set: { status: 'done', attempts } });
    const seen = await Promise.all(viewers.map((v) => v.until(srNo, 'done', attempts)));
    workerLag.push(...seen.map((t) => t - wrote));
    // An operator elsewhere retries a failed row.
    const failed = N - i;
    await sleep(Math.random() * INTERVAL_MS);
    const sent = performance.now();
    await fetch(base + 'api/retry?srNo=' + failed, { method: 'POST' });
    const got = await Promise.all(viewers.map((v) => v.until(failed, 'pending', 0)));
    actionLag.push(...got.map((t) => t - sent));
  }
  for (const v of viewers) v.stop();
  return {
    mode,
    k,
    readsPerInterval: reads.toFixed(2),
    dbMBPerInterval: ((reads * rowBytes) / 1e6).toFixed(2),
    cpuMsPerInterval: (((m1.cpu - m0.cpu) * 1000) / intervals).toFixed(1),
    workerP95ms: Math.round(p95(workerLag)),
    actionP95ms: Math.round(p95(actionLag)),
  };
}

const db = await startDatabase();
const store = await connectDb(db.uri);
try {
  const results = [];
  for (const mode of MODES) {
    for (const k of mode === 'poll' ? POLL_KS : KS) {
      // A fresh queue (with WRITES failed rows at its end) and a fresh monitor per phase.
      await store.coll('faculty').deleteMany({});
      for (let i = 0; i < N; i += 10000) {
        await store.coll('faculty').insertMany(
          Array.from({ length: Math.min(10000, N - i) }, (_, j) => {
            const srNo = i + j + 1;
            return row(srNo, srNo > N - WRITES ? { status: 'failed', attempts: 0, error: 'boom' } : {});
          }),
        );
      }
      const monitor = await startMonitor(db.uri);
      try {
        const rowBytes = (await (await fetch(monitor.url + 'api/rows')).arrayBuffer()).byteLength;
        const r = await phase(monitor.url, store, mode, k, rowBytes);
        results.push(r);
        console.log(JSON.stringify(r));
      } finally {
        await monitor.stop();
      }
    }
  }
  console.table(results);
} finally {
  await store.close();
  await db.destroy();
}
