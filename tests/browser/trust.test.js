// The dashboard left open all day: two windows on one monitor, replies that never come, pages of
// other origins. Each window acts only on the collection it shows, never freezes silently, and
// cannot be framed.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';

import { connectDb, eventually, launchBrowser, openPage, row, startDatabase, startMonitor, switchTo, waitForPoll } from './harness.js';

const MIN = 60 * 1000;

// Each collection: row 1 failed, row 2 in progress with a stale claim, row 3 pending.
function rowsOf(now) {
  return [
    row(1, { status: 'failed', error: 'boom', attempts: 2 }),
    row(2, { status: 'in_progress', claimedBy: 'node-1/1', claimedAt: new Date(now - 40 * MIN) }),
    row(3),
  ];
}

describe('trust', { timeout: 240000 }, () => {
  let db, monitor, browser, store;
  const pages = [];

  async function open(opts) {
    const p = await openPage(browser, monitor.url, opts);
    pages.push(p.page);
    return p;
  }

  // The rows of both collections as the database holds them, without their update times.
  async function snapshot() {
    const out = {};
    for (const c of ['faculty', 'student']) {
      out[c] = (await store.coll(c).find({}).sort({ _id: 1 }).toArray()).map(({ updatedAt, ...r }) => r);
    }
    return out;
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
    const now = Date.now();
    await store.reset({ faculty: rowsOf(now), student: rowsOf(now) });
    await switchTo(monitor, 'faculty');
  });

  afterEach(async () => {
    for (const p of pages.splice(0)) await p.close();
  });

  it('refuses actions sent from a view of a collection no longer active, then follows the switch', async () => {
    const a = await open({ onDialog: (d) => d.accept(), polling: true });
    await waitForPoll(a.page, 3);
    // Window A stops hearing from the monitor before window B switches, so that A still shows
    // faculty when its operator acts.
    let hold = true;
    const held = [];
    await a.page.route(/\/api\/(stats|rows|stats-all)(\?|$)/, async (route) => {
      if (hold) held.push(route);
      else await route.continue();
    });
    await a.page.evaluate(() => {});
    const b = await open();
    await waitForPoll(b.page, 3);
    await b.page.selectOption('#coll-sel', 'student');
    await eventually(async () => (await fetch(monitor.url + 'api/stats-all').then((r) => r.json())).active === 'student', {
      what: 'student active',
    });
    const before = await snapshot();

    const refusals = [];
    a.page.on('response', (r) => {
      if (r.request().method() === 'POST') refusals.push({ url: r.url(), status: r.status() });
    });
    await a.page.click('#tbody button[data-retry]');
    await a.page.click('#retry-all-btn');
    const alerted = a.page.waitForEvent('dialog');
    await a.page.click('#reclaim-btn');
    const dialog = await alerted;
    assert.match(dialog.message(), /^the request names collection "faculty", but the active collection is "student": nothing was changed/);
    await eventually(() => refusals.length === 3, { what: 'three replies' });
    assert.deepEqual(
      refusals.map((r) => [new URL(r.url).searchParams.get('coll'), r.status]),
      [['faculty', 409], ['faculty', 409], ['faculty', 409]],
    );
    assert.match(await a.page.$eval('#notice', (e) => e.textContent), /active collection is "student"/);
    assert.deepEqual(await snapshot(), before);

    // Once A hears from the monitor again, it shows student, and says why.
    hold = false;
    for (const r of held.splice(0)) await r.continue().catch(() => {});
    await a.page.waitForFunction(() => document.getElementById('coll-sel').value === 'student');
    assert.equal(await a.page.title(), 'VORN Filler Monitor — student');
    assert.equal(await a.page.$eval('#notice', (e) => e.textContent), 'switched to student in another window');
    assert.equal(await a.page.$eval('#o-s-active', (e) => e.hidden), false);
    await waitForPoll(a.page, 3);
    // Its actions now reach student, and student only.
    await a.page.click('#tbody button[data-retry]');
    await eventually(async () => (await store.coll('student').findOne({ _id: 1 })).status === 'pending', { what: 'student row 1 requeued' });
    assert.equal((await store.coll('faculty').findOne({ _id: 1 })).status, 'failed');
    assert.deepEqual(a.log.pageErrors, []);
  });

  it('follows a switch made in another window at the next poll', async () => {
    const a = await open();
    await waitForPoll(a.page, 3);
    await store.coll('student').insertOne(row(4));
    await switchTo(monitor, 'student');
    await a.page.waitForFunction(() => document.getElementById('coll-sel').value === 'student', null, { timeout: 15000 });
    await waitForPoll(a.page, 4);
    assert.equal(await a.page.$eval('#notice', (e) => e.textContent), 'switched to student in another window');
    assert.deepEqual(await a.page.$$eval('#tbody tr td:first-child', (tds) => tds.map((td) => td.textContent)), ['1', '2', '3', '4']);
    // A switch made in this window is no news.
    await a.page.evaluate(() => (document.getElementById('notice').hidden = true));
    await a.page.selectOption('#coll-sel', 'faculty');
    await waitForPoll(a.page, 3);
    assert.equal(await a.page.$eval('#notice', (e) => e.hidden), true);
  });

  it('does not take a reply sent before its own switch for a switch elsewhere', async () => {
    const { page } = await open({ polling: true });
    await waitForPoll(page, 3);
    // The overview's replies are read as they are when asked for and given to the page only when
    // the test says; those asked for before the window switched name faculty.
    let switched = false;
    let hold = true;
    const held = [];
    await page.route(/\/api\/stats-all$/, async (route) => {
      if (!hold) return route.continue();
      const before = !switched;
      // A whole reply, not a 304 to the page's tag, as when the counts have moved meanwhile.
      const headers = { ...route.request().headers() };
      delete headers['if-none-match'];
      const old = await route.fetch({ headers });
      held.push({ before, request: route.request(), release: () => route.fulfill({ response: old }) });
    });
    await eventually(() => held.length >= 1, { what: 'a held overview' });
    switched = true;
    await page.selectOption('#coll-sel', 'student');
    await page.waitForFunction(() => document.title.endsWith('student'));
    // Only the replies asked for before the switch come back: the newest the page has seen.
    const early = held.filter((h) => h.before);
    for (const h of early) await h.release();
    // Each of them has reached the page, and the page has had its turn to read it.
    for (const h of early) await (await h.request.response())?.finished();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.$eval('#coll-sel', (e) => e.value), 'student');
    assert.equal(await page.title(), 'VORN Filler Monitor — student');
    assert.equal(await page.$eval('#notice', (e) => e.hidden), true);
    // Nor does the overview card show faculty as active again.
    assert.deepEqual(await page.$$eval('[id$="-active"]', (ps) => ps.map((p) => p.id + (p.hidden ? '' : ' active'))), ['o-f-active', 'o-s-active active']);
    hold = false;
    for (const h of held.filter((h) => !h.before)) await h.release();
    await waitForPoll(page, 3);
    assert.equal(await page.$eval('#notice', (e) => e.hidden), true);
  });

  it('polls again after a reply that never comes, and says the view is not current until replies return', async () => {
    const { page, log } = await open({ polling: true });
    await waitForPoll(page, 3);
    let holding = true;
    let asked = 0;
    await page.route(/\/api\/rows(\?|$)/, async (route) => {
      asked++;
      if (holding) return; // neither answered nor failed: the reply is lost
      await route.continue();
    });
    // The last success was more than two polls ago: the line says since when, and why.
    await page.waitForFunction(() => !document.getElementById('not-current').hidden, null, { timeout: 15000 });
    assert.match(await page.$eval('#not-current', (e) => e.textContent), /^Not current: last updated .*\. waiting for the monitor\.$/);
    assert.equal(await page.$eval('#rows-table', (t) => t.classList.contains('not-current')), true);
    assert.equal(await page.$$eval('#tbody tr', (trs) => trs.length), 3);
    // The page gives up on the lost reply and asks again.
    await eventually(() => asked >= 2, { timeoutMs: 40000, what: 'a second request after the lost one' });
    await page.waitForFunction(() => /no answer from the monitor/.test(document.getElementById('not-current').textContent));
    holding = false;
    await page.waitForFunction(() => document.getElementById('not-current').hidden, null, { timeout: 40000 });
    assert.equal(await page.$eval('#rows-table', (t) => t.classList.contains('not-current')), false);
    assert.deepEqual(log.pageErrors, []);
  });

  it('shows the monitor\'s reason when a read fails', async () => {
    // The polls fail on a row that cannot be decoded, with the monitor's reason (the live feed
    // shows such a row marked instead: see live_feed.test.js).
    const { page } = await open({ polling: true });
    await waitForPoll(page, 3);
    await store.coll('faculty').insertOne(row(9, { attempts: 1.5 }));
    await page.waitForFunction(() => !document.getElementById('not-current').hidden, null, { timeout: 20000 });
    assert.match(await page.$eval('#not-current', (e) => e.textContent), /error decoding key attempts/);
    await store.coll('faculty').deleteOne({ _id: 9 });
    await page.waitForFunction(() => document.getElementById('not-current').hidden, null, { timeout: 20000 });
  });

  it('cannot be framed by a page of another origin', async () => {
    const framer = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!DOCTYPE html><iframe src="${monitor.url}" width="800" height="600"></iframe>`);
    });
    await new Promise((ok) => framer.listen(0, '127.0.0.1', ok));
    try {
      const { page } = await open();
      const blocked = page.waitForEvent('console', { predicate: (m) => /frame-ancestors|X-Frame-Options/.test(m.text()), timeout: 15000 });
      // localhost, not 127.0.0.1: another site as well as another origin.
      await page.goto(`http://localhost:${framer.address().port}/`);
      await blocked;
      const frame = page.frames().find((f) => f !== page.mainFrame());
      assert.ok(frame);
      assert.equal(await frame.$('#coll-sel'), null);
    } finally {
      framer.close();
    }
  });
});
