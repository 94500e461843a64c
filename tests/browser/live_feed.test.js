// The live feed in the browser: an action in one window reaches another at once, by push; the
// tabs of one browser share one stream and all stay live; a stream cut by the monitor going away
// makes the page say "Not current", and it recovers when the monitor is back; a row the monitor
// cannot decode is shown marked, and every other row and figure stays live.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';

import { connectDb, eventually, freePort, launchBrowser, openPage, row, startDatabase, startMonitor, waitForPoll } from './harness.js';

// The monitor's own figure, from /metrics.
async function metric(monitor, name) {
  const text = await (await fetch(monitor.url + 'metrics')).text();
  const line = text.split('\n').find((l) => l.startsWith(name + ' '));
  return line === undefined ? undefined : Number(line.slice(name.length + 1));
}

// Resolves once the page has an event of the live feed applied (its polls then stop).
const liveIn = (page) =>
  page.waitForFunction(() => document.getElementById('s-total').textContent !== '—', null, { timeout: 15000 });

// The requests the page sends for rows and counts from now on (a poll's, not the feed's).
function pollsOf(page) {
  const seen = [];
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/api/rows' || path === '/api/stats') seen.push(path);
  });
  return seen;
}

const pillOf = (page, n) => page.$eval(`#tbody tr:nth-child(${n}) .pill`, (e) => e.className);

describe('live feed', { timeout: 240000 }, () => {
  let db, monitor, store;
  const browsers = [];

  before(async () => {
    db = await startDatabase();
    store = await connectDb(db.uri);
  });

  after(async () => {
    await store?.close();
    await db?.destroy();
  });

  afterEach(async () => {
    for (const b of browsers.splice(0)) await b.close();
    await monitor?.stop();
    monitor = null;
  });

  async function seed(n, failed) {
    await store.coll('faculty').deleteMany({});
    await store.coll('faculty').insertMany(Array.from({ length: n }, (_, i) => row(i + 1, { status: failed.includes(i + 1) ? 'failed' : 'pending' })));
  }

  async function browser() {
    const b = await launchBrowser();
    browsers.push(b);
    return b;
  }

  it('shows a retry from another window within a second, pushed', async () => {
    await seed(10, [4]);
    monitor = await startMonitor(db.uri);
    const a = await openPage(await browser(), monitor.url, { onDialog: (d) => d.accept() });
    const b = await openPage(await browser(), monitor.url);
    await Promise.all([waitForPoll(a.page, 10), waitForPoll(b.page, 10)]);
    await Promise.all([liveIn(a.page), liveIn(b.page)]);
    assert.equal(await metric(monitor, 'monitor_live_subscribers'), 2);
    assert.equal(await pillOf(b.page, 4), 'pill failed');

    const polls = pollsOf(b.page);
    const clicked = Date.now();
    await a.page.click('#tbody tr:nth-child(4) button');
    await b.page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(4) .pill').className === 'pill pending', null, { timeout: 5000 });
    const took = Date.now() - clicked;
    assert.ok(took < 1000, `shown in the other window after ${took} ms`);
    // Pushed, not polled: the other window asked for nothing.
    assert.deepEqual(polls, []);
    // With the counts, the overview and the action of the same read.
    assert.equal(await b.page.$eval('#s-fail', (e) => e.textContent), '0');
    assert.equal(await b.page.$eval('#o-f-fail', (e) => e.textContent), '0');
    await b.page.waitForFunction(() => /retry/.test(document.getElementById('actions-list').textContent), null, { timeout: 2000 });
    assert.deepEqual([...a.log.pageErrors, ...b.log.pageErrors], []);
  });

  it('keeps seven tabs of one browser live on one stream', async () => {
    await seed(12, []);
    monitor = await startMonitor(db.uri);
    const br = await browser();
    const tabs = [];
    for (let i = 0; i < 7; i++) tabs.push(await openPage(br, monitor.url));
    for (const t of tabs) await waitForPoll(t.page, 12);
    for (const t of tabs) await liveIn(t.page);
    // One stream for the browser, not one per tab (six would take every connection it allows).
    await eventually(async () => (await metric(monitor, 'monitor_live_subscribers')) === 1, { what: 'one subscriber' });

    // A worker's change reaches every tab within an interval and a read.
    const polls = tabs.map((t) => pollsOf(t.page));
    await store.coll('faculty').updateOne({ _id: 9 }, { $set: { status: 'done', doneAt: new Date() } });
    for (const t of tabs) {
      await t.page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(9) .pill').className === 'pill done', null, { timeout: 10000 });
      assert.equal(await t.page.$eval('#s-done', (e) => e.textContent), '1');
    }
    assert.deepEqual(polls.flat(), []);

    // The tab that holds the stream goes: another takes it, and every tab stays live.
    await tabs[0].page.close();
    await store.coll('faculty').updateOne({ _id: 10 }, { $set: { status: 'failed', error: 'boom' } });
    for (const t of tabs.slice(1)) {
      await t.page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(10) .pill').className === 'pill failed', null, { timeout: 15000 });
    }
    await eventually(async () => (await metric(monitor, 'monitor_live_subscribers')) === 1, { what: 'one subscriber again' });
    assert.deepEqual(tabs.flatMap((t) => t.log.pageErrors), []);
  });

  it('shows a row it cannot decode marked, and keeps every other row and figure live', async () => {
    await store.coll('faculty').deleteMany({});
    await store.coll('faculty').insertMany([
      row(1, { status: 'done' }),
      row(2, { status: 'in_progress', claimedBy: 'node-1/7', claimedAt: 'garbage' }),
      row(3, { status: 'failed', error: 'boom' }),
      row(4),
      row(5),
    ]);
    monitor = await startMonitor(db.uri);
    const { page, log } = await openPage(await browser(), monitor.url);
    const startedAt = Date.now();
    await waitForPoll(page, 5);
    const figures = () =>
      page.evaluate(() => Object.fromEntries(['s-total', 's-done', 's-prog', 's-fail', 's-pending'].map((id) => [id, document.getElementById(id).textContent])));
    assert.deepEqual(await figures(), { 's-total': '5', 's-done': '1', 's-prog': '1', 's-fail': '1', 's-pending': '2' });
    assert.equal(await page.$eval('#s-unreadable', (e) => (e.hidden ? '' : e.textContent)), '1 unreadable');
    assert.equal(await page.$eval('#o-f-total', (e) => e.textContent), '5');
    // The row as far as it could be read, marked with the field and the error; its claim time,
    // unreadable, never ages: a stale claim, as the metrics count it.
    const error = 'error decoding key claimedAt: cannot decode string "garbage" into a date-time: not an RFC 3339 time';
    const marked = await page.$$eval('#tbody tr.unreadable', (trs) =>
      trs.map((tr) => ({ cells: [...tr.cells].map((td) => td.textContent), stale: tr.classList.contains('stale'), title: tr.querySelector('.err')?.title })),
    );
    assert.deepEqual(marked, [
      { cells: ['2', 'First2 Last2', 'person2@example.edu', 'in progress', 'node-1', '0', 'unreadable claimedAt' + error + ' stale', ''], stale: true, title: error },
    ]);
    assert.equal(await page.$eval('#stale-count', (e) => e.textContent), ' · 1');
    assert.equal(await page.$$eval('#tbody tr', (trs) => trs.length), 5);
    // Past two poll intervals the page is still current: the feed's events go on.
    await store.coll('faculty').updateOne({ _id: 4 }, { $set: { status: 'done', doneAt: new Date() } });
    await page.waitForFunction(() => document.getElementById('s-done').textContent === '2', null, { timeout: 10000 });
    const current = 2 * (await page.evaluate(() => monitorFacts.pollMs)) + 1000;
    await new Promise((r) => setTimeout(r, Math.max(0, startedAt + current - Date.now())));
    assert.equal(await page.$eval('#not-current', (e) => e.hidden), true);
    assert.equal(await page.$eval('#s-total', (e) => e.textContent), '5');

    // Fixed in the database: the mark and the count go with the next event.
    await store.coll('faculty').updateOne({ _id: 2 }, { $set: { claimedAt: new Date() } });
    await page.waitForFunction(() => !document.querySelector('#tbody tr.unreadable') && document.getElementById('s-unreadable').hidden, null, { timeout: 10000 });
    assert.equal(await page.$eval('#tbody tr:nth-child(2)', (tr) => tr.classList.contains('stale')), false);
    assert.deepEqual(log.pageErrors, []);
  });

  it('names no row in an action when its srNo cannot be read', async () => {
    await store.coll('faculty').deleteMany({});
    // The failed row whose srNo is unreadable holds srNo 0 on the page, which is row 0's number.
    await store.coll('faculty').insertMany([
      row(0, { status: 'done' }),
      row(1, { status: 'failed', error: 'boom' }),
      { ...row(2, { status: 'failed', error: 'boom' }), srNo: 'two' },
      row(3, { status: 'failed', error: 'boom' }),
    ]);
    monitor = await startMonitor(db.uri);
    const { page, log } = await openPage(await browser(), monitor.url, { onDialog: (d) => d.accept() });
    const bodies = [];
    page.on('request', (r) => r.url().includes('/api/retry-set') && bodies.push(r.postData()));
    await waitForPoll(page, 4);
    assert.equal(await page.$eval('#s-unreadable', (e) => (e.hidden ? '' : e.textContent)), '1 unreadable');
    assert.equal(await page.$eval('#retry-view-btn', (e) => e.textContent), 'Retry 2 failed shown');
    assert.equal(await page.$$eval('#tbody tr.unreadable button, #tbody tr.unreadable input', (es) => es.length), 0);
    await page.click('#select-all-btn');
    await page.waitForFunction(() => !document.getElementById('retry-sel-btn').hidden);
    assert.equal(await page.$eval('#retry-sel-btn', (e) => e.textContent), 'Retry 2 failed selected');
    await page.click('#retry-view-btn');
    await page.waitForFunction(() => document.getElementById('notice').textContent.startsWith('reset '));
    assert.deepEqual(bodies, ['1,3']);
    assert.deepEqual(log.dialogs, [{ type: 'confirm', message: 'Reset 2 failed rows of faculty to pending?' }]);
    assert.equal((await store.coll('faculty').findOne({ _id: 0 })).status, 'done');
    assert.equal((await store.coll('faculty').findOne({ _id: 2 })).status, 'failed');
    assert.deepEqual(log.pageErrors, []);
  });

  it('says "Not current" when the stream is cut, and recovers', async () => {
    await seed(6, []);
    const port = await freePort();
    const args = ['-addr', `127.0.0.1:${port}`];
    monitor = await startMonitor(db.uri, undefined, args);
    const { page } = await openPage(await browser(), monitor.url);
    await waitForPoll(page, 6);
    await liveIn(page);
    assert.equal(await page.$eval('#not-current', (e) => e.hidden), true);

    await monitor.stop();
    await page.waitForFunction(() => !document.getElementById('not-current').hidden, null, { timeout: 20000 });
    assert.match(await page.$eval('#not-current', (e) => e.textContent), /^Not current: last updated /);

    await store.coll('faculty').insertOne(row(7));
    monitor = await startMonitor(db.uri, undefined, args);
    await waitForPoll(page, 7, 40000);
    await page.waitForFunction(() => document.getElementById('not-current').hidden, null, { timeout: 20000 });
    // The stream is opened again (after its backoff), and the polls stop.
    await eventually(async () => (await metric(monitor, 'monitor_live_subscribers')) === 1, { timeoutMs: 40000, what: 'the stream back' });
    const polls = pollsOf(page);
    await store.coll('faculty').updateOne({ _id: 2 }, { $set: { status: 'done' } });
    await page.waitForFunction(() => document.getElementById('s-done').textContent === '1', null, { timeout: 10000 });
    assert.deepEqual(polls, []);
  });
});
