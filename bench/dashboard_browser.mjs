// The dashboard in Debian's Chromium on queues of 1,000 to 1,000,000 rows: main-thread time per
// poll (unchanged, and with 1 % of the rows changed), click on a filter to paint, typing into the
// search box (key down to the next frame, per key; target at most 50 ms at 100,000 rows), the
// longest frame gap while scrolling (and the 99th percentile and longest while the queue moves),
// the renderers' CPU while 1 % of the rows change every poll,
// renderer memory (all renderers, and the page's alone, and the page's JavaScript heap after a
// collection), and bytes per poll.
//
// The API is served by a small static server of this script from generated rows (with ETags and
// 304 like the monitor's): the test database needs about 100 µs per row per read, so the browser's
// side is measured alone. The page is the joined template given by PAGE (default: the build's,
// build/cmd_monitor/page/index.html, made by ./scripts/build.sh), with the facts of the working tree.
//
//   node bench/dashboard_browser.mjs                      # every size
//   SIZES="1000 10000" MEMORY_AT="30" node bench/dashboard_browser.mjs
//   PAGE=/tmp/old_index.html node bench/dashboard_browser.mjs
//   SHOTS=/tmp/shots SIZES="1000 100000" node bench/dashboard_browser.mjs   # and a picture per size
//   ETAGS=0 PAGE=/tmp/old_index.html node bench/dashboard_browser.mjs   # a server without ETags
//   LIVE_MEMORY=1 MEMORY_AT="60 600 1800" SIZES=100000 node bench/dashboard_browser.mjs
//                        # memory over 30 minutes of a queue moving 1 % every 3 s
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
async function streamList(res, rows, head, tail) {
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
    res.end(b);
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
  const counters = { bytes: 0, requests: 0, notModified: 0 };
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (!path.startsWith('/api/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(pageHtml);
    }
    if (req.method === 'POST') return res.end('ok\n');
    const b = bodies();
    const since = new URL(req.url, 'http://x').searchParams.get('since');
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

async function measure(n) {
  const template = await readFile(pagePath, 'utf8');
  const api = apiServer(n, template.replaceAll('{{.Coll}}', 'faculty').replaceAll('{{.Facts}}', JSON.stringify(FACTS)));
  await new Promise((ok) => api.server.listen(0, '127.0.0.1', ok));
  const url = `http://127.0.0.1:${api.server.address().port}/`;
  const profile = await mkdtemp(join(tmpdir(), 'dashboard-bench-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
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

    // Renderer memory while the page keeps polling (a moving queue with LIVE_MEMORY=1, else an
    // unchanged one).
    for (const s of memoryAt) {
      const wait = t0 + s * 1000 - Date.now();
      if (wait > 0) await sleep(wait);
      const mb = await rendererRssMb(profile);
      result[`rssMb@${s}s`] = mb.all;
      result[`pageRssMb@${s}s`] = mb.page;
      // The page's own JavaScript heap (its rows and what is kept beside them), after a collection.
      await cdp.send('HeapProfiler.collectGarbage');
      result[`pageHeapMb@${s}s`] = Math.round((await cdp.send('Runtime.getHeapUsage')).usedSize / (1 << 20));
    }
    clearInterval(changer);
  } catch (e) {
    result.error = String(e.message || e).split('\n')[0];
  } finally {
    await context.close().catch(() => {});
    await rm(profile, { recursive: true, force: true });
    api.server.close();
  }
  return result;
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
