// The dashboard's computations from rows and a clock, as the page runs them: throughput and time to
// finish, failure causes, folding for search, the state in the address, the stale rule and the
// work of each node. Tables of cases, run on the page's own modules without a browser.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import './page_facts.mjs';
import { decodeState, encodeState } from '../../cmd_monitor/page/js/address.js';
import { doneByNodeAt, fmtEta, groupsOf, isStale, staleAt, staleCountAt, throughputAt } from '../../cmd_monitor/page/js/insight.js';
import { errorKey, foldText } from '../../cmd_monitor/page/js/row_columns.js';
import { storeOfRows } from '../../cmd_monitor/page/js/store.js';

const MIN = 60 * 1000;

describe('insight', () => {
  it('rates done rows over the last 10 minutes and estimates the time to finish', () => {
    const T = Date.parse('2026-03-01T12:00:00Z');
    const iso = (ms) => new Date(ms).toISOString();
    const done = (agoMin) => ({ status: 'done', doneAt: iso(T - agoMin * MIN) });
    const many = (n, r) => Array.from({ length: n }, () => ({ ...r }));
    const cases = [
      {
        name: '30 in the last 10 min, 390 left',
        rows: [
          ...Array.from({ length: 30 }, (_, i) => done(i / 3)),
          done(30), done(59.9), done(60), done(200),
          { status: 'done', doneAt: '0001-01-01T00:00:00Z' },
          { status: 'done' },
          { status: 'done', doneAt: '' },
          ...many(300, { status: 'pending' }),
          ...many(90, { status: 'in_progress' }),
          ...many(5, { status: 'failed' }),
        ],
        rate: 3, left: 390, eta: 'about 2 h 10 min',
        series: [[50, 59, 3], [29, 29, 1], [0, 0, 1]],
      },
      // Every done row is older than 10 minutes: the rate is 0, no time to finish.
      { name: 'rate 0', rows: [done(11), done(45), { status: 'pending' }], rate: 0, left: 1, eta: '—', series: [[48, 48, 1], [14, 14, 1]] },
      // Done rows without times tell nothing.
      { name: 'no done times', rows: [{ status: 'done', doneAt: '0001-01-01T00:00:00Z' }, { status: 'done' }, { status: 'pending' }], rate: 0, left: 1, eta: '—', series: [] },
      { name: 'empty', rows: [], rate: 0, left: 0, eta: '—', series: [] },
      // A done time ahead of the browser's clock is not in the past ten minutes.
      { name: 'future', rows: [done(-2), done(1), { status: 'pending' }], rate: 0.1, left: 1, eta: 'about 10 min', series: [[58, 58, 1]] },
      { name: 'one per minute, 45 left', rows: [...Array.from({ length: 10 }, (_, i) => done(i + 0.5)), ...many(45, { status: 'pending' })], rate: 1, left: 45, eta: 'about 45 min', series: [[50, 59, 1]] },
      { name: 'whole hours', rows: [...Array.from({ length: 10 }, (_, i) => done(i)), ...many(120, { status: 'in_progress' })], rate: 1, left: 120, eta: 'about 2 h', series: [[50, 59, 1]] },
      { name: 'nothing left', rows: [done(1)], rate: 0.1, left: 0, eta: 'about 0 min', series: [[58, 58, 1]] },
    ];
    for (const c of cases) {
      const tp = throughputAt(storeOfRows(c.rows), T);
      const got = { ...tp, etaText: fmtEta(tp.eta) };
      assert.equal(got.series.length, 60, c.name);
      assert.ok(Math.abs(got.rate - c.rate) < 1e-9, `${c.name}: rate ${got.rate}`);
      assert.equal(got.left, c.left, c.name);
      assert.equal(got.etaText, c.eta, c.name);
      // series[59] is the minute just gone, series[0] the one an hour ago.
      const want = new Array(60).fill(0);
      for (const [from, to, n] of c.series) for (let i = from; i <= to; i++) want[i] = n;
      assert.deepEqual(got.series, want, c.name);
    }
  });

  it('formats the time to finish', () => {
    const cases = [
      [null, '—'], [Infinity, '—'], [NaN, '—'], [0, 'about 0 min'], [0.4, 'about 0 min'], [0.6, 'about 1 min'],
      [59.4, 'about 59 min'], [59.6, 'about 1 h'], [61, 'about 1 h 1 min'], [130, 'about 2 h 10 min'], [1500, 'about 25 h'],
    ];
    const got = cases.map(([minutes]) => fmtEta(minutes));
    assert.deepEqual(got, cases.map((c) => c[1]));
  });

  it('groups error texts by cause', () => {
    const errors = [
      'timeout after 30s for row 17',
      'timeout after 30s for row 18',
      'timeout after 5s for row 1234',
      'smtp: 550 mailbox unavailable for ana@example.edu',
      'smtp: 550 mailbox unavailable for bo.b+x@mail.example.org',
      'duplicate key "ana@x.example"',
      'duplicate key "Bob"',
      "can't open 'a.txt'",
      "can't open 'b.txt'",
      'can’t open',
      '<script>alert(1)</script>',
      '<script>alert(2)</script>',
      '',
      undefined,
      'timeout after 30s  for row 9 ',
    ];
    const rows = errors.map((error, i) => ({ srNo: i + 1, status: 'failed', error }));
    rows.push({ srNo: 99, status: 'done', error: 'timeout after 1s for row 99' });
    const got = groupsOf(storeOfRows(rows));
    assert.deepEqual(got, [
      { key: 'timeout after <n>s for row <n>', count: 4, example: 'timeout after 30s for row 17' },
      { key: '', count: 2, example: '' },
      { key: '<script>alert(<n>)</script>', count: 2, example: '<script>alert(1)</script>' },
      { key: "can't open <quoted>", count: 2, example: "can't open 'a.txt'" },
      { key: 'duplicate key <quoted>', count: 2, example: 'duplicate key "ana@x.example"' },
      { key: 'smtp: <n> mailbox unavailable for <email>', count: 2, example: 'smtp: 550 mailbox unavailable for ana@example.edu' },
      { key: 'can’t open', count: 1, example: 'can’t open' },
    ]);
  });

  it('folds case and accents for search', () => {
    const cases = [
      ['Zoë', 'zoe'], ['ZOË', 'zoe'], ['Müller', 'muller'], ['Ångström', 'angstrom'], ['François', 'francois'],
      ['Straße', 'strasse'], ['Søren', 'soren'], ['Łukasz', 'lukasz'], ['José.García@Uni.EXAMPLE', 'jose.garcia@uni.example'],
      ['node-3/1234', 'node-3/1234'], ['', ''], [null, ''], [42, '42'],
    ];
    const got = cases.map(([s]) => foldText(s));
    assert.deepEqual(got, cases.map((c) => c[1]));
  });

  it('reads back the state it writes into the fragment, and ignores what it cannot read', () => {
    const states = [
      { filter: 'all', search: '', group: '', node: '' },
      { filter: 'failed', search: 'Zoë & co #1 =?', group: 'timeout after <n>s', node: '' },
      { filter: 'in_progress', search: '', group: '', node: 'node-3/1234' },
      { filter: 'done', search: '  spaced  ', group: '', node: '' },
    ];
    const round = states.map((s) => [encodeState(s), decodeState(encodeState(s))]);
    round.forEach(([hash, back], i) => assert.deepEqual(back, states[i], hash));
    assert.equal(round[0][0], '', 'the default state leaves no fragment');

    const garbage = [
      ['#%E0%A4%A', {}],
      ['#f=bogus', {}],
      ['#f=FAILED', {}],
      ['#<script>alert(1)</script>', {}],
      ['#row-17', {}],
      ['#f=done&f=failed', { filter: 'done' }],
      ['#q=%FF%FE', {}],
      ['#q=' + 'x'.repeat(501), {}],
      ['#f=pending&q=ana&junk=1&&=', { filter: 'pending', search: 'ana' }],
      ['', {}],
      ['#', {}],
    ];
    const got = garbage.map(([h]) => decodeState(h));
    garbage.forEach(([hash, want], i) =>
      assert.deepEqual(got[i], { filter: 'all', search: '', group: '', node: '', ...want }, hash),
    );
  });

  it('calls a claim stale exactly when the reclaim would take it', () => {
    const T = Date.parse('2026-03-01T12:00:00Z');
    const at = (ms) => new Date(ms).toISOString();
    const cases = [
      ['in_progress', at(T - 14 * MIN), false],
      ['in_progress', at(T - 15 * MIN), false],
      ['in_progress', at(T - 15 * MIN - 1), true],
      ['in_progress', at(T - 16 * MIN), true],
      ['in_progress', at(T + 5 * MIN), false],
      // A claim time never set, missing or unreadable never ages: stale, as the reclaim sees it.
      ['in_progress', '0001-01-01T00:00:00Z', true],
      ['in_progress', '', true],
      ['in_progress', undefined, true],
      ['in_progress', 'yesterday', true],
      ['failed', at(T - 60 * MIN), false],
      ['pending', at(T - 60 * MIN), false],
      ['done', at(T - 60 * MIN), false],
    ];
    const got = cases.map(([status, claimedAt]) => isStale({ status, claimedAt }, T));
    cases.forEach((c, i) => assert.equal(got[i], c[2], `${c[0]} ${c[1]}`));
    // The count on the reclaim button, from the sorted claim times, agrees row by row.
    const rows = cases.map(([status, claimedAt]) => ({ status, claimedAt }));
    const store = storeOfRows(rows);
    const counted = [-1, 0, 1, 60000, 120000].map((d) => staleCountAt(store, T + d));
    const byRows = [-1, 0, 1, 60000, 120000].map((d) => rows.filter((r) => isStale(r, T + d)).length);
    assert.deepEqual(counted, byRows);
    // The mark on a drawn line (from the row) and the store's own answer agree row by row.
    for (const d of [-1, 0, 1, 60000, 120000]) {
      rows.forEach((r, i) => assert.equal(staleAt(store, i, T + d), isStale(r, T + d), `row ${i} at +${d} ms`));
    }
    assert.deepEqual(byRows, [5, 6, 7, 7, 8]);
  });

  it('counts done rows per node over the last hour', () => {
    const T = Date.parse('2026-03-01T12:00:00Z');
    const iso = (ms) => new Date(ms).toISOString();
    const rows = [
      { status: 'done', claimedBy: 'node-1/1', doneAt: iso(T - 1 * MIN) },
      { status: 'done', claimedBy: 'node-1/1', doneAt: iso(T - 59 * MIN) },
      { status: 'done', claimedBy: 'node-1/1', doneAt: iso(T - 61 * MIN) },
      { status: 'done', claimedBy: 'node-1/2', doneAt: iso(T - 5 * MIN) },
      { status: 'done', claimedBy: '', doneAt: iso(T - 5 * MIN) },
      { status: 'done', doneAt: iso(T - 5 * MIN) },
      { status: 'done', claimedBy: 'node-2/9', doneAt: '0001-01-01T00:00:00Z' },
      { status: 'in_progress', claimedBy: 'node-2/9', claimedAt: iso(T - 5 * MIN) },
      { status: 'failed', claimedBy: 'node-2/9', doneAt: iso(T - 5 * MIN) },
    ];
    const got = [...doneByNodeAt(storeOfRows(rows), T)];
    assert.deepEqual(got, [['node-1/1', 2], ['node-1/2', 1]]);
  });

  // The grouping pattern gives the same cause as the plain one it replaced, which took time
  // quadratic in a long word without "@"; random texts over the characters that matter.
  it('groups error texts as the plain address pattern did', () => {
    const plain = (text) =>
      String(text ?? '')
        .replace(/[^\s@<>"'()\[\],;:]+@[^\s@<>"'()\[\],;:]+/g, '<email>')
        .replace(/"[^"]*"|(?<![\p{L}\p{N}])'[^']*'|`[^`]*`/gu, '<quoted>')
        .replace(/\d+/g, '<n>')
        .replace(/\s+/g, ' ')
        .trim();
    const alphabet = ['a', 'b', 'é', '1', '2', '@', '@', '.', ' ', '\t', '"', "'", '`', '<', '>', '(', ')', '[', ']', ',', ';', ':'];
    let seed = 12345;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let i = 0; i < 20000; i++) {
      const n = Math.floor(next() * 24);
      let text = '';
      for (let k = 0; k < n; k++) text += alphabet[Math.floor(next() * alphabet.length)];
      assert.equal(errorKey(text), plain(text), JSON.stringify(text));
    }
    for (const text of ['a@b@c', 'x a@b.c y@z', '@a@', 'a@', '@b', 'ab@cd@ef gh@ij', '"a@b" c@d']) {
      assert.equal(errorKey(text), plain(text), text);
    }
  });
});
