// Sign-in roles on the dashboard: a viewer's page offers no action (and the monitor refuses one
// anyway), an operator's Retry shows up in the "Recent actions" panel.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { connectDb, eventually, launchBrowser, monitorBin, openPage, row, startDatabase, startMonitor, waitForPoll } from './harness.js';

const MIN = 60 * 1000;

// A hash for the users file, made by the monitor's own command (the password on standard input).
function hashOf(password) {
  return execFileSync(monitorBin, ['-hash-password'], { input: password + '\n' }).toString().trim();
}

describe('access', { timeout: 240000 }, () => {
  let db, monitor, store, dir;
  const browsers = [];

  async function openAs(username, password) {
    const browser = await launchBrowser({ httpCredentials: { username, password } });
    browsers.push(browser);
    return openPage(browser, monitor.url);
  }

  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'monitor-access-'));
    const users = join(dir, 'users');
    await writeFile(users, `alice:operator:${hashOf('op-secret')}\nbob:viewer:${hashOf('view-secret')}\n`);
    db = await startDatabase();
    store = await connectDb(db.uri);
    const now = Date.now();
    await store.reset({
      faculty: [
        row(1, { status: 'failed', error: 'boom', attempts: 1 }),
        row(2, { status: 'failed', error: 'boom', attempts: 1 }),
        row(3, { status: 'in_progress', claimedBy: 'node-1/1', claimedAt: new Date(now - 40 * MIN) }),
        row(4),
      ],
      student: [],
    });
    monitor = await startMonitor(db.uri, undefined, ['-users', users]);
  });

  after(async () => {
    for (const b of browsers) await b.close();
    await store?.close();
    await monitor?.stop();
    await db?.destroy();
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  it("shows a viewer no action, and the monitor refuses and records a viewer's action", async () => {
    const { page, log } = await openAs('bob', 'view-secret');
    await waitForPoll(page, 4);
    // The failed rows are drawn, with their Retry buttons hidden.
    await page.waitForSelector('#tbody button[data-retry]', { state: 'attached' });
    for (const sel of ['#retry-all-btn', '#reclaim-btn', '#tbody button[data-retry]']) {
      const shown = await page.$$eval(sel, (els) => els.filter((e) => e.getClientRects().length > 0).length);
      assert.equal(shown, 0, sel);
    }
    assert.equal(await page.$eval('#coll-sel', (e) => e.disabled), true);
    // Clicking a collection's card switches nothing.
    await page.click('.overview .card[data-coll="student"]');
    // A request made by hand from the page is refused all the same.
    const status = await page.evaluate(async () => (await fetch('/api/retry?srNo=1', { method: 'POST' })).status);
    assert.equal(status, 403);
    assert.equal((await store.coll('faculty').findOne({ _id: 1 })).status, 'failed');
    const active = await page.evaluate(async () => (await (await fetch('/api/stats-all')).json()).active);
    assert.equal(active, 'faculty');
    assert.deepEqual(log.pageErrors, []);
    await page.close();
  });

  it("shows an operator's Retry in the recent actions panel", async () => {
    const { page, log } = await openAs('alice', 'op-secret');
    await waitForPoll(page, 4);
    assert.equal(await page.isVisible('#retry-all-btn'), true);
    assert.equal(await page.isVisible('#reclaim-btn'), true);
    assert.equal(await page.$eval('#coll-sel', (e) => e.disabled), false);
    await page.click('#tbody tr:nth-child(2) button[data-retry]');
    await eventually(async () => (await store.coll('faculty').findOne({ _id: 2 })).status === 'pending', { what: 'row 2 pending' });
    await page.waitForFunction(() => document.querySelector('#actions-list li')?.textContent.includes('alice retry faculty srNo=2'));
    const first = await page.$eval('#actions-list li', (li) => ({ text: li.textContent, failed: li.classList.contains('failed') }));
    assert.match(first.text, /alice retry faculty srNo=2 seen=failed — changed=1 left=0$/);
    assert.equal(first.failed, false);
    // The viewer's refused request is there too, marked as failed.
    const bob = await page.$$eval('#actions-list li', (lis) =>
      lis.filter((li) => li.textContent.includes('bob retry faculty srNo=1')).map((li) => li.className));
    assert.deepEqual(bob, ['failed']);
    assert.deepEqual(log.pageErrors, []);
    await page.close();
  });
});
