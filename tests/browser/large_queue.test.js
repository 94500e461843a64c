// The dashboard on queues too long to draw whole: the table holds only the rows near the view,
// scrolling reaches every row, filters apply at once, polls redraw only what changed, timed polls
// never overlap, and a late reply never draws over a newer one.
//
// The largest queue is served to the page by the test itself (the test database needs about
// 100 µs per row to read), with ETags like the monitor's; the rest runs against the monitor and
// the test database.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';

import { callInPage, connectDb, eventually, launchBrowser, openPage, row, startDatabase, startMonitor, waitForPoll } from './harness.js';

// Row i (1-based) of the generated queue: every seventh failed, the rest cycling through the
// other states.
function bigRow(i, fields = {}) {
  const k = i % 7;
  const status = k === 0 ? 'failed' : k <= 2 ? 'done' : k <= 4 ? 'in_progress' : 'pending';
  return {
    srNo: i,
    firstName: `First${i}`,
    lastName: `Last${i}`,
    email: `person${i}@example.edu`,
    status,
    claimedBy: status === 'in_progress' ? `node-${i % 5}/${i}` : '',
    claimedAt: '2026-10-23T06:00:00Z',
    doneAt: status === 'done' ? '2026-10-23T06:30:00Z' : '0001-01-01T00:00:00Z',
    attempts: status === 'pending' ? 0 : 1,
    error: status === 'failed' ? `error of row ${i}` : '',
    updatedAt: '2026-10-23T06:30:00Z',
    ...fields,
  };
}

function statsOf(rows) {
  const s = { total: rows.length, pending: 0, inProgress: 0, done: 0, failed: 0, nodes: {} };
  for (const r of rows) {
    if (r.status === 'in_progress') {
      s.inProgress++;
      s.nodes[r.claimedBy] = (s.nodes[r.claimedBy] || 0) + 1;
    } else if (r.status in s) s[r.status]++;
  }
  return s;
}

/**
 * Serves /api/rows, /api/stats and /api/stats-all to `page` from `state.rows`, with an ETag per
 * version of the state and 304 to a matching If-None-Match, as the monitor does, and row deltas
 * for /api/rows?since= (the version is the token: the same one gets no changes, any other the
 * whole list, as the monitor may always answer). Counts requests and the requests answered 304 or
 * with no changes; records the POSTs.
 */
async function serveApi(page, state) {
  const seen = { rows: 0, notModified: 0, posts: [] };
  let cache = { version: -1 };
  const bodies = () => {
    if (cache.version !== state.version) {
      const rows = JSON.stringify(state.rows) + '\n';
      const stats = JSON.stringify(statsOf(state.rows)) + '\n';
      cache = { version: state.version, rows, stats };
    }
    return cache;
  };
  await page.route('**/api/**', async (route) => {
    const req = route.request();
    const path = new URL(req.url()).pathname;
    if (req.method() === 'POST') {
      seen.posts.push(new URL(req.url()).pathname + new URL(req.url()).search);
      return route.fulfill({ status: 200, body: 'ok\n' });
    }
    const etag = `"v${state.version}"`;
    const b = bodies();
    if (path === '/api/rows') seen.rows++;
    if (path === '/api/stats-all') {
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ active: 'faculty', faculty: {}, student: {} }) });
    }
    const since = new URL(req.url()).searchParams.get('since');
    if (path === '/api/rows' && since !== null) {
      const token = String(state.version);
      const head = `{"token":"${token}","count":${state.rows.length},`;
      if (since === token) seen.notModified++;
      const body = since === token ? head + '"changes":[]}\n' : head + '"rows":' + b.rows + '}\n';
      return route.fulfill({ contentType: 'application/json', body });
    }
    if (req.headers()['if-none-match'] === etag) {
      seen.notModified++;
      return route.fulfill({ status: 304, headers: { ETag: etag } });
    }
    const body = path === '/api/rows' ? b.rows : b.stats;
    return route.fulfill({ contentType: 'application/json', headers: { ETag: etag }, body });
  });
  return seen;
}

// What the page shows of the table: the drawn lines' numbers, those whose line lies within the
// window below the sticky header, and where the header sits.
function tableView(page) {
  return page.evaluate(() => {
    const head = document.querySelector('thead th').getBoundingClientRect();
    const trs = [...document.querySelectorAll('#tbody tr')];
    const inView = trs
      .filter((tr) => {
        const b = tr.getBoundingClientRect();
        return b.bottom > head.bottom + 1 && b.top < window.innerHeight - 1;
      })
      .map((tr) => Number(tr.cells[0].textContent));
    const drawn = trs.map((tr) => Number(tr.cells[0].textContent));
    const first = trs[0]?.getBoundingClientRect();
    const last = trs[trs.length - 1]?.getBoundingClientRect();
    return {
      drawn,
      inView,
      headTop: head.top,
      // The drawn lines cover the window (from under the header to the bottom), or reach the end.
      coversTop: first ? first.top <= head.bottom + 0.5 : true,
      coversBottom: last ? last.bottom >= Math.min(window.innerHeight, document.querySelector('table').getBoundingClientRect().bottom) - 1.5 : true,
      statuses: trs.map((tr) => tr.querySelector('.pill').classList[1]),
    };
  });
}

function assertConsecutive(nums, what) {
  for (let i = 1; i < nums.length; i++) assert.equal(nums[i], nums[i - 1] + 1, `${what}: ${nums.slice(0, 50)}`);
}

async function scrollTableTo(page, fraction) {
  await page.evaluate((f) => {
    const t = document.querySelector('table').getBoundingClientRect();
    const top = t.top + window.scrollY;
    const span = t.height - window.innerHeight;
    window.scrollTo(0, top + Math.max(0, span) * f);
  }, fraction);
  // Two frames: one for the scroll event's redraw, one for its layout.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe('large queues', { timeout: 240000 }, () => {
  let db, monitor, browser, store;
  const pages = [];

  async function open(url = monitor.url, opts) {
    const p = await openPage(browser, null, opts);
    pages.push(p.page);
    return p;
  }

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

  describe('100,000 rows', () => {
    const N = 100000;
    const state = { version: 1, rows: Array.from({ length: N }, (_, i) => bigRow(i + 1)) };

    it('draws only the rows in view, and scrolling reaches every row with the header in place', async () => {
      const { page, log } = await open();
      const seen = await serveApi(page, state);
      await page.goto(monitor.url);
      await waitForPoll(page, N, 60000);
      let v = await tableView(page);
      assert.ok(v.drawn.length > 10 && v.drawn.length < 200, `drawn ${v.drawn.length}`);
      assert.deepEqual(v.drawn.slice(0, 3), [1, 2, 3]);

      const positions = [0.25, 0.5, 0.999, 1, 0.75, 0];
      for (const f of positions) {
        await scrollTableTo(page, f);
        v = await tableView(page);
        assert.ok(v.drawn.length < 200, `${f}: drawn ${v.drawn.length}`);
        assert.ok(v.inView.length > 5, `${f}: in view ${v.inView}`);
        assertConsecutive(v.drawn, `${f}: drawn`);
        assert.ok(v.coversTop && v.coversBottom, `${f}: the drawn lines cover the window`);
        // Rows in view sit where the scroll position puts them, to within the drawn margin.
        const want = Math.round(f * (N - v.inView.length)) + 1;
        assert.ok(Math.abs(v.inView[0] - want) <= 40, `${f}: first row in view ${v.inView[0]}, about ${want}`);
        if (f > 0) assert.ok(Math.abs(v.headTop) < 0.5, `${f}: header at ${v.headTop}`);
      }
      await scrollTableTo(page, 1);
      v = await tableView(page);
      assert.equal(v.inView[v.inView.length - 1], N, 'the last row is in view at the end');
      assert.ok(seen.rows >= 1);
      assert.deepEqual(log.pageErrors, []);
    });

    it("works a Retry button in the last rows like one in the first", async () => {
      state.rows[N - 2] = bigRow(N - 1, { status: 'failed', error: 'late failure' });
      state.version++;
      const { page } = await open();
      const seen = await serveApi(page, state);
      await page.goto(monitor.url);
      await waitForPoll(page, N, 60000);
      for (const [srNo, fraction] of [[7, 0], [N - 1, 1]]) {
        await scrollTableTo(page, fraction);
        const rowsBefore = seen.rows;
        const nth = await page.$$eval('#tbody tr', (trs, sr) => trs.findIndex((tr) => tr.cells[0].textContent === String(sr)) + 1, srNo);
        assert.ok(nth > 0, `row ${srNo} drawn`);
        await page.click(`#tbody tr:nth-child(${nth}) button`);
        // The action names the collection the page shows.
        await eventually(() => seen.posts.includes(`/api/retry?srNo=${srNo}&seen=failed&coll=faculty`), { what: `retry ${srNo} sent` });
        // The action refreshes at once.
        await eventually(() => seen.rows > rowsBefore, { what: `reload after retry ${srNo}` });
      }
    });

    it('applies a filter at once to every row, and scrolls through the filtered rows', async () => {
      const { page, log } = await open();
      await serveApi(page, state);
      await page.goto(monitor.url);
      await waitForPoll(page, N, 60000);
      const want = state.rows.filter((r) => r.status === 'failed').map((r) => r.srNo);
      await scrollTableTo(page, 0.5);
      const clicked = await page.evaluate(() => {
        document.querySelector('[data-f="failed"]').click();
        return [...document.querySelectorAll('#tbody tr')].map((tr) => tr.querySelector('.pill').classList[1]);
      });
      assert.ok(clicked.length > 0 && clicked.every((s) => s === 'failed'), `statuses at once: ${clicked}`);
      for (const f of [0, 0.5, 1]) {
        await scrollTableTo(page, f);
        const v = await tableView(page);
        assert.ok(v.statuses.every((s) => s === 'failed'), `${f}: ${v.statuses}`);
        // The drawn rows are consecutive failed rows of the whole list.
        const at = want.indexOf(v.drawn[0]);
        assert.ok(at >= 0, `${f}: ${v.drawn[0]} is a failed row`);
        assert.deepEqual(v.drawn, want.slice(at, at + v.drawn.length), `${f}`);
        assert.ok(v.coversTop && v.coversBottom, `${f}: the drawn lines cover the window`);
        if (f === 1) assert.equal(v.inView[v.inView.length - 1], want[want.length - 1]);
      }
      await page.click('[data-f="all"]');
      const v = await tableView(page);
      assertConsecutive(v.drawn, 'all again');
      assert.deepEqual(log.pageErrors, []);
    });
  });

  describe('polls against the monitor', () => {
    const N = 600;
    const seed = () =>
      Array.from({ length: N }, (_, i) => {
        const srNo = i + 1;
        return srNo % 10 === 0 ? row(srNo, { status: 'failed', error: `failure ${srNo}` }) : row(srNo, { updatedAt: new Date(0) });
      });

    // Records every change of the page's markup except the "updated" time, which every poll sets.
    const watchMutations = (page) =>
      page.evaluate(() => {
        window.mutationsSeen = [];
        new MutationObserver((list) => {
          for (const m of list) {
            const where = m.target.nodeType === 1 ? m.target : m.target.parentElement;
            if (where && where.closest('#last-updated')) continue;
            window.mutationsSeen.push(`${m.type} ${where?.id || where?.tagName} ${m.attributeName || ''}`);
          }
        }).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      });

    it('redraws nothing on an unchanged poll, and only a changed row when one changes', async () => {
      await store.reset({ faculty: seed() });
      const { page, log } = await open(monitor.url, { polling: true });
      const responses = [];
      const bodies = [];
      page.on('response', (r) => {
        if (new URL(r.url()).pathname !== '/api/rows') return;
        responses.push(r.status());
        r.text().then((t) => bodies.push(t), () => {});
      });
      await page.goto(monitor.url);
      await waitForPoll(page, N);
      await page.waitForFunction(() => document.getElementById('o-f-total').textContent !== '—');
      const drawn = await page.$$eval('#tbody tr', (trs) => trs.length);
      assert.ok(drawn < N, `drawn ${drawn} of ${N}`);
      // Mark every drawn line, to tell later which were replaced.
      await page.$$eval('#tbody tr', (trs) => trs.forEach((tr) => (tr.dataset.seen = '1')));
      await watchMutations(page);
      const polls = responses.length;
      await eventually(() => responses.length >= polls + 2, { what: 'two more polls', timeoutMs: 12000 });
      await page.waitForTimeout(200);
      assert.deepEqual(await page.evaluate(() => window.mutationsSeen), []);
      // The monitor answered the unchanged rows with a delta of no rows.
      assert.ok(
        bodies.slice(polls).some((t) => /^\{"token":"\d+","count":\d+,"changes":\[\]\}\n$/.test(t)),
        `replies of unchanged polls: ${bodies.slice(polls).map((t) => t.slice(0, 60))}`,
      );

      // Row 5 fails: its line alone is replaced.
      await store.coll('faculty').updateOne({ _id: 5 }, { $set: { status: 'failed', error: 'changed', attempts: 4 } });
      await page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(5) .pill')?.classList.contains('failed'));
      const lines = await page.$$eval('#tbody tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.dataset.seen ?? '']));
      const replaced = lines.filter(([, seen]) => seen !== '1').map(([sr]) => sr);
      assert.deepEqual(replaced, ['5']);
      assert.deepEqual((await page.$$eval('#tbody tr:nth-child(5) td', (tds) => tds.map((td) => td.textContent))).slice(3, 7), [
        'failed',
        '—',
        '4',
        'changed',
      ]);
      // Counts and rows are separate reads: the count may follow a poll later.
      await page.waitForFunction((n) => document.getElementById('s-fail').textContent === n, String(N / 10 + 1));
      assert.deepEqual(log.pageErrors, []);
      assert.deepEqual(log.consoleErrors, []);
    });

    const withoutWorker = [
      { how: 'no Worker', init: () => delete window.Worker },
      {
        how: 'a Worker that fails',
        init: () => {
          const Real = window.Worker;
          window.Worker = class extends Real {
            constructor() {
              super(URL.createObjectURL(new Blob(['throw new Error("blocked")'], { type: 'text/javascript' })));
            }
          };
        },
        consoleError: /rows worker failed/,
      },
    ];
    for (const c of withoutWorker) {
      it(`reads the rows itself with ${c.how}`, async () => {
        await store.reset({ faculty: seed() });
        const { page, log } = await open(monitor.url, { polling: true });
        await page.addInitScript(c.init);
        const responses = [];
        page.on('response', (r) => r.url().endsWith('/api/rows') && responses.push(r.status()));
        await page.goto(monitor.url);
        await waitForPoll(page, N);
        await page.waitForFunction(() => document.querySelector('#tbody tr:first-child td')?.textContent === '1');
        await eventually(() => responses.includes(304), { what: 'an unchanged poll answered 304', timeoutMs: 12000 });
        await store.coll('faculty').updateOne({ _id: 2 }, { $set: { status: 'done', doneAt: new Date() } });
        await page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(2) .pill')?.classList.contains('done'));
        assert.deepEqual(log.pageErrors, []);
        if (c.consoleError) assert.ok(log.consoleErrors.some((e) => c.consoleError.test(e)), `${log.consoleErrors}`);
      });
    }

    it('never has two timed polls in flight against a slow server', async () => {
      await store.reset({ faculty: seed() });
      const { page } = await open(monitor.url, { polling: true });
      // Both reads of a poll are slowed: the rows may be read in order by a worker, which alone
      // would keep their reads from overlapping, but the counts are read by the page itself.
      const inFlight = { '/api/rows': 0, '/api/stats': 0 };
      const most = { '/api/rows': 0, '/api/stats': 0 };
      let started = 0;
      await page.route(/\/api\/(rows|stats)(\?|$)/, async (route) => {
        const path = new URL(route.request().url()).pathname;
        if (path === '/api/rows') started++;
        inFlight[path]++;
        most[path] = Math.max(most[path], inFlight[path]);
        // Slower than two poll intervals.
        await new Promise((r) => setTimeout(r, 7000));
        inFlight[path]--;
        await route.continue().catch(() => {});
      });
      await page.goto(monitor.url);
      await waitForPoll(page, N, 20000);
      await eventually(() => started >= 3, { what: 'three polls', timeoutMs: 30000 });
      assert.deepEqual(most, { '/api/rows': 1, '/api/stats': 1 });
    });

    it('never draws an older reply over a newer one', async () => {
      await store.reset({ faculty: seed() });
      const { page, log } = await open();
      let stallNext = false;
      const stalled = [];
      await page.route('**/api/stats', async (route) => {
        if (!stallNext) return route.continue();
        stallNext = false;
        // Fetch the reply now (the older state), deliver it after the newer one.
        const old = await route.fetch();
        stalled.push(async () => route.fulfill({ response: old }));
      });
      await page.goto(monitor.url);
      await waitForPoll(page, N);
      stallNext = true;
      // A poll starts and reads the queue as it is now...
      await callInPage(page, 'load', function start() {
        this();
      });
      await eventually(() => stalled.length === 1, { what: 'stalled reply' });
      // ...the queue grows, and an action's refresh shows it...
      await store.coll('faculty').insertOne(row(N + 1));
      await callInPage(page, 'load', function start() {
        this();
      });
      await waitForPoll(page, N + 1);
      assert.equal(await page.$$eval('#tbody tr', (trs) => trs.length) > 0, true);
      // ...then the first poll's reply arrives, and is not drawn.
      await stalled[0]();
      await page.waitForTimeout(500);
      assert.equal(await page.$eval('#s-total', (e) => e.textContent), String(N + 1));
      assert.deepEqual(log.pageErrors, []);
    });
  });
});
