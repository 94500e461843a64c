// A live poll costs what changed: the page follows a moving queue through row deltas and whole
// lists and ends with exactly the monitor's rows; a hidden page polls seldom and catches up when
// it is shown again.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, afterEach, before, describe, it } from 'node:test';

import { connectDb, eventually, launchBrowser, openPage, pageRows, row, startDatabase, startMonitor, switchTo, waitForPoll } from './harness.js';

const STATUSES = ['pending', 'in_progress', 'done', 'failed'];

// A server of the test's own in the monitor's place: the monitor's page, and a queue of `n` pending
// rows whose whole list `sendRows(res)` writes (as {"token":"1",...}); a delta for token 1 says
// nothing changed. Resolves with the server, listening on a free loopback port.
async function fakeMonitor(html, n, sendRows) {
  const server = createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    if (!u.pathname.startsWith('/api/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(html);
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'X-Vorn-Collection': 'faculty' });
    if (u.pathname === '/api/rows') {
      if (u.searchParams.get('since') === '1') return res.end(`{"token":"1","count":${n},"changes":[]}`);
      return sendRows(res);
    }
    if (u.pathname === '/api/stats') return res.end(JSON.stringify({ total: n, pending: n, inProgress: 0, done: 0, failed: 0, nodes: {} }));
    res.end(JSON.stringify({ active: 'faculty', faculty: {}, student: {} }));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return server;
}

describe('live cost', { timeout: 240000 }, () => {
  let db, monitor, browser, store;
  const pages = [];

  before(async () => {
    db = await startDatabase();
    monitor = await startMonitor(db.uri);
    browser = await launchBrowser();
    store = await connectDb(db.uri);
  });

  after(async () => {
    await store?.close();
    await browser?.close();
    await monitor?.stop();
    await db?.destroy();
  });

  afterEach(async () => {
    for (const p of pages.splice(0)) await p.close();
  });

  async function open(opts) {
    const p = await openPage(browser, monitor.url, opts);
    pages.push(p.page);
    return p;
  }

  it('follows a moving queue through deltas and whole lists, and ends equal to /api/rows', async () => {
    const N = 2000;
    await store.reset({ faculty: Array.from({ length: N }, (_, i) => row(i + 1)), student: [] });
    await switchTo(monitor, 'faculty');
    const { page, log } = await open({ polling: true });
    const kinds = { changes: 0, rows: 0 };
    // The page's reads of the rows (through its worker), in the order they were sent.
    const reads = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/rows' && u.searchParams.has('since')) reads.push(r);
    });
    page.on('response', (r) => {
      const u = new URL(r.url());
      if (u.pathname !== '/api/rows' || !u.searchParams.has('since')) return;
      r.text().then(
        (t) => {
          if (t.includes('"changes":')) kinds.changes++;
          else if (t.includes('"rows":')) kinds.rows++;
        },
        () => {},
      );
    });
    await waitForPoll(page, N);

    // About 1 % of the rows move along the worker cycle at each step; now and then a row is added.
    // Each step waits for a read of the rows sent after its writes, so that the page follows every
    // step through a poll of its own.
    let total = N;
    for (let step = 0; step < 10; step++) {
      const ops = [];
      for (let k = 0; k < N / 100; k++) {
        const id = 1 + Math.floor(Math.random() * total);
        const status = STATUSES[(step + k) % STATUSES.length];
        ops.push({ updateOne: { filter: { _id: id }, update: { $set: { status, claimedBy: `node-${k % 5}/1`, updatedAt: new Date() } } } });
      }
      await store.coll('faculty').bulkWrite(ops);
      if (step % 4 === 3) await store.coll('faculty').insertOne(row(++total));
      const from = reads.length;
      await eventually(() => reads.length > from, { what: `a read of the rows after step ${step}` });
      await (await reads[from].response())?.finished();
    }
    await eventually(async () => (await pageRows(page)).length === total, { what: 'every row', timeoutMs: 20000 });
    // Once the queue rests, the next poll shows exactly what the monitor reads (the page holds
    // date-times to the millisecond, in one form).
    const toMs = (t) => (t === '0001-01-01T00:00:00Z' ? t : new Date(t).toISOString());
    const want = (await fetch(monitor.url + 'api/rows').then((r) => r.json())).map((r) => ({
      ...r,
      claimedAt: toMs(r.claimedAt),
      doneAt: toMs(r.doneAt),
      updatedAt: toMs(r.updatedAt),
    }));
    await eventually(async () => JSON.stringify(await pageRows(page)) === JSON.stringify(want), {
      what: 'the page equal to /api/rows',
      timeoutMs: 20000,
    });
    assert.ok(kinds.changes > 0, `row deltas: ${JSON.stringify(kinds)}`);
    assert.ok(kinds.rows > 0, `whole lists: ${JSON.stringify(kinds)}`);
    assert.deepEqual(log.pageErrors, []);
  });

  it('polls seldom while hidden and at once when shown again', async () => {
    await store.reset({ faculty: [row(1), row(2)], student: [] });
    await switchTo(monitor, 'faculty');
    const { page } = await open({ polling: true });
    const asked = [];
    page.on('request', (r) => new URL(r.url()).pathname === '/api/stats' && asked.push(Date.now()));
    await waitForPoll(page, 2);
    // A poll seen at the shown pace, the last before the page is hidden.
    await eventually(() => asked.length > 0, { what: 'a poll seen while shown' });
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { value: h, configurable: true });
        Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    await setHidden(true);
    const hiddenAt = Date.now();
    const lastShown = asked.at(-1);
    // The next poll comes at the hidden pace (30 s after the last one, less half an interval), not
    // at the 3 s pace; until then, and at it, the page does not call itself out of date.
    await eventually(() => asked.some((t) => t > hiddenAt + 500), { what: 'a poll while hidden', timeoutMs: 45000, intervalMs: 250 });
    const firstHidden = asked.find((t) => t > hiddenAt + 500);
    assert.ok(firstHidden - lastShown >= 27000, `a poll while hidden ${firstHidden - lastShown} ms after the last one shown`);
    assert.equal(await page.$eval('#not-current', (e) => e.hidden), true);

    await store.coll('faculty').insertOne(row(3));
    const shownAt = Date.now();
    await setHidden(false);
    await waitForPoll(page, 3, 2500);
    assert.ok(asked.some((t) => t >= shownAt && t < shownAt + 1000), 'a poll at once when shown');
  });

  it('scrolls a 1,000,000-row queue with the wheel, and reaches its last row', async () => {
    // The rows, with as few fields as the page needs, from a server of the test's own that also
    // serves the monitor's page: the monitor itself would take minutes to read so many.
    const N = 1000000;
    const html = await fetch(monitor.url).then((r) => r.text());
    const rows = Buffer.from(JSON.stringify(Array.from({ length: N }, (_, i) => ({ srNo: i + 1, status: 'pending' }))));
    const server = await fakeMonitor(html, N, (res) =>
      res.end(Buffer.concat([Buffer.from(`{"token":"1","count":${N},"rows":`), rows, Buffer.from('}')])),
    );
    try {
      const { page, log } = await openPage(browser, `http://127.0.0.1:${server.address().port}/`);
      pages.push(page);
      await page.setViewportSize({ width: 1200, height: 900 });
      await waitForPoll(page, N, 60000);
      await page.waitForFunction(() => document.querySelector('#tbody tr'));
      // The number of the first row shown below the table's header, in the page.
      const firstShownIn = () => {
        const head = document.querySelector('thead th').getBoundingClientRect();
        const tr = [...document.querySelectorAll('#tbody tr')].find((t) => t.getBoundingClientRect().bottom > head.bottom + 1);
        return Number(tr?.cells[0].textContent);
      };
      await page.mouse.move(600, 600);
      let before = await page.evaluate(firstShownIn);
      for (let step = 0; step < 5; step++) {
        for (let i = 0; i < 4; i++) await page.mouse.wheel(0, 300);
        // Each step of the wheel brings later rows under the header.
        const moved = await page.waitForFunction(
          ([f, b]) => {
            const now = new Function('return (' + f + ')()')();
            return now > b ? now : false;
          },
          [String(firstShownIn), before],
          { timeout: 10000 },
        );
        const now = await moved.jsonValue();
        assert.ok(now > before, `wheel step ${step}: first row ${before} -> ${now}`);
        before = now;
      }
      await page.keyboard.press('End');
      await page.waitForFunction((n) => [...document.querySelectorAll('#tbody tr')].some((tr) => tr.cells[0].textContent === String(n)), N, {
        timeout: 10000,
      });
      assert.deepEqual(log.pageErrors, []);
    } finally {
      server.close();
    }
  });

  it('paints the first rows of a whole list before the rest of it has come', async () => {
    const N = 5000;
    const html = await fetch(monitor.url).then((r) => r.text());
    const list = Array.from({ length: N }, (_, i) => ({ srNo: i + 1, firstName: `F${i + 1}`, status: 'pending' }));
    const body = `{"token":"1","count":${N},"rows":${JSON.stringify(list)}}`;
    // The reply's first 200 rows are sent at once; the rest waits until the test releases it.
    const cut = body.indexOf(`{"srNo":201,`);
    let release;
    const released = new Promise((ok) => (release = ok));
    const server = await fakeMonitor(html, N, (res) => {
      res.write(body.slice(0, cut));
      released.then(() => res.end(body.slice(cut)));
    });
    try {
      const { page, log } = await openPage(browser, `http://127.0.0.1:${server.address().port}/`);
      pages.push(page);
      // The first rows show while the rest of the reply is held.
      await page.waitForFunction(() => document.querySelector('#tbody tr')?.cells[0].textContent === '1', null, { timeout: 15000 });
      const shown = await page.$$eval('#tbody tr', (trs) => trs.map((tr) => Number(tr.cells[0].textContent)));
      assert.ok(shown.length > 0 && shown.length <= 200, `rows shown ahead: ${shown.length}`);
      assert.deepEqual(shown, shown.map((_, i) => i + 1));
      release();
      // Then the whole list, counted by the filters.
      await page.waitForFunction((n) => document.querySelector('[data-f="all"] .n').textContent === String(n), N, { timeout: 15000 });
      await page.keyboard.press('End');
      await page.waitForFunction((n) => [...document.querySelectorAll('#tbody tr')].some((tr) => tr.cells[0].textContent === String(n)), N, {
        timeout: 10000,
      });
      assert.deepEqual(log.pageErrors, []);
    } finally {
      release();
      server.close();
    }
  });
});
