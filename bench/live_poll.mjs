// What a live poll costs against the real monitor and test database, with 1 % of the rows moving
// along the worker cycle every 3 s: database reads per poll (one tab, five tabs polling on their own
// timers, five tabs in step, a hidden tab), bytes the database sent per poll, and bytes of /api/rows
// per poll beside the size of a whole reply. Counted from the monitor's own /metrics
// (monitor_rows_reads_total, monitor_rows_read_requests_total, monitor_http_response_bytes_total),
// a byte-counting proxy between the monitor and the test database, and the requests the pages made.
//
//   node bench/live_poll.mjs                       # 10,000 rows, 30 s per phase
//   ROWS=2000 DURATION=60 node bench/live_poll.mjs
//   PHASES="one,step" node bench/live_poll.mjs     # some phases: one, five, step, stephosts, hidden
//   LOGS=/tmp/live-logs node bench/live_poll.mjs   # and the monitor's and test database's logs there
//
// Tabs are opened one at a time, each with the others' timers held, and every tab has had its
// first whole list before a counted window starts, so the window counts polls only. A tab that has
// no whole list within FIRST_READ_S (default 90) seconds ends its phase, which is then reported as
// not measured; the other phases still run. Every wait is bounded. The test database (on its data)
// and the monitor are restarted before each phase after the first, so that no phase inherits the
// one before's load; a window in which database operations or replies failed says so.
//
// Needs the build (build/bin/monitor, build/bin/testdb), `npm ci` in tests/browser and
// /usr/bin/chromium. Loopback only.

import { createWriteStream } from 'node:fs';
import { createServer, connect } from 'node:net';

import { callInPage, connectDb, eventually, launchBrowser, openPage, row, startDatabase, startMonitor, switchTo, waitForPoll } from '../tests/browser/harness.js';

const N = Number(process.env.ROWS || 10000);
const SECONDS = Number(process.env.DURATION || 30);
const FIRST_READ_MS = 1000 * Number(process.env.FIRST_READ_S || 90);
const PHASES = (process.env.PHASES || 'one,five,step,stephosts,hidden').split(',').map((s) => s.trim());
// A round of polls in step, from the moment the pages are told to the last reply, waits at most this.
const ROUND_MS = 60000;
const POLL_MS = 3000;
const STATUSES = ['pending', 'in_progress', 'done', 'failed'];

const started = Date.now();
const say = (msg) => console.error(`[${((Date.now() - started) / 1000).toFixed(1).padStart(6)} s] ${msg}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Rejects after `ms` with `what`, unless `promise` settles first.
function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, fail) => (timer = setTimeout(() => fail(new Error(`${what}: not within ${ms / 1000} s`)), ms)))]).finally(() =>
    clearTimeout(timer),
  );
}

async function metrics(monitor) {
  const text = await within(
    fetch(monitor.url + 'metrics').then((r) => r.text()),
    30000,
    '/metrics',
  );
  const value = (re) => Number((re.exec(text) || [, 'NaN'])[1]);
  // The sum of every series whose line matches `re`.
  const sum = (re) => text.split('\n').reduce((n, line) => (re.test(line) ? n + Number(line.split(' ').pop()) : n), 0);
  return {
    dbBytes,
    reads: value(/^monitor_rows_reads_total (\S+)$/m),
    readRequests: value(/^monitor_rows_read_requests_total (\S+)$/m),
    rowsBytes: value(/^monitor_http_response_bytes_total\{route="\/api\/rows"\} (\S+)$/m),
    dbErrors: sum(/^monitor_db_operations_total\{.*result="error"/),
    failedReplies: sum(/^monitor_http_requests_total\{code="5\d\d",route="\/api\/(rows|stats)"\}/),
  };
}

// The children's logs, when LOGS names a directory: each line with the time since the start.
function keepLog(child, name) {
  if (!process.env.LOGS) return;
  const out = createWriteStream(`${process.env.LOGS}/${name}.log`, { flags: 'a' });
  const stamp = () => `[${((Date.now() - started) / 1000).toFixed(1)} s] `;
  for (const stream of [child.stdout, child.stderr]) {
    stream.on('data', (chunk) => out.write(String(chunk).replace(/^(?=.)/gm, stamp)));
  }
}
if (process.env.LOGS) await import('node:fs/promises').then((fs) => fs.mkdir(process.env.LOGS, { recursive: true }));

const db = await startDatabase();
keepLog(db.child, 'testdb');
const store = await connectDb(db.uri);
say(`seeding ${N} rows`);
const seed = [];
for (let i = 1; i <= N; i++) seed.push(row(i, { status: STATUSES[i % 4], claimedBy: i % 4 === 1 ? `node-${i % 7}/1` : '' }));
await store.reset({ faculty: seed, student: [] });
// The monitor reaches the database through a proxy that counts what the database sends.
let dbBytes = 0;
const proxy = createServer((client) => {
  const { hostname, port } = new URL(db.uri);
  const server = connect(Number(port), hostname);
  server.on('data', (b) => (dbBytes += b.length));
  client.pipe(server).pipe(client);
  const end = () => {
    client.destroy();
    server.destroy();
  };
  client.on('error', end).on('close', end);
  server.on('error', end).on('close', end);
});
await new Promise((ok) => proxy.listen(0, '127.0.0.1', ok));
const proxied = new URL(db.uri);
proxied.port = String(proxy.address().port);
let monitor = await startMonitor(proxied.href);
keepLog(monitor.child, 'monitor');
await switchTo(monitor, 'faculty');
let t = Date.now();
const fullBytes = (await fetch(monitor.url + 'api/rows').then((r) => r.arrayBuffer())).byteLength;
say(`monitor ${monitor.url}: a whole /api/rows is ${fullBytes} B, read in ${Date.now() - t} ms with nothing else running`);
// Tabs behind the front one would have their timers throttled: every tab here polls as if in front.
const browser = await launchBrowser({
  args: ['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
});

// 1 % of the rows move every 3 s while the benchmark runs, written in commands of at most
// MOVES_PER_WRITE updates: the test database holds one of its 100 connections for each update of a
// command until the command ends, so a command of 100 updates waits for ever for a connection of
// its own, and every read after it waits too.
const MOVES_PER_WRITE = 25;
let moving = true;
const mover = (async () => {
  let step = 0;
  while (moving) {
    const ops = [];
    for (let k = 0; k < Math.max(1, N / 100); k++) {
      const id = 1 + Math.floor(Math.random() * N);
      ops.push({ updateOne: { filter: { _id: id }, update: { $set: { status: STATUSES[(step + k) % 4], updatedAt: new Date() } } } });
    }
    // While the database restarts between phases a batch of moves fails; the next one goes on.
    for (let k = 0; k < ops.length && moving; k += MOVES_PER_WRITE) {
      await store
        .coll('faculty')
        .bulkWrite(ops.slice(k, k + MOVES_PER_WRITE))
        .catch(() => {});
    }
    step++;
    await sleep(3000);
  }
})();

// Before the page's own script: every tab but the front one counts as hidden in the browser, so a
// page of a visible phase sees itself as shown; and the page's timers can be held
// (window.benchHold), so that only the polls this script asks for are made.
function beforePage(shown) {
  if (shown) {
    Object.defineProperty(document, 'hidden', { value: false, configurable: true });
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
  }
  window.benchHold = false;
  const setInterval = window.setInterval;
  window.setInterval = (fn, ms, ...args) =>
    setInterval(
      (...a) => {
        if (!window.benchHold) fn(...a);
      },
      ms,
      ...args,
    );
}

const hold = (page, on) => page.evaluate((on) => (window.benchHold = on), on);
// Resolves once no timed poll of the page is running (the page's own flag).
const timedPollsDone = (page) => page.waitForFunction(() => !timedPollRunning, null, { timeout: ROUND_MS });

// Opens `tabs` pages one at a time. Each is opened with the timers of those before it held and
// waits for its first whole list; then every page's timers are let go unless `keepHeld`. With
// `ownHosts` each tab has the monitor under a name of its own (tab1.localhost, ...), which the
// browser reaches on loopback through a pool of connections of that name's own, as five browsers
// would; otherwise all share the browser's few connections to 127.0.0.1.
async function openTabs(tabs, { shown, keepHeld = false, ownHosts = false }) {
  const pages = [];
  try {
    for (let k = 0; k < tabs; k++) {
      for (const p of pages) await hold(p, true);
      for (const p of pages) await timedPollsDone(p);
      const { page } = await openPage(browser);
      pages.push(page);
      await page.addInitScript(beforePage, shown);
      const t0 = Date.now();
      const url = new URL(monitor.url);
      if (ownHosts) url.hostname = `tab${k + 1}.localhost`;
      await page.goto(url.href);
      await waitForPoll(page, N, FIRST_READ_MS);
      say(`  tab ${k + 1}/${tabs}: first whole list of ${N} rows in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    }
    for (const p of pages) await hold(p, keepHeld);
    return pages;
  } catch (e) {
    for (const p of pages) await p.close().catch(() => {});
    throw e;
  }
}

// The counted window of a phase: what the monitor, the database and the pages did in it.
function report(name, before, after, { tabs, polls, rounds, seconds, per30s = false }) {
  const dbErrors = after.dbErrors - before.dbErrors;
  const failedReplies = after.failedReplies - before.failedReplies;
  const reads = after.reads - before.reads;
  const served = after.readRequests - before.readRequests;
  const bytes = after.rowsBytes - before.rowsBytes;
  const fromDb = after.dbBytes - before.dbBytes;
  // A poll round: one poll of every tab (for one tab, one poll).
  const pollRounds = rounds ?? polls / tabs;
  const perRound = reads / Math.max(1, pollRounds);
  let line =
    `${name}: ${polls} polls (${(polls / tabs).toFixed(1)} per tab) in ${seconds} s, ${reads} database reads of all rows ` +
    `(serving ${served} requests); ${perRound.toFixed(2)} reads per poll round`;
  if (tabs > 1) line += `, ${(reads / Math.max(1, polls)).toFixed(2)} per poll of a tab`;
  if (per30s) line += `, ${((reads * 30) / seconds).toFixed(2)} reads per 30 s`;
  line +=
    `; database ${Math.round(fromDb / Math.max(1, pollRounds))} B per poll round; /api/rows ${Math.round(bytes / Math.max(1, polls))} B per poll ` +
    `(${((100 * bytes) / Math.max(1, polls) / fullBytes).toFixed(2)} % of a whole reply, ${fullBytes} B)`;
  // Reads that failed (the database past the requests' deadlines) count as reads but cost little:
  // a window with them measured an overloaded database, not the polls.
  if (dbErrors || failedReplies) line += `; FAILED: ${dbErrors} database operations, ${failedReplies} replies of /api/rows and /api/stats`;
  console.log(line);
  return { reads, perRound, polls, served, failed: dbErrors + failedReplies };
}

async function phase(name, tabs, { hidden = false, seconds = SECONDS, inStep = false, ownHosts = false } = {}) {
  say(`${name}: opening ${tabs} tab${tabs > 1 ? 's' : ''}`);
  const pages = await openTabs(tabs, { shown: !hidden, keepHeld: inStep, ownHosts });
  let polls = 0;
  // In step: when each request of a round that needs a read (/api/stats, /api/rows) went out on a
  // connection, by the browser's clock, which is later than its start when it waited for one.
  let round = -1;
  const sent = [];
  for (const page of pages) {
    page.on('request', (r) => new URL(r.url()).pathname === '/api/stats' && polls++);
    page.on('requestfinished', (r) => {
      const path = new URL(r.url()).pathname;
      if (round < 0 || (path !== '/api/stats' && path !== '/api/rows')) return;
      const t = r.timing();
      (sent[round] ||= []).push({ start: t.startTime, wire: t.startTime + Math.max(0, t.requestStart) });
    });
  }
  try {
    if (hidden) {
      for (const page of pages) {
        await page.evaluate(() => {
          Object.defineProperty(document, 'hidden', { value: true, configurable: true });
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        });
      }
    }
    if (inStep) {
      // The timers are held: no poll of the pages' own runs from here on.
      for (const p of pages) await timedPollsDone(p);
      await sleep(500);
      const rounds = Math.max(3, Math.round(seconds / (POLL_MS / 1000)));
      say(`${name}: ${rounds} rounds, one every ${POLL_MS / 1000} s`);
      const before = await metrics(monitor);
      polls = 0;
      const spreads = [];
      const t0 = Date.now();
      for (round = 0; round < rounds; round++) {
        const roundStart = Date.now();
        // Every tab polls at the same moment of the clock, as timers that happen to line up.
        const at = Date.now() + 250;
        const began = await within(
          Promise.all(
            pages.map((p) =>
              callInPage(
                p,
                'load',
                async function pollAt(at) {
                  await new Promise((r) => setTimeout(r, at - Date.now()));
                  const t = Date.now();
                  await this();
                  return t;
                },
                at,
              ),
            ),
          ),
          ROUND_MS,
          `${name}, round ${round + 1}`,
        );
        spreads.push(Math.max(...began) - Math.min(...began));
        await sleep(Math.max(0, POLL_MS - (Date.now() - roundStart)));
      }
      const elapsed = Math.round((Date.now() - t0) / 1000);
      const after = await metrics(monitor);
      round = -1;
      results[name] = report(name, before, after, { tabs, polls, rounds, seconds: elapsed });
      const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      say(`${name}: the tabs' polls began within ${median(spreads)} ms of each other (median of rounds), ${Math.max(...spreads)} ms at most`);
      // How far apart the requests that need a read reached the wire, and how long the last of them
      // waited for a connection.
      const rs = sent.filter(Boolean);
      if (rs.length) {
        const wireSpread = rs.map((r) => Math.max(...r.map((q) => q.wire)) - Math.min(...r.map((q) => q.wire)));
        const waited = rs.map((r) => Math.max(...r.map((q) => q.wire - q.start)));
        say(
          `${name}: ${median(rs.map((r) => r.length))} requests needing a read per round went out within ${Math.round(median(wireSpread))} ms ` +
            `of each other (median of rounds; gathered into one read when within about 4 ms); the longest wait for a connection ${Math.round(median(waited))} ms (median of rounds)`,
        );
      }
    } else {
      // Let the polls of the tabs' first lists settle, then count a whole window.
      await sleep(POLL_MS);
      const before = await metrics(monitor);
      polls = 0;
      await sleep(seconds * 1000);
      const after = await metrics(monitor);
      results[name] = { ...report(name, before, after, { tabs, polls, seconds, per30s: hidden }), seconds };
    }
  } finally {
    for (const page of pages) await page.close().catch(() => {});
  }
}

// What each phase counted, by name, for the summary.
const results = {};
const names = {
  one: 'one tab',
  five: 'five tabs, each on its own timer',
  step: 'five tabs in step',
  stephosts: 'five tabs in step, each under its own host name',
  hidden: 'one hidden tab',
};
const phases = {
  one: () => phase(names.one, 1),
  five: () => phase(names.five, 5),
  step: () => phase(names.step, 5, { inStep: true }),
  stephosts: () => phase(names.stephosts, 5, { inStep: true, ownHosts: true }),
  hidden: () => phase(names.hidden, 1, { hidden: true, seconds: Math.max(SECONDS, 60) }),
};
// Each phase begins with the test database restarted on its data and a new monitor, so that no
// phase inherits the reads, cursors or load of the one before. (The monitor is started anew
// because each connection of its pool to the database that was stopped fails one request before
// it reconnects, and those failures would fall into the next phase's window.)
async function restartDatabase() {
  await monitor.stop();
  await db.stop();
  await db.start();
  keepLog(db.child, 'testdb');
  monitor = await startMonitor(proxied.href);
  keepLog(monitor.child, 'monitor');
  await switchTo(monitor, 'faculty');
  await eventually(
    async () => (await fetch(monitor.url + 'api/stats', { signal: AbortSignal.timeout(20000) })).ok,
    { timeoutMs: 60000, intervalMs: 500, what: 'the monitor reading the restarted database' },
  );
}

let failed = 0;
let first = true;
for (const key of PHASES) {
  if (!phases[key]) throw new Error(`unknown phase ${key} (${Object.keys(phases).join(', ')})`);
  try {
    if (!first) await restartDatabase();
    first = false;
    await phases[key]();
  } catch (e) {
    failed++;
    console.log(`${key}: not measured: ${String(e.message || e).split('\n')[0]}`);
  }
  // Reads still under way for closed pages end before the next phase counts.
  await sleep(2000);
}
console.log(`\ndatabase reads of all rows (${N} rows, 1 % moving every 3 s):`);
const line = (key, text) => {
  const r = results[names[key]];
  const shown = !PHASES.includes(key) ? 'not run' : !r ? 'not measured' : text(r) + (r.failed ? ` (with ${r.failed} failures: an overloaded database)` : '');
  console.log(`  ${names[key].padEnd(50)} ${shown}`);
};
line('one', (r) => `${r.perRound.toFixed(2)} per poll`);
line('five', (r) => `${r.perRound.toFixed(2)} per poll round (${(r.reads / Math.max(1, r.polls)).toFixed(2)} per poll of a tab)`);
line('step', (r) => `${r.perRound.toFixed(2)} per poll round (${(r.reads / Math.max(1, r.polls)).toFixed(2)} per poll of a tab)`);
line('stephosts', (r) => `${r.perRound.toFixed(2)} per poll round (${(r.reads / Math.max(1, r.polls)).toFixed(2)} per poll of a tab)`);
line('hidden', (r) => `${((r.reads * 30) / r.seconds).toFixed(2)} per 30 s (${r.polls} polls in ${r.seconds} s)`);
moving = false;
// Each step of the ending is bounded too: what does not end in time is left to the exit, which
// kills the children.
for (const [what, step] of [
  ['the mover', () => mover],
  ['the browser', () => browser.close()],
  ['the monitor', () => monitor.stop()],
  ['the database client', () => store.close()],
  ['the database', () => db.destroy()],
]) {
  await within(step(), 30000, `stopping ${what}`).catch((e) => say(e.message));
}
proxy.close();
say('done');
process.exit(failed ? 1 : 0);
