// The dashboard while the database is away and after it comes back. The monitor's requests take
// up to about 15 s to give up while the database is down, hence the long waits.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  connectDb,
  eventually,
  launchBrowser,
  openPage,
  row,
  startDatabase,
  startMonitor,
  tableText,
  waitForPoll,
} from './harness.js';

const LONG = 60000;

describe('database outage', { timeout: 200000 }, () => {
  let db, monitor, browser;

  before(async () => {
    db = await startDatabase();
    const store = await connectDb(db.uri);
    await store.reset({
      faculty: [
        row(1, { status: 'done', doneAt: new Date() }),
        row(2, { status: 'in_progress', claimedBy: 'node-7/70', claimedAt: new Date() }),
        row(3, { status: 'failed', error: 'boom' }),
        row(4),
      ],
      student: [row(50), row(51, { status: 'done', doneAt: new Date() })],
    });
    await store.close();
    monitor = await startMonitor(db.uri);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await monitor?.stop();
    await db?.destroy();
  });

  it('shows — and the reason in the overview, keeps the rest marked as not current, and recovers', async () => {
    const { page, log } = await openPage(browser, monitor.url, { onDialog: (d) => d.accept() });
    await waitForPoll(page, 4);
    await page.waitForFunction(() => document.getElementById('o-s-total').textContent === '2');

    const snapshot = () =>
      page.evaluate(() => ({
        cards: ['s-total', 's-pending', 's-prog', 's-done', 's-fail'].map((id) => document.getElementById(id).textContent),
        bar: [...document.querySelectorAll('.bar > div')].map((d) => d.style.width),
        nodes: document.getElementById('nodes').innerHTML,
        rows: document.getElementById('tbody').innerHTML,
        updated: document.getElementById('last-updated').textContent,
      }));
    const before = await snapshot();
    assert.deepEqual(before.cards, ['4', '1', '1', '1', '1']);
    assert.deepEqual(before.bar, ['25%', '25%', '25%', '25%']);

    await db.stop();
    // The reclaim while the database is down answers with the server's error text.
    const alerted = page.waitForEvent('dialog', { timeout: LONG });
    await page.click('text=Reclaim stale (>15m)');

    // No count is shown as 0 that was not counted: "—" and the database's reason instead.
    await page.waitForFunction(
      () => ['o-f', 'o-s'].every((p) => ['done', 'prog', 'fail', 'pend', 'total'].every((k) => document.getElementById(`${p}-${k}`).textContent === '—')),
      null,
      { timeout: LONG },
    );
    for (const p of ['o-f', 'o-s']) {
      const cause = await page.$eval(`#${p}-error`, (e) => ({ shown: !e.hidden, text: e.textContent }));
      assert.equal(cause.shown, true, p);
      assert.match(cause.text, /^not counted: \S/, p);
    }
    // Still the active collection's pill: the overview reply names it without the database.
    assert.notEqual(await page.$eval('#o-f-active', (e) => getComputedStyle(e).display), 'none');

    const dialog = await alerted;
    assert.equal(dialog.type(), 'alert');
    assert.ok(dialog.message().trim().length > 0);
    assert.doesNotMatch(dialog.message(), /^reclaimed/);

    const failedPolls = () => log.consoleErrors.filter((e) => e.startsWith('refresh failed:')).length;
    await eventually(() => failedPolls() > 0, { timeoutMs: LONG, what: 'a failed poll logged' });
    const during = await snapshot();
    assert.deepEqual({ ...during, updated: null }, { ...before, updated: null });
    // The operator is told that the view is old, since when, and why.
    await page.waitForFunction(() => !document.getElementById('not-current').hidden, null, { timeout: LONG });
    const status = await page.$eval('#not-current', (e) => e.textContent);
    assert.match(status, /^Not current: last updated /);
    assert.ok(status.length > 'Not current: last updated 1:00:00 AM. x.'.length, status);
    assert.equal(await page.$eval('#rows-table', (t) => t.classList.contains('not-current')), true);
    // A further failed poll leaves even the time of the last update alone.
    const seen = failedPolls();
    await eventually(() => failedPolls() > seen, { timeoutMs: LONG, what: 'another failed poll' });
    assert.deepEqual(await snapshot(), during);

    await db.start();
    await page.waitForFunction(() => document.getElementById('o-f-total').textContent === '4', null, { timeout: LONG });
    await page.waitForFunction(() => document.getElementById('o-s-total').textContent === '2', null, { timeout: LONG });
    assert.equal(await page.$eval('#o-f-error', (e) => e.hidden), true);
    await page.waitForFunction(() => document.getElementById('not-current').hidden, null, { timeout: LONG });
    assert.equal(await page.$eval('#rows-table', (t) => t.classList.contains('not-current')), false);

    // The rest of the page follows the database again.
    const store = await connectDb(db.uri);
    try {
      await store.coll('faculty').insertOne(row(5, { status: 'in_progress', claimedBy: 'node-8/80', claimedAt: new Date() }));
    } finally {
      await store.close();
    }
    await waitForPoll(page, 5, LONG);
    assert.deepEqual((await tableText(page)).map((r) => r[0]), ['1', '2', '3', '4', '5']);
    assert.deepEqual(await page.$$eval('#nodes .chip', (cs) => cs.map((c) => c.textContent)), ['1 · node-7/70 · 0 done in 1 h', '1 · node-8/80 · 0 done in 1 h']);
    assert.notEqual(await page.$eval('#last-updated', (e) => e.textContent), during.updated);
    assert.deepEqual(log.pageErrors, []);
  });
});
