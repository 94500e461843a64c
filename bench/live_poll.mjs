// What a live poll costs against the real monitor and test database, with 1 % of the rows moving
// along the worker cycle every 3 s: database reads per poll (one tab, five tabs in step, a hidden
// tab), bytes the database sent per poll, and bytes of /api/rows per poll beside the size of a
// whole reply. Counted from the monitor's own /metrics (monitor_rows_reads_total,
// monitor_http_response_bytes_total), a byte-counting proxy between the monitor and the test
// database, and the requests the pages made.
//
//   node bench/live_poll.mjs                 # 10,000 rows
//   ROWS=100000 DURATION=60 node bench/live_poll.mjs
//
// Needs the build (build/bin/monitor, build/bin/testdb), `npm ci` in tests/browser and
// /usr/bin/chromium.

import { createServer, connect } from 'node:net';

import { connectDb, launchBrowser, openPage, row, startDatabase, startMonitor, switchTo, waitForPoll } from '../tests/browser/harness.js';

const N = Number(process.env.ROWS || 10000);
const SECONDS = Number(process.env.DURATION || 30);
const STATUSES = ['pending', 'in_progress', 'done', 'failed'];

async function metrics(monitor) {
  const text = await fetch(monitor.url + 'metrics').then((r) => r.text());
  const value = (re) => Number((re.exec(text) || [, 'NaN'])[1]);
  return {
    dbBytes,
    reads: value(/^monitor_rows_reads_total (\S+)$/m),
    rowsBytes: value(/^monitor_http_response_bytes_total\{route="\/api\/rows"\} (\S+)$/m),
  };
}

const db = await startDatabase();
const store = await connectDb(db.uri);
console.log(`seeding ${N} rows`);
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
const monitor = await startMonitor(proxied.href);
await switchTo(monitor, 'faculty');
const fullBytes = (await fetch(monitor.url + 'api/rows').then((r) => r.arrayBuffer())).byteLength;
// Tabs behind the front one would have their timers throttled: every tab here polls as if in front.
const browser = await launchBrowser({
  args: ['--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
});

// 1 % of the rows move every 3 s while a phase runs.
let moving = true;
const mover = (async () => {
  let step = 0;
  while (moving) {
    const ops = [];
    for (let k = 0; k < N / 100; k++) {
      const id = 1 + Math.floor(Math.random() * N);
      ops.push({ updateOne: { filter: { _id: id }, update: { $set: { status: STATUSES[(step + k) % 4], updatedAt: new Date() } } } });
    }
    await store.coll('faculty').bulkWrite(ops);
    step++;
    await new Promise((r) => setTimeout(r, 3000));
  }
})();

// Every tab but the front one counts as hidden in the browser; a phase of visible tabs makes each
// page see itself as shown.
const shown = () => {
  Object.defineProperty(document, 'hidden', { value: false, configurable: true });
  Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
};

async function phase(name, tabs, { hidden = false, seconds = SECONDS, inStep = false } = {}) {
  const pages = [];
  let polls = 0;
  for (let t = 0; t < tabs; t++) {
    const { page } = await openPage(browser);
    if (!hidden) await page.addInitScript(shown);
    await page.goto(monitor.url);
    page.on('request', (r) => new URL(r.url()).pathname === '/api/stats' && polls++);
    await waitForPoll(page, N, 120000);
    pages.push(page);
  }
  if (hidden) {
    for (const page of pages) {
      await page.evaluate(() => {
        Object.defineProperty(document, 'hidden', { value: true, configurable: true });
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
    }
  }
  const before = await metrics(monitor);
  polls = 0;
  if (inStep) {
    // Polls of every tab at the same moment, as timers that happen to line up.
    for (let round = 0; round < 10; round++) {
      await Promise.all(pages.map((p) => p.evaluate(() => load())));
      await new Promise((r) => setTimeout(r, 500));
    }
  } else {
    await new Promise((r) => setTimeout(r, seconds * 1000));
  }
  const after = await metrics(monitor);
  for (const page of pages) await page.close();
  const reads = after.reads - before.reads;
  const bytes = after.rowsBytes - before.rowsBytes;
  const fromDb = after.dbBytes - before.dbBytes;
  const pollsPerTab = polls / tabs;
  console.log(
    `${name}: ${polls} polls (${pollsPerTab.toFixed(1)} per tab) in ${seconds} s, ${reads} reads ` +
      `(${(reads / Math.max(1, pollsPerTab)).toFixed(2)} per poll round), database ${Math.round(fromDb / Math.max(1, pollsPerTab))} B per poll round, ` +
      `/api/rows ${Math.round(bytes / Math.max(1, polls))} B per poll ` +
      `(${((100 * bytes) / Math.max(1, polls) / fullBytes).toFixed(2)} % of a whole reply, ${fullBytes} B)`,
  );
}

await phase('one tab', 1);
await phase('five tabs', 5);
await phase('five tabs in step', 5, { inStep: true });
await phase('one hidden tab', 1, { hidden: true, seconds: Math.max(SECONDS, 60) });
moving = false;
await mover;
await browser.close();
await monitor.stop();
proxy.close();
await store.close();
await db.destroy();
process.exit(0);
