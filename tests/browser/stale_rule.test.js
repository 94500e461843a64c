// One rule for stale claims, held against every place that applies it: the page's marks and the
// count on its reclaim button, the stale count in /metrics, and what the reclaim takes back. One
// table of the shapes a claim time may be stored in, each with the answer all three must give.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';

import { Double, Int32, Long, Timestamp } from 'mongodb';

import { connectDb, launchBrowser, openPage, row, startDatabase, startMonitor, waitForPoll, NEVER } from './harness.js';

const MIN = 60 * 1000;

// [name, claimedAt as stored (undefined: no such key), stale?]. A claim time the monitor cannot
// read fails /api/rows, so the page shows such rows through its live feed alone, marked
// unreadable.
function readableCases(now) {
  return [
    ['date 40 min ago', new Date(now - 40 * MIN), true],
    ['date 16 min ago', new Date(now - 16 * MIN), true],
    ['date 5 min ago', new Date(now - 5 * MIN), false],
    ['date ahead of this clock', new Date(now + 5 * MIN), false],
    ['the zero time', NEVER, true],
    ['missing', undefined, true],
    ['null', null, true],
    ['RFC 3339 text 40 min ago', new Date(now - 40 * MIN).toISOString(), true],
    ['RFC 3339 text 5 min ago, with an offset', isoWithOffset(now - 5 * MIN, 120), false],
    ['milliseconds 40 min ago', Long.fromNumber(now - 40 * MIN), true],
    ['milliseconds 5 min ago', Long.fromNumber(now - 5 * MIN), false],
    ['timestamp 40 min ago', new Timestamp({ t: Math.floor((now - 40 * MIN) / 1000), i: 1 }), true],
    ['timestamp 5 min ago', new Timestamp({ t: Math.floor((now - 5 * MIN) / 1000), i: 1 }), false],
  ];
}

// With a fourth entry: whether the row is unreadable.
function unreadableCases(now) {
  return [
    ['text that is no time', 'yesterday', true, true],
    ['a double', new Double(now - 5 * MIN), true, true],
    ['a 32-bit integer', new Int32(7), true, true],
    ['date 5 min ago', new Date(now - 5 * MIN), false, false],
  ];
}

// An RFC 3339 text of `ms` shown at `offsetMin` minutes east of UTC.
function isoWithOffset(ms, offsetMin) {
  const local = new Date(ms + offsetMin * MIN).toISOString().slice(0, 19);
  const sign = offsetMin >= 0 ? '+' : '-';
  const a = Math.abs(offsetMin);
  return `${local}${sign}${String(Math.floor(a / 60)).padStart(2, '0')}:${String(a % 60).padStart(2, '0')}`;
}

function seed(cases) {
  return cases.map(([, claimedAt], i) => row(i + 1, { status: 'in_progress', claimedBy: `node-${i + 1}/1`, claimedAt }));
}

// The srNo of the cases that are stale, as strings.
const staleIds = (cases) => cases.flatMap(([, , stale], i) => (stale ? [String(i + 1)] : []));

describe('stale claims', { timeout: 180000 }, () => {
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

  async function metricsStale() {
    const text = await fetch(monitor.url + 'metrics').then((r) => r.text());
    const m = /^vorn_queue_stale_claims\{collection="faculty"\} (\d+)$/m.exec(text);
    assert.ok(m, 'vorn_queue_stale_claims for faculty in:\n' + text);
    return Number(m[1]);
  }

  // Reclaims as a script would, and gives the srNo of the rows it requeued.
  async function reclaimed() {
    const reply = await fetch(monitor.url + 'api/reclaim', { method: 'POST' });
    const text = await reply.text();
    assert.equal(reply.status, 200, text);
    const pending = await store.coll('faculty').find({ status: 'pending' }).sort({ _id: 1 }).toArray();
    const ids = pending.map((r) => String(r.srNo));
    assert.equal(text, `reclaimed ${ids.length} stale rows (>15m)\n`);
    return ids;
  }

  it('the page, the metrics and the reclaim agree for every claim time the page can show', async () => {
    const cases = readableCases(Date.now());
    await store.reset({ faculty: seed(cases), student: [] });
    const want = staleIds(cases);

    const { page, log } = await openPage(browser, monitor.url);
    pages.push(page);
    await waitForPoll(page, cases.length);
    const marked = await page.$$eval('#tbody tr.stale', (trs) => trs.map((tr) => tr.cells[0].textContent));
    const shownCount = await page.$eval('#stale-count', (e) => e.textContent);
    const byName = (ids) => cases.filter((c, i) => ids.includes(String(i + 1))).map(([name]) => name);
    assert.deepEqual(byName(marked), byName(want), 'marked stale on the page');
    assert.equal(shownCount, ` · ${want.length}`);
    assert.equal(await metricsStale(), want.length);
    assert.deepEqual(byName(await reclaimed()), byName(want), 'requeued by the reclaim');
    assert.deepEqual(log.pageErrors, []);
  });

  it('the live page, the metrics and the reclaim agree for claim times the rows cannot be read with', async () => {
    const cases = unreadableCases(Date.now());
    await store.reset({ faculty: seed(cases), student: [] });
    const want = staleIds(cases);
    const { page, log } = await openPage(browser, monitor.url);
    pages.push(page);
    await waitForPoll(page, cases.length);
    const rows = await page.$$eval('#tbody tr', (trs) =>
      trs.map((tr) => ({ srNo: tr.cells[0].textContent, stale: tr.classList.contains('stale'), unreadable: tr.classList.contains('unreadable') })),
    );
    const unreadable = cases.flatMap(([, , , bad], i) => (bad ? [String(i + 1)] : []));
    assert.deepEqual(rows.filter((r) => r.stale).map((r) => r.srNo), want, 'marked stale on the page');
    assert.deepEqual(rows.filter((r) => r.unreadable).map((r) => r.srNo), unreadable, 'marked unreadable');
    assert.equal(await page.$eval('#stale-count', (e) => e.textContent), ` · ${want.length}`);
    assert.equal(await page.$eval('#s-unreadable', (e) => e.textContent), `${unreadable.length} unreadable`);
    assert.deepEqual(log.pageErrors, []);
    assert.equal(await metricsStale(), want.length);
    assert.deepEqual(await reclaimed(), want);
  });
});
