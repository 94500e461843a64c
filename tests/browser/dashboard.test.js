// The dashboard against a running monitor and test database: what the first polls show, the
// filters, the maintenance actions, the collection switch, and markup from the database.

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
  withoutLiveFeed,
} from './harness.js';

const MIN = 60 * 1000;

// Twenty faculty rows: 8 done (40 %), 5 in progress (25 %), 3 failed (15 %), 4 pending (20 %).
function facultyRows(now) {
  const rows = [];
  for (let i = 1; i <= 8; i++) {
    // Rows 2 and 3 were finished without their time being recorded: the field is absent, or
    // holds the never-set time.
    const doneAt = i === 2 ? undefined : i === 3 ? NEVER : new Date(now - (40 - i) * MIN);
    rows.push(row(i, { status: 'done', attempts: 1, doneAt }));
  }
  const claims = [
    // The first two claims are stale (older than 15 minutes).
    ['node-3/1234', now - 20 * MIN],
    ['node-1/1111', now - 25 * MIN],
    ['node-3/1234', now - 3 * MIN],
    // Workers named by bare numbers sort as text: "10" before "9".
    ['10', now - 2 * MIN],
    ['9', now - 1 * MIN],
  ];
  claims.forEach(([node, at], k) =>
    rows.push(row(9 + k, { status: 'in_progress', claimedBy: node, claimedAt: new Date(at), attempts: 1 })),
  );
  rows.push(row(14, { status: 'failed', error: 'smtp: 550 mailbox unavailable', attempts: 3 }));
  rows.push(row(15, { status: 'failed', error: 'timeout after 30s', attempts: 2, claimedBy: 'node-2/77' }));
  rows.push(row(16, { status: 'failed', error: 'duplicate key', attempts: undefined }));
  rows.push(row(17));
  rows.push(row(18, { firstName: 'Solo', lastName: undefined, email: undefined }));
  rows.push(row(19, { firstName: '', lastName: '' }));
  rows.push(row(20, { firstName: '  Padded ', lastName: ' Name  ' }));
  return rows;
}

function studentRows(now) {
  return [
    row(101, { status: 'done', doneAt: new Date(now - 5 * MIN), attempts: 1 }),
    row(102, { status: 'failed', error: 'bounced' }),
    row(103),
  ];
}

const numberIds = [
  ...['o-f', 'o-s'].flatMap((p) => ['done', 'prog', 'fail', 'pend', 'total'].map((k) => `${p}-${k}`)),
  's-total',
  's-pending',
  's-prog',
  's-done',
  's-fail',
];

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
const shown = (page, id) => page.$eval(`#${id}`, (e) => getComputedStyle(e).display !== 'none');
const barWidths = (page) => page.$$eval('.bar > div', (ds) => ds.map((d) => [d.id, d.style.width]));

describe('dashboard', { timeout: 180000 }, () => {
  let db, monitor, browser, store, seededAt;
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

  beforeEach(async () => {
    seededAt = Date.now();
    await store.reset({ faculty: facultyRows(seededAt), student: studentRows(seededAt) });
    await switchTo(monitor, 'faculty');
  });

  afterEach(async () => {
    // Closing the pages stops their polls before the next test reseeds.
    for (const p of pages.splice(0)) await p.close();
  });

  for (const coll of ['faculty', 'student']) {
    it(`names the active collection (${coll}) in the title and the drop-down`, async () => {
      await switchTo(monitor, coll);
      const { page, log } = await open();
      assert.equal(await page.title(), `VORN Filler Monitor — ${coll}`);
      assert.equal(await page.$eval('#coll-sel', (s) => s.value), coll);
      await waitForPoll(page, coll === 'faculty' ? 20 : 3);
      assert.equal(await shown(page, 'o-f-active'), coll === 'faculty');
      assert.equal(await shown(page, 'o-s-active'), coll === 'student');
      assert.deepEqual(log.pageErrors, []);
    });
  }

  it('shows placeholders until the first poll answers', async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    const page = await browser.context.newPage();
    pages.push(page);
    await page.route('**/api/**', async (route) => {
      await gate;
      await route.continue();
    });
    await page.goto(monitor.url);
    for (const id of numberIds) assert.equal(await page.$eval(`#${id}`, (e) => e.textContent), '—', id);
    assert.equal(await page.$eval('#last-updated', (e) => e.textContent), '');
    assert.equal(await page.$eval('#tbody', (e) => e.children.length), 0);
    assert.equal(await shown(page, 'o-f-active'), false);
    assert.equal(await shown(page, 'o-s-active'), false);
    assert.deepEqual(await page.$$eval('[data-f].active', (bs) => bs.map((b) => b.dataset.f)), ['all']);
    release();
    await waitForPoll(page, 20);
  });

  it('fills counts, bar and worker chips after the first poll', async () => {
    const { page, log } = await open();
    await waitForPoll(page, 20);
    const want = {
      's-total': '20', 's-pending': '4', 's-prog': '5', 's-done': '8', 's-fail': '3',
      'o-f-done': '8', 'o-f-prog': '5', 'o-f-fail': '3', 'o-f-pend': '4', 'o-f-total': '20',
      'o-s-done': '1', 'o-s-prog': '0', 'o-s-fail': '1', 'o-s-pend': '1', 'o-s-total': '3',
    };
    await page.waitForFunction(() => document.getElementById('o-s-total').textContent === '3');
    for (const [id, text] of Object.entries(want)) {
      assert.equal(await page.$eval(`#${id}`, (e) => e.textContent), text, id);
    }
    assert.match(await page.$eval('#last-updated', (e) => e.textContent), /^updated \d/);
    assert.deepEqual(await barWidths(page), [
      ['bdone', '40%'],
      ['bprog', '25%'],
      ['bfail', '15%'],
      ['bpend', '20%'],
    ]);
    // The segments really cover the track in those shares.
    const [track, ...segs] = await page.$$eval('.bar, .bar > div', (es) => es.map((e) => e.getBoundingClientRect().width));
    segs.forEach((w, i) => assert.ok(Math.abs(w - track * [0.4, 0.25, 0.15, 0.2][i]) < 1.5, `segment ${i}: ${w} of ${track}`));
    // Chips in ascending string order of the worker's id, each with its count.
    assert.deepEqual(await texts(page, '#nodes .chip'), ['1 · 10 · 0 done in 1 h', '1 · 9 · 0 done in 1 h', '1 · node-1/1111 · 0 done in 1 h', '2 · node-3/1234 · 0 done in 1 h']);
    assert.deepEqual(log.consoleErrors, []);
    assert.deepEqual(log.pageErrors, []);
  });

  it('lists every row with name, claim, attempts and timing', async () => {
    const { page } = await open();
    await waitForPoll(page, 20);
    const rows = await tableText(page);
    assert.equal(rows.length, 20);
    assert.deepEqual(rows.map((r) => r[0]), Array.from({ length: 20 }, (_, i) => String(i + 1)));
    const bySr = Object.fromEntries(rows.map((r) => [r[0], r]));
    const time = (ms) => page.evaluate((iso) => new Date(iso).toLocaleTimeString(), new Date(ms).toISOString());

    const cases = [
      // srNo, then the eight cells.
      ['1', 'First1 Last1', 'person1@example.edu', 'done', '—', '1', `done ${await time(seededAt - 39 * MIN)}`, ''],
      ['2', 'First2 Last2', 'person2@example.edu', 'done', '—', '1', 'done ', ''],
      ['3', 'First3 Last3', 'person3@example.edu', 'done', '—', '1', 'done ', ''],
      // Claimed 20 minutes ago: marked stale.
      ['9', 'First9 Last9', 'person9@example.edu', 'in progress', 'node-3', '1', `started ${await time(seededAt - 20 * MIN)} stale`, ''],
      ['12', 'First12 Last12', 'person12@example.edu', 'in progress', '10', '1', `started ${await time(seededAt - 2 * MIN)}`, ''],
      ['15', 'First15 Last15', 'person15@example.edu', 'failed', 'node-2', '2', 'timeout after 30s', 'Retry'],
      ['16', 'First16 Last16', 'person16@example.edu', 'failed', '—', '0', 'duplicate key', 'Retry'],
      ['17', 'First17 Last17', 'person17@example.edu', 'pending', '—', '0', '', ''],
      ['18', 'Solo', '', 'pending', '—', '0', '', ''],
      ['19', '—', 'person19@example.edu', 'pending', '—', '0', '', ''],
      ['20', 'Padded   Name', 'person20@example.edu', 'pending', '—', '0', '', ''],
    ];
    for (const want of cases) assert.deepEqual(bySr[want[0]], want, `row ${want[0]}`);

    // Pills carry the status as their class; only failed rows have a button.
    const pills = await page.$$eval('#tbody tr', (trs) =>
      trs.map((tr) => [tr.cells[3].querySelector('.pill').className, tr.cells[7].querySelectorAll('button').length]),
    );
    const statusOf = (i) => (i <= 8 ? 'done' : i <= 13 ? 'in_progress' : i <= 16 ? 'failed' : 'pending');
    pills.forEach(([cls, buttons], i) => {
      assert.equal(cls, `pill ${statusOf(i + 1)}`);
      assert.equal(buttons, statusOf(i + 1) === 'failed' ? 1 : 0);
    });
    assert.equal(await page.$eval('#tbody tr:nth-child(9) .pill', (e) => e.innerText), 'In Progress');
    assert.equal(await page.$eval('#tbody tr:nth-child(14) td:nth-child(7) span', (e) => e.className), 'err');
  });

  it('filters at once without a request, and keeps the filter across polls', async () => {
    const { page } = await open();
    await waitForPoll(page, 20);
    const counts = { all: 20, pending: 4, in_progress: 5, done: 8, failed: 3 };
    for (const [f, n] of Object.entries(counts)) {
      // Click and read back in one task: no reply can have arrived in between.
      const seen = await page.evaluate((f) => {
        document.querySelector(`[data-f="${f}"]`).click();
        return {
          statuses: [...document.querySelectorAll('#tbody .pill')].map((p) => p.classList[1]),
          active: [...document.querySelectorAll('[data-f].active')].map((b) => b.dataset.f),
        };
      }, f);
      assert.equal(seen.statuses.length, n, f);
      if (f !== 'all') assert.ok(seen.statuses.every((s) => s === f), `${f}: ${seen.statuses}`);
      assert.deepEqual(seen.active, [f]);
    }

    await page.click('[data-f="failed"]');
    await store.coll('faculty').insertOne(row(21, { status: 'failed', error: 'late failure' }));
    await store.coll('faculty').insertOne(row(22, { status: 'pending' }));
    await waitForPoll(page, 22);
    const rows = await tableText(page);
    assert.deepEqual(rows.map((r) => r[0]), ['14', '15', '16', '21']);
    assert.deepEqual(await page.$$eval('[data-f].active', (bs) => bs.map((b) => b.firstChild.textContent)), ['Failed']);
  });

  it('requeues one failed row with its Retry button', async () => {
    const { page, log } = await open();
    await waitForPoll(page, 20);
    await page.click('#tbody tr:nth-child(15) button');
    const doc = await eventually(async () => {
      const d = await store.coll('faculty').findOne({ _id: 15 });
      return d.status === 'pending' && d;
    }, { what: 'row 15 pending' });
    assert.equal(doc.claimedBy, '');
    assert.equal(doc.error, '');
    assert.equal(doc.attempts, 2);
    assert.equal(await store.coll('faculty').countDocuments({ status: 'failed' }), 2);
    await page.waitForFunction(() => document.querySelector('#tbody tr:nth-child(15) .pill').className === 'pill pending');
    assert.deepEqual((await tableText(page))[14].slice(3), ['pending', '—', '2', '', '']);
    assert.equal(await page.$eval('#s-fail', (e) => e.textContent), '2');
    assert.deepEqual(log.dialogs, []);
  });

  it('asks before requeueing all failed rows, and does nothing when declined', async () => {
    const retries = [];
    const { page, log } = await open({ onDialog: (d) => d.dismiss(), polling: true });
    page.on('request', (r) => r.url().includes('/api/retry') && retries.push(r.url()));
    await waitForPoll(page, 20);
    await page.click('text=Retry all failed');
    assert.deepEqual(log.dialogs, [{ type: 'confirm', message: 'Reset ALL failed rows to pending?' }]);
    // A whole poll after the answer, still no request and no change.
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/rows');
    await waitForPoll(page, 20);
    assert.deepEqual(retries, []);
    assert.equal(await store.coll('faculty').countDocuments({ status: 'failed' }), 3);
    assert.equal(await page.$eval('#s-fail', (e) => e.textContent), '3');
  });

  it('requeues all failed rows when confirmed', async () => {
    const { page, log } = await open({ onDialog: (d) => d.accept() });
    await waitForPoll(page, 20);
    await page.click('text=Retry all failed');
    await eventually(async () => (await store.coll('faculty').countDocuments({ status: 'failed' })) === 0, {
      what: 'no failed rows',
    });
    const requeued = await store.coll('faculty').find({ _id: { $in: [14, 15, 16] } }).toArray();
    for (const d of requeued) assert.deepEqual([d.status, d.error, d.claimedBy], ['pending', '', ''], `row ${d._id}`);
    await page.waitForFunction(() => document.getElementById('s-fail').textContent === '0');
    assert.equal(await page.$eval('#s-pending', (e) => e.textContent), '7');
    assert.equal(log.dialogs.length, 1);
  });

  it("reclaims stale claims and shows the server's reply in an alert", async () => {
    const { page, log } = await open({ onDialog: (d) => d.accept() });
    await waitForPoll(page, 20);
    const alerted = page.waitForEvent('dialog');
    await page.click('text=Reclaim stale (>15m)');
    const dialog = await alerted;
    assert.equal(dialog.type(), 'alert');
    assert.equal(dialog.message().trimEnd(), 'reclaimed 2 of 2 stale rows (>15m); 0 left as they changed meanwhile');
    const pending = await store.coll('faculty').find({ _id: { $in: [9, 10] } }).toArray();
    assert.deepEqual(pending.map((d) => [d._id, d.status, d.claimedBy]), [[9, 'pending', ''], [10, 'pending', '']]);
    await page.waitForFunction(() => document.getElementById('s-prog').textContent === '3');
    assert.deepEqual(await texts(page, '#nodes .chip'), ['1 · 10 · 0 done in 1 h', '1 · 9 · 0 done in 1 h', '1 · node-3/1234 · 0 done in 1 h']);
    assert.equal(log.dialogs.length, 1);
  });

  const switches = [
    { how: 'drop-down', go: (page, c) => page.selectOption('#coll-sel', c) },
    { how: 'card', go: (page, c) => page.click(`.overview .card:has(#${c === 'faculty' ? 'o-f' : 'o-s'}-active)`) },
  ];
  for (const { how, go } of switches) {
    it(`switches the active collection by ${how}`, async () => {
      const { page, log } = await open();
      await waitForPoll(page, 20);
      for (const [coll, total, first] of [['student', 3, '101'], ['faculty', 20, '1']]) {
        await go(page, coll);
        await waitForPoll(page, total);
        await page.waitForFunction((c) => {
          const on = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
          return on(c === 'faculty' ? 'o-f-active' : 'o-s-active') && !on(c === 'faculty' ? 'o-s-active' : 'o-f-active');
        }, coll);
        assert.equal(await page.$eval('#coll-sel', (s) => s.value), coll);
        assert.equal((await tableText(page))[0][0], first);
        const overview = await (await fetch(`${monitor.url}api/stats-all`)).json();
        assert.equal(overview.active, coll);
      }
      assert.deepEqual(log.pageErrors, []);
    });
  }

  it('shows an empty collection as an empty table and empty bar', async () => {
    await store.reset({ faculty: [] });
    assert.equal(await (await fetch(`${monitor.url}api/rows`)).text(), 'null\n');
    const { page, log } = await open({ polling: true });
    await waitForPoll(page, 0);
    assert.equal(await page.$eval('#tbody', (e) => e.children.length), 0);
    assert.deepEqual(await barWidths(page), [
      ['bdone', '0%'],
      ['bprog', '0%'],
      ['bfail', '0%'],
      ['bpend', '0%'],
    ]);
    assert.deepEqual(await texts(page, '#nodes > *'), ['no workers currently claimed any row']);
    for (const id of ['s-pending', 's-prog', 's-done', 's-fail', 'o-f-total']) {
      assert.equal(await page.$eval(`#${id}`, (e) => e.textContent), '0', id);
    }
    // Another poll, to be sure the null reply is taken quietly every time.
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/rows');
    await waitForPoll(page, 0);
    assert.deepEqual(log.consoleErrors, []);
    assert.deepEqual(log.pageErrors, []);
  });

  it('reads missing counts and a missing nodes map as zero and none', async () => {
    // The monitor always sends every key; these replies have parts cut away to show the page
    // does not depend on that. The rows come from the monitor, which must then read student too.
    await switchTo(monitor, 'student');
    const page = await browser.context.newPage();
    pages.push(page);
    const replies = {
      '/api/stats-all': { active: 'student', faculty: { done: 5, total: 9 } },
      '/api/stats': { total: 2, pending: 2 },
    };
    await page.route('**/api/**', (route) => {
      const body = replies[new URL(route.request().url()).pathname];
      return body ? route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) }) : route.continue();
    });
    await withoutLiveFeed(page);
    await page.goto(monitor.url);
    await waitForPoll(page, 2);
    await page.waitForFunction(() => document.getElementById('o-f-done').textContent === '5');
    const want = {
      'o-f-done': '5', 'o-f-prog': '0', 'o-f-fail': '0', 'o-f-pend': '0', 'o-f-total': '9',
      'o-s-done': '0', 'o-s-prog': '0', 'o-s-fail': '0', 'o-s-pend': '0', 'o-s-total': '0',
      's-pending': '2', 's-prog': '0', 's-done': '0', 's-fail': '0',
    };
    for (const [id, text] of Object.entries(want)) {
      assert.equal(await page.$eval(`#${id}`, (e) => e.textContent), text, id);
    }
    assert.equal(await shown(page, 'o-s-active'), true);
    assert.equal(await shown(page, 'o-f-active'), false);
    assert.deepEqual(await texts(page, '#nodes > *'), ['no workers currently claimed any row']);
    assert.deepEqual(await barWidths(page), [
      ['bdone', '0%'],
      ['bprog', '0%'],
      ['bfail', '0%'],
      ['bpend', '100%'],
    ]);
  });

  it('shows markup from the database as text and never runs it', async () => {
    const img = '<img src=x onerror="window.pwned=1">';
    await store.reset({
      faculty: [
        row(1, { firstName: '<i>Ann</i>', lastName: '&amp; Co' }),
        row(2, { email: `">${img}` }),
        row(3, { status: 'failed', error: '<script>window.pwned=1</script><b>bold</b>' }),
        row(4, { status: 'in_progress', claimedBy: `${img}/77`, claimedAt: new Date() }),
        row(5, { status: 'x" onmouseover="window.pwned=1' }),
        row(6, { status: 'failed', error: `'); window.pwned=1; ('` }),
      ],
    });
    const { page, log } = await open();
    await waitForPoll(page, 6);
    const rows = await tableText(page);
    const cases = [
      [0, 1, '<i>Ann</i> &amp; Co'],
      [1, 2, `">${img}`],
      [2, 6, '<script>window.pwned=1</script><b>bold</b>'],
      [3, 4, img],
      [4, 3, 'x" onmouseover="window.pwned=1'],
      [5, 6, `'); window.pwned=1; ('`],
    ];
    for (const [line, cell, text] of cases) assert.equal(rows[line][cell], text, `row ${line + 1} cell ${cell}`);
    assert.deepEqual(await texts(page, '#nodes .chip'), [`1 · ${img}/77 · 0 done in 1 h`]);
    assert.equal(await page.$eval('#tbody tr:nth-child(5) .pill', (e) => e.getAttribute('class')), 'pill x" onmouseover="window.pwned=1');
    const injected = await page.$$eval('#tbody *, #nodes *', (els) =>
      els.filter(
        (e) =>
          (['IMG', 'I', 'B', 'SCRIPT'].includes(e.tagName) && !e.matches('.chip > b:first-child')) ||
          e.hasAttribute('onmouseover') ||
          e.hasAttribute('onerror'),
      ).length,
    );
    assert.equal(injected, 0);
    // Retry still addresses the row by its number.
    await page.click('#tbody tr:nth-child(6) button');
    await eventually(async () => (await store.coll('faculty').findOne({ _id: 6 })).status === 'pending', { what: 'row 6 pending' });
    await page.hover('#tbody tr:nth-child(5) .pill');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(log.dialogs, []);
    assert.deepEqual(log.pageErrors, []);
  });

  const unreachable = [
    { action: 'reclaim', route: '**/api/reclaim*', click: 'text=Reclaim stale (>15m)', dialogs: [] },
    {
      action: 'retry all',
      route: '**/api/retry*',
      click: 'text=Retry all failed',
      dialogs: [{ type: 'confirm', message: 'Reset ALL failed rows to pending?' }],
    },
    { action: 'retry one', route: '**/api/retry*', click: '#tbody tr:nth-child(14) button', dialogs: [] },
    { action: 'switch', route: '**/api/switch*', select: 'student', dialogs: [] },
  ];
  for (const c of unreachable) {
    it(`ends the ${c.action} action with a console error when the request cannot be sent`, async () => {
      const { page, log } = await open({ onDialog: (d) => d.accept() });
      await waitForPoll(page, 20);
      await page.route(c.route, (route) => route.abort('connectionrefused'));
      if (c.select) await page.selectOption('#coll-sel', c.select);
      else await page.click(c.click);
      await eventually(() => log.consoleErrors.some((e) => e.includes('request failed: POST /api/')), {
        what: 'console error',
      });
      assert.deepEqual(log.dialogs, c.dialogs);
      assert.equal(await store.coll('faculty').countDocuments({ status: 'failed' }), 3);
      assert.equal(await store.coll('faculty').countDocuments({ status: 'in_progress' }), 5);
      const overview = await (await fetch(`${monitor.url}api/stats-all`)).json();
      assert.equal(overview.active, 'faculty');
      assert.deepEqual(log.pageErrors, []);
    });
  }
});
