// The dashboard in Debian's Chromium on queues of 1,000 to 1,000,000 rows: main-thread time per
// poll (unchanged, and with 1 % of the rows changed), click on a filter to paint, typing into the
// search box (key down to the next frame, per key; target at most 50 ms at 100,000 rows), the
// longest frame gap while scrolling (and the 99th percentile and longest while the queue moves),
// the renderers' CPU while 1 % of the rows change every poll,
// renderer memory (all renderers, and the page's alone, split into the page's JavaScript heap,
// its rows worker's and the rest, each after a collection of both heaps), and bytes per poll.
//
// The API is served by a small static server of this script from generated rows (with ETags and
// 304 like the monitor's): the test database needs about 100 µs per row per read, so the browser's
// side is measured alone. The page is the joined template given by PAGE (default: the build's,
// build/cmd_monitor/page/index.html, made by ./scripts/build.sh), with the facts of the working tree.
//
// FEED picks the way the page gets its rows. FEED=poll (the default): the page is served at a
// name that is no secure address (mapped to 127.0.0.1), where it cannot share a stream and polls
// /api/stats, /api/stats-all, /api/actions and (in its rows worker) /api/rows?since= every 3 s.
// FEED=live: the page is served at 127.0.0.1 and takes the live feed of this server's /api/live
// (Server-Sent Events in the monitor's format: a hello, the whole list, then every 3 s an event
// with the rows changed since the stream's last one, the counts, the overview and the actions;
// ?sub=ID&ask=whole is honoured); "bytes per poll" are then bytes per event.
//
// Memory is measured last, in a browser of its own that a bare DevTools client of this script
// drives over its pipe (no Playwright): Playwright turns DevTools' Network domain on in the page
// and in its worker, and that agent keeps the body of every response in the renderer for DevTools
// (up to its own limit), a climb of some 6 MB a minute on the poll path at 100,000 rows that no
// user's browser has. DEVTOOLS_NETWORK=1 turns the domain on there too, to see it.
// MEMORY_LOG=1 prints each reading as it is taken, with the DOM's counts and the renderer's
// allocators from Chromium's memory dump (malloc, partition_alloc/partitions/buffer, v8, ...).
//
//   node bench/dashboard_browser.mjs                      # every size
//   SIZES="1000 10000" MEMORY_AT="30" node bench/dashboard_browser.mjs
//   PAGE=/tmp/old_index.html node bench/dashboard_browser.mjs
//   SHOTS=/tmp/shots SIZES="1000 100000" node bench/dashboard_browser.mjs   # and a picture per size
//   ETAGS=0 PAGE=/tmp/old_index.html node bench/dashboard_browser.mjs   # a server without ETags
//   FEED=live LIVE_MEMORY=1 MEMORY_AT="120 360 1800 3600" SIZES=100000 node bench/dashboard_browser.mjs
//                        # memory over an hour of a queue moving 1 % every 3 s, on the live feed
//   FEED=poll LIVE_MEMORY=1 MEMORY_AT="120 360 1800 3600" SIZES=100000 node bench/dashboard_browser.mjs
//                        # the same on the poll path
//
// Needs `npm ci` in tests/browser once (playwright-core) and /usr/bin/chromium.

import { createServer } from 'node:http';
import { readFile, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { FACTS } from '../tests/page/page_facts.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(repo, 'tests', 'browser', 'package.json'))('playwright-core');

const sizes = (process.env.SIZES || '1000 10000 100000 1000000').split(/\s+/).filter(Boolean).map(Number);
const memoryAt = (process.env.MEMORY_AT || '30 120').split(/\s+/).filter(Boolean).map(Number);
const pagePath = process.env.PAGE || join(repo, 'build', 'cmd_monitor', 'page', 'index.html');
const POLL_MS = 3000;
// Replies carry ETags (and 304s) as the monitor's do; ETAGS=0 serves them as a monitor without.
const etags = process.env.ETAGS !== '0';
// Seconds over which the renderers' CPU is measured, with 1 % of the rows changing every poll.
const cpuSeconds = Number(process.env.CPU_SECONDS || 30);
// Whether the queue keeps moving while memory is measured.
const liveMemory = process.env.LIVE_MEMORY === '1';
// How the page gets its rows: FEED=live serves the live feed (/api/live) at 127.0.0.1, where the
// page takes it, as it does from the monitor on loopback; FEED=poll (the default) serves the page
// at a name that is no secure address, where the page cannot share a stream and polls.
const feed = process.env.FEED || 'poll';
if (feed !== 'live' && feed !== 'poll') throw new Error('FEED is live or poll');
const liveFeed = feed === 'live';
const POLL_HOST = 'dashboard.bench';
// DEVTOOLS_NETWORK=1 turns DevTools' Network domain on in the page and its worker while memory is
// measured, as Playwright (and an open DevTools window) does: to see what that costs.
const devtoolsNetwork = process.env.DEVTOOLS_NETWORK === '1';

function makeRow(i, gen = 0) {
  const k = i % 10;
  const status = k <= 3 ? 'done' : k <= 5 ? 'in_progress' : k === 6 ? 'failed' : 'pending';
  return {
    srNo: i,
    firstName: `First${i}`,
    lastName: `Last${i}`,
    email: `first${i}.last${i}@university.example`,
    status,
    claimedBy: status === 'pending' ? '' : `node-${i % 4}/${1000 + (i % 4)}`,
    claimedAt: '2026-10-23T06:23:14.123Z',
    doneAt: status === 'done' ? '2026-10-23T06:40:02.5Z' : '0001-01-01T00:00:00Z',
    attempts: status === 'failed' ? 3 : 1,
    error: status === 'failed' ? 'smtp: 550 mailbox unavailable' : '',
    updatedAt: `2026-10-23T06:4${gen % 10}:00Z`,
  };
}

// Rows per piece of a whole list written to the socket: the reply is encoded a piece at a time and
// each piece is sent before the next is encoded, as the monitor sends its body in pieces, so the
// page's first rows do not wait for the whole list's text.
const STREAM_ROWS = 2000;

// The text of rows[from..to) as they stand in a JSON array, without its brackets.
const rowsText = (rows, from, to) => JSON.stringify(rows.slice(from, to)).slice(1, -1);

// Writes `head`, the rows of `rows` as a JSON array, and `tail` to `res` (which has its head
// written), piece by piece with backpressure; resolves with the bytes written, or early when the
// client has gone. The bytes are those of head + JSON.stringify(rows) + tail.
async function streamList(res, rows, head, tail, end = true) {
  let bytes = 0;
  let gone = false;
  res.once('close', () => (gone = true));
  const write = async (text) => {
    const b = Buffer.from(text);
    bytes += b.length;
    if (!res.write(b) && !gone) {
      await new Promise((ok) => {
        const done = () => {
          res.off('drain', done);
          res.off('close', done);
          ok();
        };
        res.on('drain', done);
        res.on('close', done);
      });
    }
  };
  await write(head + '[');
  for (let from = 0; from < rows.length && !gone; from += STREAM_ROWS) {
    await write((from ? ',' : '') + rowsText(rows, from, Math.min(rows.length, from + STREAM_ROWS)));
  }
  if (!gone) {
    const b = Buffer.from(']' + tail);
    bytes += b.length;
    if (end) res.end(b);
    else res.write(b);
  }
  return bytes;
}

// The API of one queue; `changeOnePercent()` changes 1 % of the rows (spread over the list).
// Exported for a check of its replies against whole-text ones.
export function apiServer(n, pageHtml) {
  const rows = Array.from({ length: n }, (_, i) => makeRow(i + 1));
  let version = 0;
  // The places changed by each version, for row deltas as the monitor answers them: the rows
  // changed since a token of the last 8 versions, the whole list for any other.
  const changedBy = [];
  let cached = null;
  let gen = 0;
  // The small replies of the current version. A whole list is encoded as it is sent, from a copy
  // of the list as it was when its request came (a change replaces rows, it does not alter them).
  const bodies = () => {
    if (!cached || cached.version !== version) {
      const s = { total: n, pending: 0, inProgress: 0, done: 0, failed: 0, nodes: {} };
      for (const r of rows) {
        if (r.status === 'in_progress') {
          s.inProgress++;
          s.nodes[r.claimedBy] = (s.nodes[r.claimedBy] || 0) + 1;
        } else s[r.status]++;
      }
      cached = {
        version,
        stats: Buffer.from(JSON.stringify(s) + '\n'),
        all: Buffer.from(JSON.stringify({ active: 'faculty', faculty: { done: s.done, in_progress: s.inProgress, failed: s.failed, pending: s.pending, total: n }, student: {} }) + '\n'),
      };
    }
    return cached;
  };
  const counters = { bytes: 0, requests: 0, notModified: 0, events: 0 };
  // The open streams of /api/live: each gets an event every POLL_MS, as the monitor's reader
  // reads once per interval: the rows changed since its last event, or the whole list for a new
  // stream, one that asked for it, or one whose last event is older than the changes kept.
  const streams = new Map();
  let streamIds = 0;
  const eventTail = () => {
    const b = bodies();
    return `,"stats":${b.stats.toString().trim()},"overview":${b.all.toString().trim()},"actions":[]}`;
  };
  const serveStream = async (s) => {
    if (s.busy) return;
    s.busy = true;
    const seq = version;
    const head = `data: {"coll":"faculty","seq":"${seq}"`;
    const tail = eventTail() + '\n\n';
    if (!s.wantWhole && s.lastSeq !== null && s.lastSeq >= version - 8) {
      const places = [...new Set(changedBy.slice(s.lastSeq, version).flat())].sort((a, b) => a - b);
      const body = Buffer.from(head + `,"base":"${s.lastSeq}","count":${n},"changes":[` + places.map((i) => `[${i},${JSON.stringify(rows[i])}]`).join(',') + ']' + tail);
      counters.bytes += body.length;
      s.res.write(body);
    } else {
      s.wantWhole = false;
      counters.bytes += await streamList(s.res, rows.slice(), head + `,"count":${n},"rows":`, tail, false);
    }
    counters.events++;
    s.lastSeq = seq;
    s.busy = false;
  };
  const ticker = setInterval(() => {
    for (const s of streams.values()) serveStream(s);
  }, POLL_MS);
  ticker.unref();
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (!path.startsWith('/api/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(pageHtml);
    }
    if (req.method === 'POST') return res.end('ok\n');
    const b = bodies();
    const since = new URL(req.url, 'http://x').searchParams.get('since');
    if (path === '/api/live') {
      const params = new URL(req.url, 'http://x').searchParams;
      if (params.has('sub')) {
        const s = streams.get(params.get('sub'));
        if (s && params.get('ask') === 'whole') s.wantWhole = true;
        res.writeHead(s ? 200 : 404, { 'Content-Type': 'text/plain' });
        return res.end(s ? 'ok\n' : 'no such stream\n');
      }
      // Without the feed (FEED=poll) the page keeps polling, as it does where it cannot share
      // a stream.
      if (!liveFeed) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        return res.end('no live feed\n');
      }
      const id = String(++streamIds);
      const s = { id, res, lastSeq: null, wantWhole: false, busy: false };
      streams.set(id, s);
      res.once('close', () => streams.delete(id));
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(`event: hello\ndata: ${id}\n\n`);
      // The first list at once.
      serveStream(s);
      return;
    }
    if (path === '/api/rows' && since !== null) {
      const token = String(version);
      const from = since === '' ? NaN : Number(since);
      counters.requests++;
      if (from >= version - 8 && from <= version) {
        const places = [...new Set(changedBy.slice(from, version).flat())].sort((a, b) => a - b);
        const body = Buffer.from(`{"token":"${token}","count":${n},"changes":[` + places.map((i) => `[${i},${JSON.stringify(rows[i])}]`).join(',') + ']}\n');
        if (!places.length) counters.notModified++;
        counters.bytes += body.length;
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length });
        return res.end(body);
      }
      // The whole list, sent as it is encoded (chunked: its length is not known before).
      res.writeHead(200, { 'Content-Type': 'application/json' });
      counters.bytes += await streamList(res, rows.slice(), `{"token":"${token}","count":${n},"rows":`, '}\n');
      return;
    }
    const etag = `"${path.slice(5)}-${version}"`;
    counters.requests++;
    if (etags && req.headers['if-none-match'] === etag) {
      counters.notModified++;
      res.writeHead(304, { ETag: etag });
      return res.end();
    }
    if (path === '/api/rows') {
      res.writeHead(200, { 'Content-Type': 'application/json', ...(etags ? { ETag: etag } : {}) });
      counters.bytes += await streamList(res, rows.slice(), '', '\n');
      return;
    }
    const body = path === '/api/stats' ? b.stats : b.all;
    counters.bytes += body.length;
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...(etags ? { ETag: etag } : {}) });
    res.end(body);
  });
  return {
    server,
    counters,
    close() {
      clearInterval(ticker);
      for (const s of streams.values()) s.res.destroy();
      server.close();
    },
    changeOnePercent() {
      gen++;
      const step = 100;
      const places = [];
      for (let i = gen % step; i < n; i += step) {
        rows[i] = makeRow(i + 1, gen);
        places.push(i);
      }
      changedBy.push(places);
      version++;
    },
  };
}

// Resident memory of the browser's renderers, in MB: all of them together (shared pages counted
// in each), and the largest, which is the dashboard's (the others hold blank or helper pages).
async function rendererRssMb(profile) {
  const { execFileSync } = await import('node:child_process');
  const out = execFileSync('ps', ['-eo', 'pid=,rss=,args='], { encoding: 'utf8', maxBuffer: 64 << 20 });
  let kb = 0;
  let most = 0;
  for (const line of out.split('\n')) {
    if (line.includes(profile) && line.includes('--type=renderer')) {
      const rss = Number(line.trim().split(/\s+/)[1]);
      kb += rss;
      most = Math.max(most, rss);
    }
  }
  return { all: Math.round(kb / 1024), page: Math.round(most / 1024) };
}

// CPU seconds the browser's renderers have used so far (user and system), all of them together:
// the dashboard's renderer holds its page and its rows worker.
async function rendererCpuSeconds(profile) {
  const { execFileSync } = await import('node:child_process');
  const { readFileSync } = await import('node:fs');
  const out = execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8', maxBuffer: 64 << 20 });
  let ticks = 0;
  for (const line of out.split('\n')) {
    if (!line.includes(profile) || !line.includes('--type=renderer')) continue;
    try {
      const stat = readFileSync(`/proc/${line.trim().split(/\s+/)[0]}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(rest[11]) + Number(rest[12]);
    } catch {
      // A renderer that has just gone.
    }
  }
  return ticks / 100;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A memory dump of the browser (Chromium's memory-infra, through the DevTools client `devtools`,
// see pipeClient): the dashboard's renderer (the largest) as its allocators' sizes in MB, the top
// level of each (malloc, partition_alloc/partitions/buffer, v8/main, v8/workers, blink_gc, ...).
async function rendererDump(devtools) {
  const chunks = [];
  const collected = new Promise((ok) => devtools.on((m) => m.method === 'Tracing.tracingComplete' && ok(m.params)));
  await devtools.send('Tracing.start', {
    transferMode: 'ReturnAsStream',
    traceConfig: { includedCategories: ['disabled-by-default-memory-infra'], excludedCategories: ['*'], memoryDumpConfig: { triggers: [] } },
  });
  await devtools.send('Tracing.requestMemoryDump', { deterministic: true, levelOfDetail: 'detailed' });
  await devtools.send('Tracing.end');
  const { stream } = await collected;
  for (;;) {
    const r = await devtools.send('IO.read', { handle: stream, size: 1 << 20 });
    chunks.push(r.base64Encoded ? Buffer.from(r.data, 'base64').toString() : r.data);
    if (r.eof) break;
  }
  await devtools.send('IO.close', { handle: stream });
  const text = chunks.join('');
  const trace = JSON.parse(text);
  const events = Array.isArray(trace) ? trace : trace.traceEvents;
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'process_name') names.set(e.pid, e.args.name);
  let best = null;
  for (const e of events) {
    if (e.ph !== 'v' || names.get(e.pid) !== 'Renderer') continue;
    const sizes = {};
    for (const [name, d] of Object.entries(e.args?.dumps?.allocators ?? {})) {
      const size = d.attrs?.size?.value;
      if (size === undefined) continue;
      const depth = name.split('/').length;
      const top = name.startsWith('partition_alloc/partitions/') || name.startsWith('v8/') ? depth === 3 : depth === 1;
      if (top) sizes[name] = Math.round(parseInt(size, 16) / (1 << 20));
    }
    const total = Object.values(sizes).reduce((a, b) => a + b, 0);
    if (!best || total > best.total) best = { total, sizes };
  }
  return best?.sizes ?? null;
}

async function measure(n) {
  const template = await readFile(pagePath, 'utf8');
  const api = apiServer(n, template.replaceAll('{{.Coll}}', 'faculty').replaceAll('{{.Facts}}', JSON.stringify(FACTS)));
  await new Promise((ok) => api.server.listen(0, '127.0.0.1', ok));
  const port = api.server.address().port;
  const url = liveFeed ? `http://127.0.0.1:${port}/` : `http://${POLL_HOST}:${port}/`;
  const profile = await mkdtemp(join(tmpdir(), 'dashboard-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP ${POLL_HOST} 127.0.0.1`],
    viewport: { width: 1280, height: 900 },
  });
  const result = { rows: n };
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const taskSeconds = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const t0 = Date.now();
    await page.goto(url);
    // The first rows painted, then the whole list usable: every row counted by the filters.
    await page.waitForFunction(() => document.querySelector('#tbody tr'), null, { timeout: 600000, polling: 'raf' });
    result.firstRowsS = ((Date.now() - t0) / 1000).toFixed(2);
    await page.waitForFunction((t) => document.getElementById('s-total').textContent === String(t), n, { timeout: 600000 });
    await page.waitForFunction((t) => document.querySelector('[data-f="all"] .n')?.textContent === String(t), n, { timeout: 600000 });
    result.firstLoadS = ((Date.now() - t0) / 1000).toFixed(1);
    // The first screenful at this size, to look at (not measured).
    if (process.env.SHOTS) {
      await mkdir(process.env.SHOTS, { recursive: true });
      await page.screenshot({ path: join(process.env.SHOTS, `dashboard-${n}.png`) });
    }

    // Polls with nothing changed: main-thread time over three polls.
    await sleep(POLL_MS);
    let before = await taskSeconds();
    let c0 = { ...api.counters };
    await sleep(3 * POLL_MS);
    result.unchangedMs = Math.round(((await taskSeconds()) - before) * 1000 / 3);
    result.bytesUnchanged = Math.round((api.counters.bytes - c0.bytes) / 3);

    // Polls with 1 % of the rows changed before each.
    const changer = setInterval(() => api.changeOnePercent(), POLL_MS);
    api.changeOnePercent();
    await sleep(POLL_MS);
    before = await taskSeconds();
    c0 = { ...api.counters };
    await sleep(3 * POLL_MS);
    result.changedMs = Math.round(((await taskSeconds()) - before) * 1000 / 3);
    result.bytesChanged = Math.round((api.counters.bytes - c0.bytes) / 3);
    // The renderers' CPU, all threads, while the queue keeps moving: per cent of one core.
    const cpuFrom = await rendererCpuSeconds(profile);
    const wallFrom = Date.now();
    await sleep(cpuSeconds * 1000);
    result.cpuPct = Math.round((((await rendererCpuSeconds(profile)) - cpuFrom) / ((Date.now() - wallFrom) / 1000)) * 1000) / 10;
    if (!liveMemory) clearInterval(changer);
    await sleep(POLL_MS);

    // Click on a filter until the next frame has been painted.
    const clicks = [];
    for (const f of ['failed', 'done', 'all']) {
      clicks.push(
        await page.evaluate(async (f) => {
          const t = performance.now();
          document.querySelector(`[data-f="${f}"]`).click();
          await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          return performance.now() - t;
        }, f),
      );
    }
    result.clickMs = Math.round(Math.max(...clicks));

    // Typing into the search box, key by key: from the key going down to the next frame (pages
    // of PAGE without the box skip this).
    if (await page.$('#search')) {
    await page.evaluate(() => {
      window.keyTimes = [];
      document.getElementById('search').addEventListener(
        'keydown',
        () => {
          const t = performance.now();
          requestAnimationFrame(() => setTimeout(() => window.keyTimes.push(performance.now() - t), 0));
        },
        true,
      );
    });
    await page.focus('#search');
    for (const q of ['first4242', 'node-3/', 'last7 first']) {
      await page.fill('#search', '');
      for (const ch of q) {
        const seen = await page.evaluate(() => window.keyTimes.length);
        await page.keyboard.type(ch);
        await page.waitForFunction((k) => window.keyTimes.length > k, seen);
      }
    }
    await page.fill('#search', '');
    const keys = (await page.evaluate(() => window.keyTimes)).sort((a, b) => a - b);
    result.searchKeyMedianMs = Math.round(keys[Math.floor(keys.length / 2)]);
    result.searchKeyMaxMs = Math.round(keys[keys.length - 1]);
    }

    // Scroll down through the table for three seconds, one step per frame.
    result.scrollGapMs = Math.round(
      await page.evaluate(async () => {
        const table = document.querySelector('table');
        window.scrollTo(0, table.getBoundingClientRect().top + window.scrollY);
        let last = performance.now();
        let worst = 0;
        const end = last + 3000;
        await new Promise((done) => {
          const step = (t) => {
            worst = Math.max(worst, t - last);
            last = t;
            window.scrollBy(0, 600);
            if (t < end) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        });
        return worst;
      }),
    );

    // Scroll again for six seconds while 1 % of the rows change every poll: the frame gaps' 99th
    // percentile and the longest, polls landing in between.
    {
      const moving = liveMemory ? null : setInterval(() => api.changeOnePercent(), POLL_MS);
      const gaps = await page.evaluate(async () => {
        const table = document.querySelector('table');
        window.scrollTo(0, table.getBoundingClientRect().top + window.scrollY);
        let last = performance.now();
        const seen = [];
        const end = last + 6000;
        let down = true;
        await new Promise((done) => {
          const step = (t) => {
            seen.push(t - last);
            last = t;
            // Down and back up, so that a short table is scrolled all the time too.
            if (window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 1) down = false;
            if (window.scrollY <= 0) down = true;
            window.scrollBy(0, down ? 600 : -600);
            if (t < end) requestAnimationFrame(step);
            else done();
          };
          requestAnimationFrame(step);
        });
        return seen.slice(1);
      });
      if (moving) clearInterval(moving);
      gaps.sort((a, b) => a - b);
      result.scrollLiveP99Ms = Math.round(gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.99))]);
      result.scrollLiveMaxMs = Math.round(gaps[gaps.length - 1]);
    }

    clearInterval(changer);
  } catch (e) {
    result.error = String(e.message || e).split('\n')[0];
  } finally {
    await context.close().catch(() => {});
    await rm(profile, { recursive: true, force: true });
  }
  try {
    if (memoryAt.length && !result.error) await measureMemory(n, api, url, result);
  } catch (e) {
    result.error = String(e.message || e).split('\n')[0];
  } finally {
    api.close();
  }
  return result;
}

// Renderer memory while the page keeps reading its rows (a moving queue with LIVE_MEMORY=1, else
// an unchanged one), at each of MEMORY_AT seconds after the page was opened, in a browser of its
// own driven by a bare DevTools client: Playwright turns on DevTools' Network domain in the page
// and its rows worker, whose agent keeps the body of every response for DevTools (up to its own
// limit of some hundred MB), which on the poll path is a climb of the renderer that no user's
// browser has. This client asks for nothing but collections, heap sizes and memory dumps.
// Each reading follows a collection of the page's heap and the rows worker's, and splits the
// dashboard's renderer into the page's JavaScript heap, the worker's, and the rest (the
// renderer's own memory: the DOM and layout, buffers outside either heap, the network's, code).
async function measureMemory(n, api, url, result) {
  const profile = await mkdtemp(join(tmpdir(), 'dashboard-memory-'));
  const { spawn } = await import('node:child_process');
  const browser = spawn(
    '/usr/bin/chromium',
    ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
      `--host-resolver-rules=MAP ${POLL_HOST} 127.0.0.1`, '--window-size=1280,900', `--user-data-dir=${profile}`, '--remote-debugging-pipe', 'about:blank'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const devtools = pipeClient(browser);
  const changer = liveMemory ? setInterval(() => api.changeOnePercent(), POLL_MS) : null;
  try {
    const { targetId } = await devtools.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId: pageSession } = await devtools.send('Target.attachToTarget', { targetId, flatten: true });
    const page = (method, params) => devtools.send(method, params, pageSession);
    // The rows worker, as it attaches.
    let workerSession = null;
    devtools.on((m) => {
      if (m.method === 'Target.attachedToTarget' && m.params.targetInfo.type === 'worker') {
        workerSession = m.params.sessionId;
        if (devtoolsNetwork) devtools.send('Network.enable', {}, workerSession).catch(() => {});
      }
      if (m.method === 'Target.detachedFromTarget' && m.params.sessionId === workerSession) workerSession = null;
    });
    if (devtoolsNetwork) await page('Network.enable');
    await page('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: false, flatten: true });
    const t0 = Date.now();
    await page('Page.navigate', { url });
    const shown = async () =>
      (await page('Runtime.evaluate', { expression: `document.querySelector('[data-f="all"] .n')?.textContent === '${n}'`, returnByValue: true })).result.value;
    while (!(await shown())) {
      if (Date.now() - t0 > 600000) throw new Error('memory: the page did not show its rows within 10 minutes');
      await sleep(500);
    }
    const mib = (b) => Math.round(b / (1 << 20));
    for (const s of memoryAt) {
      const wait = t0 + s * 1000 - Date.now();
      if (wait > 0) await sleep(wait);
      await page('HeapProfiler.collectGarbage');
      let worker = null;
      if (workerSession) {
        const w = (method) => devtools.send(method, {}, workerSession);
        await w('HeapProfiler.collectGarbage');
        worker = await w('Runtime.getHeapUsage');
      }
      await sleep(1000);
      const mb = await rendererRssMb(profile);
      const heap = await page('Runtime.getHeapUsage');
      result[`rssMb@${s}s`] = mb.all;
      result[`pageRssMb@${s}s`] = mb.page;
      // The page's own JavaScript heap (its rows and what is kept beside them), used and held.
      result[`pageHeapMb@${s}s`] = mib(heap.usedSize);
      result[`pageHeapHeldMb@${s}s`] = mib(heap.totalSize);
      if (worker) {
        result[`workerHeapMb@${s}s`] = mib(worker.usedSize);
        result[`workerHeapHeldMb@${s}s`] = mib(worker.totalSize);
      }
      result[`restMb@${s}s`] = mb.page - mib(heap.totalSize) - (worker ? mib(worker.totalSize) : 0);
      // MEMORY_LOG=1: each reading as it is taken, with the DOM's counts and the renderer's
      // allocators (Chromium's memory dump).
      if (process.env.MEMORY_LOG) {
        const dom = await page('Memory.getDOMCounters');
        const allocators = await rendererDump(devtools).catch((e) => String(e.message || e));
        console.log(JSON.stringify({ s, pageRssMb: mb.page, pageHeap: heap, worker, dom, events: api.counters.events, requests: api.counters.requests, allocators }));
      }
    }
  } finally {
    if (changer) clearInterval(changer);
    await devtools.send('Browser.close').catch(() => {});
    await new Promise((ok) => (browser.exitCode !== null ? ok() : browser.once('exit', ok)));
    await rm(profile, { recursive: true, force: true });
  }
}

// A DevTools client over the browser's pipe (--remote-debugging-pipe: commands go in on its fd 3,
// replies and events come out of its fd 4, each JSON text ended by a NUL): send(method, params,
// sessionId) resolves with the result; on(f) hears every event.
function pipeClient(child) {
  const waiting = new Map();
  const listeners = [];
  let ids = 0;
  let pending = '';
  const input = child.stdio[4];
  input.setEncoding('utf8');
  input.on('data', (chunk) => {
    pending += chunk;
    let at;
    while ((at = pending.indexOf('\0')) >= 0) {
      const m = JSON.parse(pending.slice(0, at));
      pending = pending.slice(at + 1);
      if (m.id === undefined) {
        for (const f of listeners) f(m);
        continue;
      }
      const w = waiting.get(m.id);
      waiting.delete(m.id);
      if (m.error) w?.fail(new Error(`${m.error.message} (${w?.method})`));
      else w?.ok(m.result);
    }
  });
  const gone = () => {
    for (const w of waiting.values()) w.fail(new Error('the browser has gone'));
    waiting.clear();
  };
  child.once('exit', gone);
  return {
    send(method, params = {}, sessionId) {
      return new Promise((ok, fail) => {
        if (child.exitCode !== null) return fail(new Error('the browser has gone'));
        const id = ++ids;
        waiting.set(id, { ok, fail, method });
        child.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
      });
    },
    on(f) {
      listeners.push(f);
    },
  };
}

console.log(`dashboard browser benchmark: page ${pagePath}`);
console.log(`API served by this script (generated rows${etags ? ', ETag/304' : ', no ETags'}), not by the monitor and the test database`);
const results = [];
for (const n of sizes) {
  console.log(`measuring ${n} rows ...`);
  const r = await measure(n);
  console.log(JSON.stringify(r));
  results.push(r);
}
console.table(results);
