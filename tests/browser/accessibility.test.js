// The dashboard checked with axe-core in both colour schemes, and its controls by keyboard and by
// accessible name. The specified colours of pills and error texts stay as they are, so their
// contrast findings are listed here one by one: the check fails on any other finding, and on one
// of these going away (then the list is out of date).

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, describe, it } from 'node:test';

import { connectDb, launchBrowser, openPage, row, startDatabase, startMonitor, waitForPoll } from './harness.js';
import { realisticQueue } from './queue_fixture.js';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const MIN = 60 * 1000;

// Findings allowed, as "rule impact element: colours" (colour contrast) or "rule impact target".
const allowed = {
  light: [
    'color-contrast serious err: #e14b4b on #ffffff',
    'color-contrast serious pill done: #2fa868 on #e0f2e8',
    'color-contrast serious pill failed: #e14b4b on #fbe4e4',
    'color-contrast serious pill in_progress: #d4a01a on #f9f1dd',
    'color-contrast serious pill pending: #8891a0 on #edeff1',
    // The action column's head has a name (aria-label) but, as specified, no text.
    'empty-table-header minor th[aria-label="Action"]',
  ],
  dark: [
    'color-contrast serious pill failed: #e14b4b on #342023',
    'empty-table-header minor th[aria-label="Action"]',
  ],
};

// Everything the page can show: every status, stale and fresh claims, failure groups, workers
// with work done in the last hour, and a row the monitor cannot decode (shown by the live feed).
function queue(now) {
  const rows = realisticQueue(40, now);
  rows.push(row(41, { firstName: 'Zoë', lastName: 'Ångström', status: 'in_progress', claimedBy: 'node-2/881', claimedAt: new Date(now - 20 * MIN) }));
  rows.push(row(42, { status: 'done', claimedBy: 'node-2/881', claimedAt: new Date(now - 9 * MIN), doneAt: new Date(now - 8 * MIN) }));
  rows.push(row(43, { status: 'failed', error: '<b>markup</b> in "an error"' }));
  rows.push(row(44, { srNo: 'forty-four' }));
  return rows;
}

async function findings(page) {
  // The page's policy admits no script tag but its own; the checker is run as the test's own code.
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const res = await page.evaluate(() => window.axe.run(document));
  const seen = new Map();
  for (const v of res.violations) {
    for (const n of v.nodes) {
      let what = n.target.join(' ');
      if (v.id === 'color-contrast') {
        const d = n.any[0].data;
        const cls = await page.$eval(n.target[0], (e) => e.className);
        what = `${cls}: ${d.fgColor} on ${d.bgColor}`;
      }
      const key = `${v.id} ${v.impact} ${what}`;
      seen.set(key, (seen.get(key) || 0) + 1);
    }
  }
  return seen;
}

describe('accessibility', { timeout: 180000 }, () => {
  let db, monitor, browser, store, total;

  before(async () => {
    db = await startDatabase();
    monitor = await startMonitor(db.uri);
    browser = await launchBrowser();
    store = await connectDb(db.uri);
    const rows = queue(Date.now());
    total = rows.length;
    await store.reset({ faculty: rows, student: realisticQueue(5) });
  });

  after(async () => {
    await store?.close();
    await browser?.close();
    await monitor?.stop();
    await db?.destroy();
  });

  for (const scheme of ['light', 'dark']) {
    it(`has only the listed axe findings in the ${scheme} scheme, before and after selections`, async (t) => {
      const { page, log } = await openPage(browser, monitor.url, { colorScheme: scheme });
      await waitForPoll(page, total);
      // The row whose srNo cannot be read, named by its _id.
      assert.equal(await page.$eval('#tbody tr.unreadable', (tr) => tr.cells[0].textContent), '_id 44');
      const want = [...allowed[scheme]].sort();
      const first = await findings(page);
      // How many elements each allowed finding covers, for the record.
      for (const [k, n] of first) t.diagnostic(`${scheme}: ${n} × ${k}`);
      assert.deepEqual([...first.keys()].sort(), want, 'first view');

      // A group and a worker selected (pressed buttons), then a search showing the stale claim.
      // Fewer pills and errors are left in view, so fewer findings; no other kind may appear.
      await page.click('#groups .group >> nth=0');
      await page.click('#nodes .chip >> nth=0');
      for (const k of (await findings(page)).keys()) assert.ok(want.includes(k), `with selections: ${k}`);
      await page.click('#groups .group >> nth=0');
      await page.click('#nodes .chip >> nth=0');
      await page.fill('#search', 'zoe');
      await page.waitForSelector('#tbody tr.stale');
      for (const k of (await findings(page)).keys()) assert.ok(want.includes(k), `with a search: ${k}`);
      assert.deepEqual(log.pageErrors, []);
      await page.close();
    });
  }

  it('names every control and reaches the new ones by keyboard', async () => {
    const { page } = await openPage(browser, monitor.url);
    await waitForPoll(page, total);
    const named = [
      ['combobox', 'Active collection'],
      ['searchbox', 'Search rows by number, name, e-mail or worker node'],
      ['img', /^Rows done per minute over the last 60 minutes: \d+ in all/],
      ['button', /^Reclaim stale \(>15m\) · 1$/],
      ['button', /^\d+ failed: timeout after 30s waiting for directory lookup$/],
      ['button', /^1 failed: <b>markup<\/b> in "an error"$/],
      ['button', /^\d+ · node-2\/881 · 5 done in 1 h$/],
      ['columnheader', 'Action'],
    ];
    for (const [role, name] of named) {
      assert.equal(await page.getByRole(role, { name, exact: typeof name === 'string' }).count(), 1, `${role} ${name}`);
    }

    // Tab from the top reaches the search box, every group and every worker chip.
    await page.focus('#coll-sel');
    const reached = new Set();
    for (let i = 0; i < 60; i++) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => {
        const e = document.activeElement;
        return e.id || (e.classList.contains('group') ? 'group:' + e.dataset.key : e.classList.contains('chip') ? 'chip:' + e.dataset.node : '');
      });
      if (id) reached.add(id);
      if (id === 'search') break;
    }
    const groups = await page.$$eval('#groups .group', (bs) => bs.map((b) => 'group:' + b.dataset.key));
    const chips = await page.$$eval('#nodes .chip', (bs) => bs.map((b) => 'chip:' + b.dataset.node));
    for (const want of ['search', ...groups, ...chips]) assert.ok(reached.has(want), `${want} reached by Tab`);
    await page.close();
  });
});
