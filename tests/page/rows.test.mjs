// The page's rows store: rows held as columns come back as they were received; what the page
// works out of each row (status, times, what is left, causes, search texts) is right for every
// kind of row; a new whole list keeps the versions of unchanged rows (so their drawn lines stay),
// and a delta applies by place only to a list of the length it was read against.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import './page_facts.mjs';
import { columnsOf, parseTime } from '../../cmd_monitor/page/js/row_columns.js';
import { STATUS_CODE, applyChanges, carryOver, rowAt, storeOfRows } from '../../cmd_monitor/page/js/store.js';

// The rows of store s as a list of objects, as they were received.
const rowsOf = (s) => Array.from({ length: s.length }, (_, i) => rowAt(s, i));

const T = Date.parse('2026-03-01T12:00:00Z');
const iso = (ms) => new Date(ms).toISOString();
// A row as the monitor writes it: every key, in its order.
const row = (srNo, over = {}) => ({
  srNo,
  firstName: 'Ann',
  lastName: 'Lee',
  email: `a${srNo}@x.org`,
  status: 'pending',
  claimedBy: '',
  claimedAt: '0001-01-01T00:00:00Z',
  doneAt: '0001-01-01T00:00:00Z',
  attempts: 0,
  error: '',
  updatedAt: iso(T),
  ...over,
});

describe('rows store', () => {
  it('gives back every row as it was received, its date-times to the millisecond', () => {
    const list = [
      row(1),
      row(2, { status: 'done', doneAt: iso(T - 1000), attempts: 1, claimedBy: 'n/1', claimedAt: iso(T - 5000) }),
      row(3, { firstName: 'Zoë', error: 'x "y" }', status: 'failed', attempts: 3 }),
      { srNo: 4, status: 'pending' }, // keys missing stay missing
      { srNo: 5, email: null, attempts: '2' }, // values of any kind stay as they are
    ];
    const s = storeOfRows(list);
    assert.equal(s.length, list.length);
    assert.deepEqual(rowsOf(s), list);
    // Keys come back in the monitor's order, so the list's text is the same too.
    assert.equal(JSON.stringify(rowsOf(s)), JSON.stringify(list));
    // Date-times are held as milliseconds: the same instant comes back in one form; a time that
    // cannot be read comes back as none, as the page shows it.
    const times = [
      ['2026-03-01T12:00:00Z', '2026-03-01T12:00:00.000Z'],
      ['2026-03-01T12:00:00.5+01:00', '2026-03-01T11:00:00.500Z'],
      ['2026-03-01T12:00:00.123456789Z', '2026-03-01T12:00:00.123Z'],
      ['0001-01-01T00:00:00Z', '0001-01-01T00:00:00Z'],
      ['yesterday', undefined],
      ['', undefined],
    ];
    const t = storeOfRows(times.map(([claimedAt]) => ({ claimedAt })));
    times.forEach(([given, want], i) => assert.equal(rowAt(t, i).claimedAt, want, given));
    // What is no row becomes a row without keys; what is no list, an empty store.
    assert.deepEqual(rowsOf(storeOfRows([null, 7, 'x'])), [{}, {}, {}]);
    assert.equal(storeOfRows(null).length, 0);
  });

  it('works out status, times, what is left, causes and search texts once per row', () => {
    const unknown = STATUS_CODE.size + 1;
    const cases = [
      { name: 'pending', r: row(1), status: 'pending', done: NaN, claims: NaN, left: 1, cause: undefined },
      {
        name: 'in progress',
        r: row(2, { status: 'in_progress', claimedAt: iso(T - 60000), claimedBy: 'n/1' }),
        status: 'in_progress',
        done: NaN,
        claims: T - 60000,
        left: 1,
        cause: undefined,
      },
      // A claim that was never set is year 1; one that cannot be read stands before every time.
      { name: 'claim never set', r: row(3, { status: 'in_progress' }), status: 'in_progress', done: NaN, claims: Date.parse('0001-01-01T00:00:00Z'), left: 1, cause: undefined },
      { name: 'claim unreadable', r: row(4, { status: 'in_progress', claimedAt: 'soon' }), status: 'in_progress', done: NaN, claims: -Infinity, left: 1, cause: undefined },
      { name: 'claim missing', r: { srNo: 5, status: 'in_progress' }, status: 'in_progress', done: NaN, claims: -Infinity, left: 1, cause: undefined },
      { name: 'done', r: row(6, { status: 'done', doneAt: iso(T - 1000), claimedAt: iso(T - 9000) }), status: 'done', done: T - 1000, claims: NaN, left: 0, cause: undefined },
      { name: 'done, time never set', r: row(7, { status: 'done' }), status: 'done', done: NaN, claims: NaN, left: 0, cause: undefined },
      { name: 'failed', r: row(8, { status: 'failed', error: 'timeout after 30 s on "x"' }), status: 'failed', done: NaN, claims: NaN, left: 0, cause: 'timeout after <n> s on <quoted>' },
      { name: 'failed, no text', r: row(9, { status: 'failed' }), status: 'failed', done: NaN, claims: NaN, left: 0, cause: '' },
      { name: 'another status', r: row(10, { status: 'paused', error: 'e' }), status: null, done: NaN, claims: NaN, left: 0, cause: undefined },
    ];
    const s = storeOfRows(cases.map((c) => c.r));
    cases.forEach((c, i) => {
      assert.equal(s.status[i], c.status === null ? 0 : STATUS_CODE.get(c.status), c.name);
      assert.ok(s.status[i] < unknown, c.name);
      assert.ok(Object.is(s.done[i], c.done), `${c.name}: done ${s.done[i]}`);
      assert.ok(Object.is(s.claims[i], c.claims), `${c.name}: claims ${s.claims[i]}`);
      assert.equal(s.left[i], c.left, c.name);
      assert.equal(s.causes[i], c.cause, c.name);
    });
    // The search text holds number, name, address and worker, folded.
    const z = storeOfRows([row(42, { firstName: 'Zoë', lastName: 'Ørsted', email: 'Z@X.org', claimedBy: 'Node-3/7' })]);
    assert.equal(z.keys[0], '42\nzoe orsted\nz@x.org\nnode-3/7');
  });

  it('keeps the version of every row a new list leaves as it was, and tells whether any changed', () => {
    const held = [row(1), row(2), row(3, { status: 'failed', error: 'x' })];
    const copy = () => held.map((r) => ({ ...r }));
    const cases = [
      { name: 'the same rows', next: copy(), kept: [0, 1, 2], changed: false },
      { name: 'one row changed', next: [held[0], row(2, { status: 'in_progress' }), held[2]], kept: [0, 2], changed: true },
      { name: 'one value of another type', next: [held[0], { ...held[1], attempts: '0' }, held[2]], kept: [0, 2], changed: true },
      { name: 'a key gone', next: [held[0], { ...held[1], error: undefined }, held[2]].map((r) => JSON.parse(JSON.stringify(r))), kept: [0, 2], changed: true },
      { name: 'a row added', next: [...copy(), row(4)], kept: [0, 1, 2], changed: true },
      { name: 'a row gone', next: copy().slice(0, 2), kept: [0, 1], changed: true },
      { name: 'rows moved by one place', next: copy().slice(1), kept: [], changed: true },
      { name: 'an empty list', next: [], kept: [], changed: true },
    ];
    for (const c of cases) {
      const prev = storeOfRows(held);
      const next = storeOfRows(c.next);
      assert.equal(carryOver(prev, next), c.changed, c.name);
      assert.deepEqual(rowsOf(next), c.next.map((r) => JSON.parse(JSON.stringify(r))), c.name);
      for (let i = 0; i < next.length; i++) assert.equal(next.ver[i] === prev.ver[i], c.kept.includes(i), `${c.name}: row ${i}`);
    }
    // Versions are never given twice, so a line drawn for one row is never taken for another.
    const a = storeOfRows(held);
    const b = storeOfRows(held);
    assert.equal(new Set([...a.ver, ...b.ver]).size, 6);
  });

  it('applies the changes of a delta by place, only to a list of the length it was read against', () => {
    const base = [row(1), row(2), row(3)];
    const cases = [
      { name: 'no changes', changes: [], count: 3, changed: [], want: [1, 2, 3] },
      { name: 'one change', changes: [[1, row(20)]], count: 3, changed: [1], want: [1, 20, 3] },
      { name: 'first and last', changes: [[0, row(10)], [2, row(30)]], count: 3, changed: [0, 2], want: [10, 2, 30] },
      { name: 'a row named that did not change', changes: [[0, row(1)], [1, row(2, { attempts: 1 })]], count: 3, changed: [1], want: [1, 2, 3] },
      { name: 'read against a longer list', changes: [[1, row(20)]], count: 4, changed: null, want: [1, 2, 3] },
      { name: 'read against a shorter list', changes: [], count: 2, changed: null, want: [1, 2, 3] },
      { name: 'no count', changes: [[0, row(10)]], count: undefined, changed: null, want: [1, 2, 3] },
      { name: 'a place outside the list', changes: [[0, row(10)], [3, row(40)]], count: 3, changed: null, want: [1, 2, 3] },
    ];
    for (const c of cases) {
      const s = storeOfRows(base);
      const before = [...s.ver];
      const places = Int32Array.from(c.changes.map(([i]) => i));
      const got = applyChanges(s, places, columnsOf(c.changes.map(([, r]) => r)), c.count);
      assert.deepEqual(got, c.changed, c.name);
      assert.deepEqual(rowsOf(s).map((r) => r.srNo), c.want, c.name);
      // Only the rows that changed get new versions, and what is worked out of them follows.
      for (let i = 0; i < 3; i++) assert.equal(s.ver[i] !== before[i], (c.changed ?? []).includes(i), `${c.name}: row ${i}`);
    }
    const s = storeOfRows(base);
    applyChanges(s, Int32Array.of(2), columnsOf([row(3, { status: 'failed', error: 'disk 9 full' })]), 3);
    assert.equal(s.status[2], STATUS_CODE.get('failed'));
    assert.equal(s.causes[2], 'disk <n> full');
    assert.equal(s.left[2], 0);
  });

  it('holds the mark of a row the monitor could not decode, and a change of mark alone is a change', () => {
    const bad = { key: 'claimedAt', error: 'error decoding key claimedAt: cannot decode boolean into a date-time', id: '2' };
    const marked = row(2, { status: 'in_progress', claimedBy: 'n/1', unreadable: bad });
    const s = storeOfRows([row(1), marked, row(3)]);
    assert.deepEqual(rowAt(s, 1), marked);
    assert.equal(rowAt(s, 0).unreadable, undefined);
    // Read as in progress, with its unreadable claim time never set: a stale claim.
    assert.equal(s.status[1], STATUS_CODE.get('in_progress'));
    assert.equal(s.claims[1], Date.parse('0001-01-01T00:00:00Z'));
    const cases = [
      { name: 'the same mark', next: { ...marked, unreadable: { ...bad } }, changed: [] },
      { name: 'another error', next: { ...marked, unreadable: { ...bad, key: 'attempts' } }, changed: [1] },
      { name: 'the row fixed', next: row(2, { status: 'in_progress', claimedBy: 'n/1' }), changed: [1] },
    ];
    for (const c of cases) {
      const held = storeOfRows([row(1), marked, row(3)]);
      assert.deepEqual(applyChanges(held, Int32Array.of(1), columnsOf([c.next]), 3), c.changed, c.name);
      assert.deepEqual(rowAt(held, 1), c.next, c.name);
      const next = storeOfRows([row(1), c.next, row(3)]);
      assert.equal(carryOver(storeOfRows([row(1), marked, row(3)]), next), c.changed.length > 0, c.name);
    }
  });
});

describe('date-times read by hand', () => {
  // Every text is read as Date.parse reads it: the monitor's forms by hand, anything else by
  // Date.parse itself. Cases are drawn from near the edges of each field (a fixed seed).
  it('reads every text as Date.parse does', () => {
    let seed = 7;
    const pick = (a) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return a[seed % a.length];
    };
    const two = (x) => String(x).padStart(2, '0');
    const differ = [];
    for (let i = 0; i < 50000; i++) {
      const s =
        pick(['2026', '1999', '0100', '0099', '9999', '0001', '1970', '1969', '20x6']) + '-' +
        two(pick([0, 1, 2, 9, 12, 13])) + '-' +
        two(pick([0, 1, 15, 28, 29, 30, 31, 32])) + pick(['T', 't', ' ']) +
        two(pick([0, 5, 23, 24])) + ':' + two(pick([0, 30, 59, 60])) + ':' + two(pick([0, 14, 59, 60])) +
        pick(['', '.', '.5', '.123', '.1234', '.123456789', '.999999', '.0', '.1a']) +
        pick(['Z', 'z', '+01:00', '-05:30', '+23:59', '+24:00', '+01:60', '+0100', '', 'Z ', '+01:00Z']);
      if (!Object.is(parseTime(s), Date.parse(s))) differ.push(s);
    }
    for (const s of ['', 'x', '2026-03-01', '2026-03-01T12:00:00Z'.repeat(2), 12, null]) {
      if (!Object.is(parseTime(s), Date.parse(s))) differ.push(String(s));
    }
    assert.deepEqual(differ.slice(0, 10), []);
  });
});
