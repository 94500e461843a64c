// Actions held to what the page showed, and actions on many rows: a Retry from a view that has
// gone stale leaves a row a node has claimed since, and says so; a long action shows its progress
// and ends with its count.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { after, afterEach, before, beforeEach, describe, it } from 'node:test';

import { connectDb, eventually, launchBrowser, openPage, row, startDatabase, startMonitor, waitForPoll } from './harness.js';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const MIN = 60 * 1000;

// axe's findings on the page as "rule impact target" lines, a contrast finding by its element's
// class (as the accessibility tests list the findings they allow).
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const res = await page.evaluate(() => window.axe.run(document));
  const out = [];
  for (const v of res.violations) {
    for (const n of v.nodes) {
      const what = v.id === 'color-contrast' ? await page.$eval(n.target[0], (e) => e.className) : n.target.join(' ');
      out.push(`${v.id} ${v.impact} ${what}`);
    }
  }
  return out.sort();
}

describe('acting on what the page shows', { timeout: 200000 }, () => {
  let db, monitor, browser, store;
  const pages = [];

  async function open(opts) {
    const p = await openPage(browser, monitor.url, opts);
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

  describe('a stale view', () => {
    beforeEach(async () => {
      await store.reset({
        faculty: [
          row(1, { status: 'failed', error: 'portal answered 503', attempts: 1 }),
          row(2, { status: 'failed', error: 'portal answered 503', attempts: 1 }),
          row(3, { status: 'done', attempts: 1 }),
        ],
      });
    });

    it('leaves a row a node claimed since the page drew it, and says so', async () => {
      const { page, log } = await open({ polling: true });
      await waitForPoll(page, 3);
      const posts = [];
      page.on('request', (r) => r.method() === 'POST' && posts.push(new URL(r.url()).search));
      // From here the page hears nothing new: its view is held as it was drawn.
      const held = [];
      await page.route(/\/api\/(stats|rows|stats-all)(\?|$)/, (route) => held.push(route));
      await store.coll('faculty').updateOne(
        { _id: 2 },
        { $set: { status: 'in_progress', claimedBy: 'node-3/1234', claimedAt: new Date(), error: '' } },
      );
      // A poll is held, so the page cannot have seen the claim.
      await eventually(() => held.length > 0, { what: 'a held poll' });
      assert.equal(await page.$eval('#tbody tr:nth-child(2) .pill', (e) => e.className), 'pill failed');

      await page.click('#tbody tr:nth-child(2) button[data-retry]');
      await page.waitForFunction(() => !document.getElementById('notice').hidden);
      assert.equal(
        await page.$eval('#notice', (e) => e.textContent),
        'Row 2 was not retried: it is in_progress now, claimed by node-3/1234, no longer failed as the page showed it.',
      );
      assert.deepEqual(posts, ['?srNo=2&seen=failed&coll=faculty']);
      const doc = await store.coll('faculty').findOne({ _id: 2 });
      assert.deepEqual([doc.status, doc.claimedBy], ['in_progress', 'node-3/1234']);

      // The row the page showed truly failed is still requeued by its Retry.
      await page.click('#tbody tr:nth-child(1) button[data-retry]');
      await eventually(async () => (await store.coll('faculty').findOne({ _id: 1 })).status === 'pending', { what: 'row 1 pending' });

      // Once the page hears again, it shows the row with its node.
      await page.unroute(/\/api\/(stats|rows|stats-all)(\?|$)/);
      for (const r of held.splice(0)) await r.continue().catch(() => {});
      await page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(2) .pill')?.className === 'pill in_progress');
      assert.equal(await page.$eval('#tbody tr:nth-child(2) td:nth-child(5)', (e) => e.textContent), 'node-3');
      const actions = await (await fetch(monitor.url + 'api/actions')).json();
      assert.deepEqual(
        actions.slice(0, 2).map((a) => [a.params, a.outcome]),
        [
          ['srNo=1 seen=failed', 'changed=1 left=0'],
          ['srNo=2 seen=failed', 'changed=0 left=1: it is in_progress now, claimed by node-3/1234'],
        ],
      );
      assert.deepEqual(log.pageErrors, []);
    });
  });

  describe('a long action', () => {
    const N = 2000;
    beforeEach(async () => {
      const rows = [];
      for (let i = 1; i <= N; i++) rows.push(row(i, { status: 'failed', error: 'portal answered 503', attempts: 1 }));
      rows.push(row(N + 1, { status: 'done', attempts: 1 }));
      await store.reset({ faculty: rows });
    });

    it('shows its progress while it runs, then its count', async () => {
      const { page, log } = await open({ onDialog: (d) => d.accept() });
      await waitForPoll(page, N + 1, 60000);
      const seenProgress = [];
      await page.exposeFunction('progressSeen', (t) => seenProgress.push(t));
      await page.evaluate(() => {
        const el = document.getElementById('action-progress');
        new MutationObserver(() => !el.hidden && window.progressSeen(el.textContent)).observe(el, {
          attributes: true,
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await page.click('#retry-all-btn');
      await page.waitForFunction(
        () => document.getElementById('notice').textContent.startsWith('reset 2000 of 2000'),
        null,
        { timeout: 120000 },
      );
      assert.equal(await page.$eval('#notice', (e) => e.textContent), 'reset 2000 of 2000 failed rows to pending; 0 left as they changed meanwhile');
      assert.equal(await page.$eval('#action-progress', (e) => e.hidden), true);
      // Progress came in steps, each a count of the whole.
      assert.ok(seenProgress.length >= 2, `progress lines: ${JSON.stringify(seenProgress)}`);
      for (const t of seenProgress) assert.match(t, /^Requeueing failed rows…( [\d,]+ of 2,000 \(\d+ %\))?$/);
      assert.ok(seenProgress.some((t) => / of 2,000 /.test(t) && !t.includes('… 0 of')), JSON.stringify(seenProgress));
      assert.equal(await store.coll('faculty').countDocuments({ status: 'pending' }), N);
      assert.equal(await store.coll('faculty').countDocuments({ status: 'done' }), 1);
      assert.deepEqual(log.pageErrors, []);
    });
  });

  describe('a set', () => {
    const PORTAL = 'portal answered 503';
    const DUP = 'duplicate account';
    beforeEach(async () => {
      const rows = [];
      for (let i = 1; i <= 10; i++) rows.push(row(i, { status: 'failed', error: i % 2 ? PORTAL : DUP, attempts: 1 }));
      rows.push(row(11, { status: 'done', attempts: 1 }));
      await store.reset({ faculty: rows });
    });

    const statuses = async () => (await store.coll('faculty').find({}).sort({ _id: 1 }).toArray()).map((d) => [d._id, d.status]);
    const lastAction = async () => {
      const [a] = await (await fetch(monitor.url + 'api/actions')).json();
      return [a.action, a.params, a.outcome];
    };

    it('retries the rows of one failure group, each only while still failed', async () => {
      const { page, log } = await open({ onDialog: (d) => d.accept(), polling: true });
      await waitForPoll(page, 11);
      const bodies = [];
      page.on('request', (r) => r.url().includes('/api/retry-set') && bodies.push([new URL(r.url()).searchParams.get('set'), r.postData()]));
      await page.click(`#groups .group:has-text("${PORTAL}")`);
      await page.waitForFunction(() => document.getElementById('retry-view-btn').textContent === 'Retry 5 failed shown');
      // A node claims row 3 after the page drew it; the page hears nothing of it.
      const held = [];
      await page.route(/\/api\/(stats|rows|stats-all)(\?|$)/, (route) => held.push(route));
      await store.coll('faculty').updateOne({ _id: 3 }, { $set: { status: 'in_progress', claimedBy: 'node-2/9', error: '' } });
      await eventually(() => held.length > 0, { what: 'a held poll' });

      await page.click('#retry-view-btn');
      await page.waitForFunction(() => document.getElementById('notice').textContent.startsWith('reset '));
      assert.deepEqual(log.dialogs, [{ type: 'confirm', message: `Reset 5 failed rows of faculty to pending? (failure group "${PORTAL}")` }]);
      assert.equal(await page.$eval('#notice', (e) => e.textContent), 'reset 4 of 5 failed rows to pending; 1 left as they changed meanwhile');
      assert.deepEqual(bodies, [['group', '1,3,5,7,9']]);
      assert.deepEqual(await statuses(), [
        [1, 'pending'], [2, 'failed'], [3, 'in_progress'], [4, 'failed'], [5, 'pending'], [6, 'failed'],
        [7, 'pending'], [8, 'failed'], [9, 'pending'], [10, 'failed'], [11, 'done'],
      ]);
      assert.deepEqual(await lastAction(), ['retry', 'set=group rows=5', 'changed=4 of 5 left=1']);
      await page.unroute(/\/api\/(stats|rows|stats-all)(\?|$)/);
      for (const r of held.splice(0)) await r.continue().catch(() => {});
      assert.deepEqual(log.pageErrors, []);
    });

    it('retries a shift-click range, and all matching once selected', async () => {
      const { page, log } = await open({ onDialog: (d) => d.accept() });
      await waitForPoll(page, 11);
      const bodies = [];
      page.on('request', (r) => r.url().includes('/api/retry-set') && bodies.push([new URL(r.url()).searchParams.get('set'), r.postData()]));
      await page.click('#tbody input[data-sel="2"]');
      await page.click('#tbody input[data-sel="6"]', { modifiers: ['Shift'] });
      assert.equal(await page.$eval('#sel-count', (e) => e.textContent), '5 selected');
      assert.deepEqual(await page.$$eval('#tbody input.sel:checked', (els) => els.map((e) => e.dataset.sel)), ['2', '3', '4', '5', '6']);
      await page.click('#retry-sel-btn');
      await page.waitForFunction(() => document.getElementById('notice').textContent.startsWith('reset '));
      assert.deepEqual(log.dialogs.at(-1), { type: 'confirm', message: 'Reset 5 failed rows of faculty to pending? (selected)' });
      assert.equal(await page.$eval('#notice', (e) => e.textContent), 'reset 5 of 5 failed rows to pending; 0 left as they changed meanwhile');
      assert.deepEqual(bodies, [['selection', '2,3,4,5,6']]);
      assert.deepEqual((await statuses()).filter(([, s]) => s === 'pending').map(([id]) => id), [2, 3, 4, 5, 6]);
      // The selection is done with once its action ran.
      assert.equal(await page.$eval('#sel-count', (e) => e.textContent), '');
      await page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(2) .pill').className === 'pill pending');

      // All rows matching the view: those shown as failed among them are retried.
      await page.click('[data-f="failed"]');
      await page.waitForFunction(() => document.getElementById('select-all-btn').textContent === 'Select all 5 matching');
      await page.click('#select-all-btn');
      assert.equal(await page.$eval('#sel-count', (e) => e.textContent), '5 selected');
      assert.equal(await page.$eval('#retry-sel-btn', (e) => e.textContent), 'Retry 5 failed selected');
      // The notice still shows the first action's words: the second one's reply is awaited.
      const second = page.waitForResponse((r) => r.url().includes('/api/retry-set'));
      await page.click('#retry-sel-btn');
      await second;
      await page.waitForFunction(() => document.getElementById('sel-count').textContent === '');
      assert.equal(await page.$eval('#notice', (e) => e.textContent), 'reset 5 of 5 failed rows to pending; 0 left as they changed meanwhile');
      assert.deepEqual(bodies.at(-1), ['selection', '1,7,8,9,10']);
      assert.equal(await store.coll('faculty').countDocuments({ status: 'failed' }), 0);
      assert.equal(await store.coll('faculty').countDocuments({ status: 'done' }), 1);
      assert.deepEqual(log.pageErrors, []);
    });
  });

  describe("a row's detail", () => {
    let now;
    beforeEach(async () => {
      now = Date.now();
      await store.reset({
        faculty: [
          row(1, { status: 'pending' }),
          row(42, { status: 'done', attempts: 2, claimedBy: 'node-2/881', claimedAt: new Date(now - 9 * MIN), doneAt: new Date(now - 8 * MIN) }),
          row(43, { status: 'failed', attempts: 3, error: '<b>portal</b> answered 503\nafter 3 tries, the whole text of a long error that the table cuts' }),
        ],
      });
    });

    it('opens by keyboard, shows every field, lives in the address and closes with Escape', async () => {
      const { page, log } = await open({ onDialog: (d) => d.accept() });
      await waitForPoll(page, 3);
      await page.click('#tbody tr:nth-child(3) button[data-retry]');
      await eventually(async () => (await store.coll('faculty').findOne({ _id: 43 })).status === 'pending', { what: 'row 43 pending' });
      // The page draws it pending, then failed again, so that no redraw is left to take the focus.
      await page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(3) .pill').className === 'pill pending');
      await store.coll('faculty').updateOne({ _id: 43 }, { $set: { status: 'failed', error: 'again: <b>portal</b> answered 503' } });
      // The table shows it failed again before the panel opens (and axe looks at the page).
      await page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(3) .pill').className === 'pill failed');

      await page.focus('#tbody a.rowlink[data-detail="43"]');
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: 'Row 43' });
      await dialog.waitFor();
      await page.waitForSelector('#detail .detail-fields');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'detail-close');
      assert.match(await page.evaluate(() => location.hash), /(^#|&)row=43$/);
      assert.equal(await page.$eval('#detail .detail-error', (e) => e.textContent), 'again: <b>portal</b> answered 503');
      const fields = await page.$$eval('#detail .detail-fields tbody tr', (trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
      assert.deepEqual(fields.map((f) => f[0]), ['_id', 'srNo', 'firstName', 'lastName', 'email', 'status', 'claimedBy', 'claimedAt', 'doneAt', 'attempts', 'error', 'updatedAt']);
      assert.deepEqual(fields.find((f) => f[0] === 'attempts'), ['attempts', '3', 'int32']);
      assert.deepEqual(fields.find((f) => f[0] === 'doneAt'), ['doneAt', '0001-01-01T00:00:00.000Z', 'date']);
      const summary = await page.$$eval('#detail dl dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
      assert.deepEqual(summary.slice(0, 3), [['Status', 'failed'], ['Attempts', '3'], ['Claimed by', '—']]);
      assert.equal(Object.fromEntries(summary)['Done at'], 'never set');
      const actions = await page.$$eval('#detail .detail-actions li', (lis) => lis.map((li) => li.textContent));
      assert.equal(actions.length, 1);
      assert.match(actions[0], / retry srNo=43 seen=failed: changed=1 left=0$/);
      // The status changes the monitor's reads saw: the retry's, then the row's failing again.
      assert.match(await page.$eval('#detail .detail-since', (e) => e.textContent), /^seen since \d\d:\d\d:\d\d \(\d+ (s|min) ago\)$/);
      const changes = await page.$$eval('#detail .detail-history li', (lis) => lis.map((li) => li.textContent));
      const seen = / (at \d\d:\d\d:\d\d|between \d\d:\d\d:\d\d and \d\d:\d\d:\d\d) \(\d+ s ago\)$/;
      assert.ok(changes.length >= 2, changes.join('\n'));
      assert.match(changes.at(-2), new RegExp('^failed \u2192 pending' + seen.source));
      assert.match(changes.at(-1), new RegExp('^pending \u2192 failed' + seen.source));
      // Only the findings the dashboard has anyway (see the accessibility tests).
      assert.deepEqual(await axeFindings(page), ['color-contrast serious pill failed', 'empty-table-header minor th[aria-label="Action"]']);

      await page.keyboard.press('Escape');
      assert.equal(await page.$eval('#detail', (e) => e.hidden), true);
      assert.doesNotMatch(await page.evaluate(() => location.hash), /row=/);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.detail), '43');

      // A link to a row opens its detail, with the ages of its times.
      await page.goto(monitor.url + '#f=done&row=42');
      await page.getByRole('dialog', { name: 'Row 42' }).waitFor();
      await page.waitForSelector('#detail dl');
      const at = Object.fromEntries(await page.$$eval('#detail dl dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
      assert.match(at['Claimed at'], / · 9 min ago$/);
      assert.match(at['Done at'], / · 8 min ago$/);
      assert.equal(at['Claimed by'], 'node-2/881');
      // The back button closes it again.
      await page.click('#detail-close');
      await page.goBack();
      await page.getByRole('dialog', { name: 'Row 42' }).waitFor();
      assert.deepEqual(log.pageErrors, []);
    });
  });

  describe('export', () => {
    beforeEach(async () => {
      const rows = [];
      for (let i = 1; i <= 30; i++) rows.push(row(i, { status: i % 3 ? 'done' : 'failed', error: i % 3 ? '' : 'portal answered 503', attempts: i % 4 }));
      // Values a spreadsheet would run as formulas, and texts that need quoting.
      rows.push(row(31, { status: 'failed', firstName: '=HYPERLINK("http://x.example","click")', lastName: '+1 555', email: '@evil', error: '-2+3,\n"x"' }));
      rows.push(row(32, { status: 'failed', firstName: '\tTab', lastName: '\rCR', error: 'Zoë, ok' }));
      await store.reset({ faculty: rows });
    });

    // Parses RFC 4180 text: fields, quoted ones with doubled quotes and line ends inside.
    function parseCsv(text) {
      const out = [];
      let rowCells = [];
      let cell = '';
      let quoted = false;
      for (let i = 0; i < text.length; i++) {
        const c = text[i];
        if (quoted) {
          if (c === '"' && text[i + 1] === '"') (cell += '"'), i++;
          else if (c === '"') quoted = false;
          else cell += c;
        } else if (c === '"') quoted = true;
        else if (c === ',') rowCells.push(cell), (cell = '');
        else if (c === '\r' && text[i + 1] === '\n') rowCells.push(cell), out.push(rowCells), (rowCells = []), (cell = ''), i++;
        else cell += c;
      }
      return out;
    }

    it('downloads the filtered view as CSV and JSON, the same rows the database holds, formulas defused', async () => {
      const { page, log } = await openPage(browser, monitor.url + '#f=failed');
      pages.push(page);
      await waitForPoll(page, 32);
      await page.waitForFunction(() => document.getElementById('select-all-btn').textContent === 'Select all 12 matching');
      const saved = async (id) => {
        const [download] = await Promise.all([page.waitForEvent('download'), page.click(id)]);
        return { name: download.suggestedFilename(), text: await readFile(await download.path(), 'utf8') };
      };
      const want = await store.coll('faculty').find({ status: 'failed' }).sort({ _id: 1 }).toArray();
      const csv = await saved('#export-csv-btn');
      assert.match(csv.name, /^faculty-.+\.csv$/);
      const [head, ...lines] = parseCsv(csv.text);
      assert.deepEqual(head, ['srNo', 'firstName', 'lastName', 'email', 'status', 'claimedBy', 'claimedAt', 'doneAt', 'attempts', 'error', 'updatedAt']);
      const defuse = (v) => (/^[=+\-@\t\r]/.test(v) ? "'" + v : v);
      assert.deepEqual(
        lines.map((l) => l.slice(0, 5).concat(l[8], l[9])),
        want.map((d) => [String(d.srNo), defuse(d.firstName), defuse(d.lastName), defuse(d.email), d.status, String(d.attempts), defuse(d.error)]),
      );
      assert.deepEqual(lines.at(-2).slice(1, 4), ['\'=HYPERLINK("http://x.example","click")', "'+1 555", "'@evil"]);
      assert.equal(lines.at(-2)[9], '\'-2+3,\n"x"');
      assert.deepEqual(lines.at(-1).slice(1, 3), ["'\tTab", "'\rCR"]);
      assert.equal(lines.at(-1)[6], '0001-01-01T00:00:00Z');

      // JSON of a selection within the view: only the selected rows.
      await page.click('#tbody input[data-sel="3"]');
      await page.click('#tbody input[data-sel="12"]', { modifiers: ['Shift'] });
      const json = JSON.parse((await saved('#export-json-btn')).text);
      assert.deepEqual(json.map((r) => r.srNo), [3, 6, 9, 12]);
      assert.deepEqual(json[0], { ...Object.fromEntries(Object.entries(want[0]).filter(([k]) => k !== '_id').map(([k, v]) => [k, v instanceof Date ? (v.getTime() === -62135596800000 ? '0001-01-01T00:00:00Z' : v.toISOString()) : v])) });
      assert.deepEqual(log.pageErrors, []);
    });
  });
});
