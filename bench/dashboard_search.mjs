// Typing into the dashboard's search box with 100,000 rows loaded: the time from each key going
// down to the next frame drawn after the table followed, in Debian's Chromium, and the page's
// main-thread CPU time for it (which a busy machine does not inflate). Target: at most 50 ms per
// keystroke.
//
//   node bench/dashboard_search.mjs [ROWS]     (after `cd tests/browser && npm ci` and a build)
//
// The rows are served to the page by this script (the monitor serves the page itself), so the
// test database's read time does not count; polls after the first answer 304, as the monitor's
// do for an unchanged queue. Loopback only.

import { launchBrowser, openPage, startDatabase, startMonitor } from '../tests/browser/harness.js';

const N = Number(process.argv[2] || 100000);
const TARGET_MS = 50;
const first = ['Zoë', 'Jürgen', 'Ana', 'François', 'Bo', 'Søren', 'Łukasz', 'Chloé', 'Amara', 'Nikhil', 'Keiko', 'Emeka'];
const last = ['Okafor', 'Müller', 'Quinn', 'Ångström', 'Santos', 'Tanaka', 'Usman', 'Varga', 'Weber', 'Xu', 'Yılmaz', 'Zhou'];
const queries = ['zoe okafor', 'muller', 'person4242@', '4242', 'node-3/', 'jurgen mul'];

function queue(now) {
  const rows = [];
  for (let i = 1; i <= N; i++) {
    const k = i % 7;
    const status = k === 0 ? 'failed' : k <= 2 ? 'done' : k <= 4 ? 'in_progress' : 'pending';
    const node = `node-${i % 5}/${1000 + (i % 50)}`;
    rows.push({
      srNo: i,
      firstName: first[i % first.length],
      lastName: last[(i * 7) % last.length],
      email: `person${i}@example.edu`,
      status,
      claimedBy: status === 'pending' ? '' : node,
      claimedAt: new Date(now - (i % 30) * 60000).toISOString(),
      doneAt: status === 'done' ? new Date(now - (i % 120) * 30000).toISOString() : '0001-01-01T00:00:00Z',
      attempts: 1,
      error: status === 'failed' ? `timeout after ${i % 60}s for row ${i}` : '',
      updatedAt: new Date(now).toISOString(),
    });
  }
  return rows;
}

function statsOf(rows) {
  const s = { total: rows.length, pending: 0, inProgress: 0, done: 0, failed: 0, nodes: {} };
  for (const r of rows) {
    if (r.status === 'in_progress') {
      s.inProgress++;
      s.nodes[r.claimedBy] = (s.nodes[r.claimedBy] || 0) + 1;
    } else s[r.status]++;
  }
  return s;
}

const pct = (xs, p) => xs[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

const rows = queue(Date.now());
const bodies = { '/api/rows': JSON.stringify(rows), '/api/stats': JSON.stringify(statsOf(rows)), '/api/stats-all': '{}' };
const db = await startDatabase();
const monitor = await startMonitor(db.uri);
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, null);
  await page.route('**/api/**', (route) => {
    const path = new URL(route.request().url()).pathname;
    const tag = `"${path}"`;
    if (route.request().headers()['if-none-match'] === tag) return route.fulfill({ status: 304, headers: { ETag: tag } });
    return route.fulfill({ contentType: 'application/json', headers: { ETag: tag }, body: bodies[path] ?? 'null' });
  });
  await page.goto(monitor.url);
  await page.waitForFunction((n) => document.getElementById('s-total').textContent === String(n), N, { timeout: 120000 });
  // Let the page settle (it folds the rows' texts for search while idle).
  await page.waitForTimeout(3000);
  await page.evaluate(() => {
    window.keyTimes = [];
    document.getElementById('search').addEventListener(
      'keydown',
      () => {
        const t0 = performance.now();
        requestAnimationFrame(() => setTimeout(() => window.keyTimes.push(performance.now() - t0), 0));
      },
      true,
    );
  });
  // Durations counted in the main thread's CPU time.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const cpuNow = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  const all = [];
  const cpuAll = [];
  for (const q of queries) {
    await page.fill('#search', '');
    // Clearing the box is not a key of this query: its frame is waited for and left out.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20))));
    await page.evaluate(() => (window.keyTimes = []));
    const cpu = [];
    for (const ch of q) {
      const before = await page.evaluate(() => window.keyTimes.length);
      const c0 = await cpuNow();
      await page.keyboard.type(ch);
      await page.waitForFunction((n) => window.keyTimes.length > n, before);
      cpu.push((await cpuNow()) - c0);
    }
    cpuAll.push(...cpu);
    const times = await page.evaluate(() => window.keyTimes);
    const shown = await page.$eval('[data-f="all"] .n', (e) => e.textContent);
    all.push(...times);
    const sorted = [...times].sort((a, b) => a - b);
    console.log(
      `"${q}": ${shown} rows match; per key ms: median ${pct(sorted, 50).toFixed(1)}, max ${sorted.at(-1).toFixed(1)}` +
        ` (${times.map((t) => t.toFixed(0)).join(' ')}); CPU ms ${cpu.map((t) => t.toFixed(0)).join(' ')}`,
    );
  }
  all.sort((a, b) => a - b);
  cpuAll.sort((a, b) => a - b);
  const median = pct(all, 50);
  const p90 = pct(all, 90);
  console.log(
    `search typing, ${N} rows, ${all.length} keys: median ${median.toFixed(1)} ms, p90 ${p90.toFixed(1)} ms, max ${all.at(-1).toFixed(1)} ms;` +
      ` target ${TARGET_MS} ms: ${p90 <= TARGET_MS ? 'met' : 'NOT met'} (p90)`,
  );
  console.log(
    `main-thread CPU per key: median ${pct(cpuAll, 50).toFixed(1)} ms, p90 ${pct(cpuAll, 90).toFixed(1)} ms, max ${cpuAll.at(-1).toFixed(1)} ms` +
      ` (includes any poll that fell between two keys)`,
  );
} finally {
  await browser.close();
  await monitor.stop();
  await db.destroy();
}
