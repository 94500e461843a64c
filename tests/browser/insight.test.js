// What the dashboard tells an operator beyond the counts: throughput and time to finish, failures
// grouped by cause, search, stale claims, per-node work and the view's state in the address. The
// page's clock is frozen at the moment the rows were seeded, so every time-based answer is known.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';

import {
  connectDb,
  eventually,
  launchBrowser,
  NEVER,
  openPage,
  row,
  startDatabase,
  startMonitor,
  switchTo,
  tableText,
  waitForPoll,
} from './harness.js';

const MIN = 60 * 1000;

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const counts = (page) =>
  page.$$eval('[data-f]', (bs) => Object.fromEntries(bs.map((b) => [b.dataset.f, Number(b.querySelector('.n').textContent)])));
const srNos = async (page) => (await tableText(page)).map((r) => Number(r[0]));

describe('operator insight', { timeout: 240000 }, () => {
  let db, monitor, browser, store, now;
  const pages = [];

  // A page whose clock stands still at `now` (timers still run, so polls go on).
  async function open({ hash = '', colorScheme = 'dark' } = {}) {
    const p = await openPage(browser, null, { colorScheme });
    pages.push(p.page);
    await p.page.clock.setFixedTime(new Date(now));
    await p.page.goto(monitor.url + hash);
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

  beforeEach(async () => {
    now = Date.now();
    await switchTo(monitor, 'faculty');
  });

  afterEach(async () => {
    for (const p of pages.splice(0)) await p.close();
  });

  describe('on the page', () => {
    it('shows the rate, the time to finish and the chart for a known queue', async () => {
      const rows = [];
      let n = 0;
      // 30 rows done in the last 10 minutes (3 a minute), 12 more 20 to 31 minutes ago, and rows
      // whose done time is missing or never set.
      for (let i = 0; i < 30; i++) rows.push(row(++n, { status: 'done', doneAt: new Date(now - (i / 3 + 0.1) * MIN) }));
      for (let i = 0; i < 12; i++) rows.push(row(++n, { status: 'done', doneAt: new Date(now - (20 + i) * MIN) }));
      rows.push(row(++n, { status: 'done', doneAt: NEVER }));
      rows.push(row(++n, { status: 'done', doneAt: undefined }));
      for (let i = 0; i < 300; i++) rows.push(row(++n));
      for (let i = 0; i < 90; i++) rows.push(row(++n, { status: 'in_progress', claimedBy: 'node-1/1', claimedAt: new Date(now - MIN) }));
      await store.reset({ faculty: rows });
      const { page, log } = await open();
      await waitForPoll(page, n);
      assert.equal(await page.textContent('#tp-rate'), '3.0');
      assert.equal(await page.textContent('#tp-eta'), 'about 2 h 10 min');
      // One bar per minute with done rows, the last ten 3 high, the older ones 1 high.
      const bars = await page.$$eval('#tp-chart rect', (rs) => rs.map((r) => [Number(r.getAttribute('x')), Number(r.getAttribute('height'))]));
      assert.equal(bars.length, 22);
      for (const [x, h] of bars) assert.equal(h, x > 500 ? 60 : 20, `bar at ${x}`);
      // The chart is an image whose name is the text beside it.
      const alt = await page.$eval('#tp-chart', (s) => [s.getAttribute('role'), document.getElementById(s.getAttribute('aria-labelledby')).textContent]);
      assert.deepEqual(alt, ['img', 'Rows done per minute over the last 60 minutes: 42 in all, at most 3 in one minute, 30 in the last 10 minutes.']);
      assert.match(await page.textContent('.insight'), /last 10 minutes, per minute/);

      // Once nothing has been done for ten minutes the rate is 0 and there is no estimate.
      await page.clock.setFixedTime(new Date(now + 11 * MIN));
      await page.waitForFunction(() => document.getElementById('tp-rate').textContent === '0');
      assert.equal(await page.textContent('#tp-eta'), '—');
      assert.deepEqual(log.pageErrors, []);
    });

    it('groups failures on the page, keeps markup as text and filters the table by a group', async () => {
      const rows = [
        row(1, { status: 'failed', error: 'timeout after 30s for row 1' }),
        row(2, { status: 'failed', error: '<img src=x onerror="window.hacked=1">' }),
        row(3, { status: 'failed', error: 'timeout after 30s for row 3' }),
        row(4, { status: 'done', doneAt: new Date(now - MIN) }),
        row(5, { status: 'failed', error: 'timeout after 45s for row 5' }),
        row(6, { status: 'failed', error: 'bounce from a@b.example' }),
        row(7, { status: 'failed', error: 'bounce from c@d.example' }),
        row(8),
      ];
      await store.reset({ faculty: rows });
      const { page, log } = await open();
      await waitForPoll(page, 8);
      const groups = await page.$$eval('#groups .group', (bs) => bs.map((b) => [b.querySelector('b').textContent, b.querySelector('.ex').textContent]));
      assert.deepEqual(groups, [
        ['3', 'timeout after 30s for row 1'],
        ['1', '<img src=x onerror="window.hacked=1">'],
        ['2', 'bounce from a@b.example'],
      ].sort((a, b) => b[0] - a[0]));
      assert.equal(await page.evaluate(() => window.hacked), undefined);
      assert.equal(await page.$$eval('#groups img', (is) => is.length), 0);

      // By keyboard: focus the group, press Enter; the table shows its rows, pressed again all.
      await page.focus('#groups .group >> nth=0');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('#tbody tr').length === 3);
      assert.deepEqual(await srNos(page), [1, 3, 5]);
      assert.equal(await page.getAttribute('#groups .group >> nth=0', 'aria-pressed'), 'true');
      assert.deepEqual(await counts(page), { all: 3, pending: 0, in_progress: 0, done: 0, failed: 3 });
      // The selection survives a poll.
      await store.coll('faculty').insertOne(row(9, { status: 'failed', error: 'timeout after 1s for row 9' }));
      await waitForPoll(page, 9);
      assert.deepEqual(await srNos(page), [1, 3, 5, 9]);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('#tbody tr').length === 9);

      // A selected group whose rows are all requeued stays listed with 0 until it is unselected.
      await page.click('#groups .group:has-text("window.hacked")');
      assert.deepEqual(await srNos(page), [2]);
      await store.coll('faculty').updateOne({ _id: 2 }, { $set: { status: 'pending', error: '' } });
      await page.waitForFunction(() => document.getElementById('s-pending').textContent === '2');
      assert.deepEqual(await srNos(page), []);
      const ghost = '#groups .group[aria-pressed="true"]';
      assert.deepEqual(await page.$eval(ghost, (b) => [b.querySelector('b').textContent, b.querySelector('.ex').textContent]), ['0', '<img src=x onerror=<quoted>>']);
      await page.click(ghost);
      assert.equal((await srNos(page)).length, 9);
      assert.equal(await page.$$eval('#groups .group', (bs) => bs.length), 2);
      assert.deepEqual(log.pageErrors, []);
    });

    it('finds rows by name with accents, number, e-mail or node while typing, and counts under the search', async () => {
      const rows = [
        row(1, { firstName: 'Zoë', lastName: 'Okafor', status: 'done', doneAt: new Date(now - MIN) }),
        row(2, { firstName: 'Zoe', lastName: 'Petrov' }),
        row(3, { firstName: 'ZOË', lastName: 'Quinn', status: 'failed', error: 'x' }),
        row(4, { firstName: 'Chloé', lastName: 'Zoellner', status: 'in_progress', claimedBy: 'node-7/70', claimedAt: new Date(now - MIN) }),
        row(5, { firstName: 'Jürgen', lastName: 'Müller', email: 'juergen.mueller@uni.example' }),
        row(17, { firstName: 'Ana', lastName: 'Rossi' }),
        row(117, { firstName: 'Bo', lastName: 'Santos', status: 'in_progress', claimedBy: 'node-2/2', claimedAt: new Date(now - MIN) }),
      ];
      await store.reset({ faculty: rows });
      const { page } = await open();
      await waitForPoll(page, 7);
      assert.deepEqual(await counts(page), { all: 7, pending: 3, in_progress: 2, done: 1, failed: 1 });
      const cases = [
        ['zoe', [1, 2, 3, 4], { all: 4, pending: 1, in_progress: 1, done: 1, failed: 1 }],
        ['Zoë', [1, 2, 3, 4], { all: 4, pending: 1, in_progress: 1, done: 1, failed: 1 }],
        ['zoe okafor', [1], { all: 1, pending: 0, in_progress: 0, done: 1, failed: 0 }],
        ['muller', [5], { all: 1, pending: 1, in_progress: 0, done: 0, failed: 0 }],
        ['MUELLER@', [5], { all: 1, pending: 1, in_progress: 0, done: 0, failed: 0 }],
        ['17', [17, 117], { all: 2, pending: 1, in_progress: 1, done: 0, failed: 0 }],
        ['node-7', [4], { all: 1, pending: 0, in_progress: 1, done: 0, failed: 0 }],
        ['nobody', [], { all: 0, pending: 0, in_progress: 0, done: 0, failed: 0 }],
        ['', [1, 2, 3, 4, 5, 17, 117], { all: 7, pending: 3, in_progress: 2, done: 1, failed: 1 }],
      ];
      for (const [q, want, wantCounts] of cases) {
        // Typed key by key; the table follows without waiting for a poll.
        await page.fill('#search', '');
        if (q) await page.locator('#search').pressSequentially(q);
        else await page.fill('#search', '');
        const seen = await page.evaluate(() => [...document.querySelectorAll('#tbody tr')].map((tr) => Number(tr.cells[0].textContent)));
        assert.deepEqual(seen, want, q);
        assert.deepEqual(await counts(page), wantCounts, q);
      }
      // Typing on narrows the rows; deleting letters widens them again.
      await page.fill('#search', '');
      await page.locator('#search').pressSequentially('zoe okafor');
      assert.deepEqual(await srNos(page), [1]);
      for (let i = 0; i < 'okafor'.length + 1; i++) await page.keyboard.press('Backspace');
      assert.deepEqual(await srNos(page), [1, 2, 3, 4]);
      await page.keyboard.press('Backspace');
      assert.deepEqual(await srNos(page), [1, 2, 3, 4]);
      await page.locator('#search').pressSequentially('llner');
      assert.deepEqual(await srNos(page), []);
      await page.fill('#search', 'zoellner');
      assert.deepEqual(await srNos(page), [4]);

      // Search and status filter together, across a poll.
      await page.fill('#search', 'zoe');
      await page.click('[data-f="pending"]');
      assert.deepEqual(await srNos(page), [2]);
      await store.coll('faculty').insertOne(row(200, { firstName: 'Zoé', lastName: 'New' }));
      await waitForPoll(page, 8);
      assert.deepEqual(await srNos(page), [2, 200]);
      assert.deepEqual(await counts(page), { all: 5, pending: 2, in_progress: 1, done: 1, failed: 1 });
      // A row that changes in place comes into the search, another leaves it.
      await store.coll('faculty').updateOne({ _id: 5 }, { $set: { firstName: 'Zoé' } });
      await store.coll('faculty').updateOne({ _id: 2 }, { $set: { firstName: 'Ana' } });
      await page.waitForFunction(() => document.querySelector('[data-f="all"] .n').textContent === '5' &&
        [...document.querySelectorAll('#tbody tr')].map((tr) => tr.cells[0].textContent).join() === '5,200');
      assert.deepEqual(await counts(page), { all: 5, pending: 2, in_progress: 1, done: 1, failed: 1 });
    });

    it('marks claims older than 15 minutes as stale, counts them, and unmarks them once reclaimed', async () => {
      const rows = [
        row(1, { status: 'in_progress', claimedBy: 'node-1/1', claimedAt: new Date(now - 14 * MIN) }),
        row(2, { status: 'in_progress', claimedBy: 'node-1/1', claimedAt: new Date(now - 16 * MIN) }),
        row(4, { status: 'in_progress', claimedBy: 'node-2/2', claimedAt: new Date(now - 60 * MIN) }),
        // Not in progress: never stale, however old the claim.
        row(5, { status: 'failed', claimedAt: new Date(now - 60 * MIN), error: 'e' }),
        row(6, { status: 'done', claimedAt: new Date(now - 60 * MIN), doneAt: new Date(now - 50 * MIN) }),
      ];
      await store.reset({ faculty: rows });
      // The reclaim's alert is answered by the page's default handler.
      const { page, log } = await open();
      await waitForPoll(page, 5);
      const marks = () => page.$$eval('#tbody tr', (trs) => trs.map((tr) => [Number(tr.cells[0].textContent), tr.classList.contains('stale'), !!tr.querySelector('.stale-mark')]));
      assert.deepEqual(await marks(page), [[1, false, false], [2, true, true], [4, true, true], [5, false, false], [6, false, false]]);
      assert.equal(await page.textContent('#stale-count'), ' · 2');
      assert.match((await tableText(page))[1][6], /^started .+ stale$/);

      // Two minutes later the 14-minute claim is stale too.
      await page.clock.setFixedTime(new Date(now + 2 * MIN));
      await page.waitForFunction(() => document.getElementById('stale-count').textContent === ' · 3');
      assert.deepEqual((await marks(page)).map((m) => m[1]), [true, true, true, false, false]);

      // The server reclaims by its own clock: rows 2 and 4 go back to pending, their marks go.
      await page.clock.setFixedTime(new Date(now));
      await page.click('text=Reclaim stale (>15m)');
      await page.waitForFunction(() => document.getElementById('stale-count').textContent === ' · 0');
      assert.deepEqual(await marks(page), [[1, false, false], [2, false, false], [4, false, false], [5, false, false], [6, false, false]]);
      assert.deepEqual((await tableText(page)).map((r) => r[3]), ['in progress', 'pending', 'pending', 'failed', 'done']);
      assert.match(log.dialogs[0].message, /^reclaimed 2 of 2 stale rows \(>15m\); 0 left as they changed meanwhile\n$/);
    });

    it('shows per-node work of the last hour and filters the table by node', async () => {
      const rows = [
        row(1, { status: 'done', claimedBy: 'node-1/1', doneAt: new Date(now - 5 * MIN) }),
        row(2, { status: 'done', claimedBy: 'node-1/1', doneAt: new Date(now - 59 * MIN) }),
        row(3, { status: 'done', claimedBy: 'node-1/1', doneAt: new Date(now - 61 * MIN) }),
        row(4, { status: 'in_progress', claimedBy: 'node-1/1', claimedAt: new Date(now - MIN) }),
        row(5, { status: 'in_progress', claimedBy: 'node-2/2', claimedAt: new Date(now - MIN) }),
        row(6, { status: 'in_progress', claimedBy: 'node-2/2', claimedAt: new Date(now - MIN) }),
        row(7, { status: 'failed', claimedBy: 'node-2/2', error: 'x' }),
        row(8),
      ];
      await store.reset({ faculty: rows });
      const { page } = await open();
      await waitForPoll(page, 8);
      assert.deepEqual(await texts(page, '#nodes .chip'), ['1 · node-1/1 · 2 done in 1 h', '2 · node-2/2 · 0 done in 1 h']);
      await page.focus('#nodes .chip >> nth=0');
      await page.keyboard.press('Space');
      await page.waitForFunction(() => document.querySelectorAll('#tbody tr').length === 4);
      assert.deepEqual(await srNos(page), [1, 2, 3, 4]);
      assert.equal(new URL(page.url()).hash, '#n=node-1%2F1');
      await page.click('#nodes .chip >> nth=1');
      assert.deepEqual(await srNos(page), [5, 6, 7]);
      assert.deepEqual(await counts(page), { all: 3, pending: 0, in_progress: 2, done: 0, failed: 1 });
      await page.click('#nodes .chip >> nth=1');
      assert.equal((await srNos(page)).length, 8);

      // A selected node that no longer holds claims keeps its chip (0) until it is unselected.
      await page.click('#nodes .chip >> nth=0');
      await store.coll('faculty').updateOne({ _id: 4 }, { $set: { status: 'done', doneAt: new Date(now) } });
      await page.waitForFunction(() => document.getElementById('s-done').textContent === '4');
      assert.deepEqual(await texts(page, '#nodes .chip'), ['0 · node-1/1 · 3 done in 1 h', '2 · node-2/2 · 0 done in 1 h']);
      await page.click('#nodes .chip >> nth=0');
      assert.deepEqual(await texts(page, '#nodes .chip'), ['2 · node-2/2 · 0 done in 1 h']);
      assert.equal((await srNos(page)).length, 8);
    });

    it('keeps filter, search and group in the address: reload, back button, shared link, garbage', async () => {
      const rows = [
        row(1, { firstName: 'Zoë', status: 'failed', error: 'timeout after 30s for row 1' }),
        row(2, { firstName: 'Zoe', status: 'failed', error: 'smtp 550' }),
        row(3, { firstName: 'Zoë', status: 'failed', error: 'timeout after 30s for row 3' }),
        row(4, { firstName: 'Ana', status: 'failed', error: 'timeout after 30s for row 4' }),
        row(5, { firstName: 'Zoë' }),
      ];
      await store.reset({ faculty: rows });
      const { page, log } = await open();
      await waitForPoll(page, 5);
      const view = () =>
        page.evaluate(() => ({
          filter: document.querySelector('[data-f].active').dataset.f,
          search: document.getElementById('search').value,
          group: [...document.querySelectorAll('#groups .group[aria-pressed="true"]')].map((b) => b.dataset.key).join(),
          rows: [...document.querySelectorAll('#tbody tr')].map((tr) => Number(tr.cells[0].textContent)),
        }));

      await page.click('[data-f="failed"]');
      await page.locator('#search').pressSequentially('zoe');
      await page.click('#groups .group >> nth=0');
      const selected = { filter: 'failed', search: 'zoe', group: 'timeout after <n>s for row <n>', rows: [1, 3] };
      assert.deepEqual(await view(), selected);
      const url = page.url();
      assert.equal(new URL(url).hash, '#f=failed&q=zoe&g=timeout+after+%3Cn%3Es+for+row+%3Cn%3E');

      await page.reload();
      await waitForPoll(page, 5);
      assert.deepEqual(await view(), selected);

      // Back: the group goes, then the filter (typing did not add history entries).
      const viewBecomes = (want) =>
        eventually(async () => JSON.stringify(await view()) === JSON.stringify(want), { what: JSON.stringify(want), timeoutMs: 5000 });
      await page.goBack();
      await viewBecomes({ filter: 'failed', search: 'zoe', group: '', rows: [1, 2, 3] });
      await page.goBack();
      await viewBecomes({ filter: 'all', search: '', group: '', rows: [1, 2, 3, 4, 5] });
      await page.goForward();
      await viewBecomes({ filter: 'failed', search: 'zoe', group: '', rows: [1, 2, 3] });

      // A link sent to a colleague opens the same view in a fresh page.
      const other = await open({ hash: new URL(url).hash });
      await waitForPoll(other.page, 5);
      assert.deepEqual(await srNos(other.page), [1, 3]);

      for (const hash of ['#%E0%A4%A', '#f=bogus&g=', '#<script>alert(1)</script>', '#q=%FF']) {
        const g = await open({ hash });
        await waitForPoll(g.page, 5);
        assert.equal((await srNos(g.page)).length, 5, hash);
        assert.deepEqual(g.log.pageErrors, [], hash);
      }
      assert.deepEqual(log.pageErrors, []);
    });
  });
});
