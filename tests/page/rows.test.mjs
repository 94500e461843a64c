// The page's rows store: a new whole list keeps the objects of unchanged rows (so their drawn lines
// and caches stay), and a delta applies by place only to a list of the length it was read against.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { loadPage } from './page_modules.mjs';

const m = loadPage(['rows.js']);

describe('rows store', () => {
  it('compares rows key by key, as received', () => {
    const cases = [
      [{ srNo: 1, status: 'done' }, { srNo: 1, status: 'done' }, true],
      [{ srNo: 1, status: 'done' }, { status: 'done', srNo: 1 }, true],
      [{ srNo: 1, status: 'done' }, { srNo: 1, status: 'failed' }, false],
      [{ srNo: 1 }, { srNo: 1, error: '' }, false],
      [{ srNo: 1, error: '' }, { srNo: 1 }, false],
      [{ srNo: 1, attempts: 0 }, { srNo: 1, attempts: '0' }, false],
      [{ srNo: 1, claimedAt: null }, { srNo: 1, claimedAt: undefined }, false],
      [{}, {}, true],
      [null, {}, false],
      [{}, null, false],
      [null, null, true],
      [1, 1, true],
    ];
    for (const [a, b, want] of cases) assert.equal(m.sameRow(a, b), want, JSON.stringify([a, b]));
  });

  it('keeps the held object of every row that did not change, and tells whether any did', () => {
    const held = [{ srNo: 1, status: 'done' }, { srNo: 2, status: 'pending' }, { srNo: 3, status: 'failed', error: 'x' }];
    const copy = () => held.map((r) => ({ ...r }));
    const cases = [
      { name: 'the same rows', next: copy(), kept: [0, 1, 2], changed: false },
      { name: 'one row changed', next: [{ ...held[0] }, { srNo: 2, status: 'in_progress' }, { ...held[2] }], kept: [0, 2], changed: true },
      { name: 'a row added', next: [...copy(), { srNo: 4, status: 'pending' }], kept: [0, 1, 2], changed: true },
      { name: 'a row gone', next: copy().slice(0, 2), kept: [0, 1], changed: true },
      { name: 'rows moved by one place', next: copy().slice(1), kept: [], changed: true },
      { name: 'an empty list', next: [], kept: [], changed: true },
      { name: 'not a list', next: null, kept: [], changed: true, rows: [] },
    ];
    for (const c of cases) {
      const { rows, changed } = m.mergeRows(held, c.next);
      assert.equal(changed, c.changed, c.name);
      assert.deepEqual(rows, c.rows ?? c.next, c.name);
      rows.forEach((r, i) => assert.equal(r === held[i], c.kept.includes(i), `${c.name}: row ${i}`));
    }
    assert.equal(m.mergeRows([], []).changed, false);
  });

  it('applies the changes of a delta by place, only to a list of the length it was read against', () => {
    const base = () => [{ srNo: 1 }, { srNo: 2 }, { srNo: 3 }];
    const cases = [
      { name: 'no changes', changes: [], count: 3, ok: true, want: [1, 2, 3] },
      { name: 'one change', changes: [[1, { srNo: 20 }]], count: 3, ok: true, want: [1, 20, 3] },
      { name: 'first and last', changes: [[0, { srNo: 10 }], [2, { srNo: 30 }]], count: 3, ok: true, want: [10, 2, 30] },
      { name: 'read against a longer list', changes: [[1, { srNo: 20 }]], count: 4, ok: false, want: [1, 2, 3] },
      { name: 'read against a shorter list', changes: [], count: 2, ok: false, want: [1, 2, 3] },
      { name: 'no count', changes: [[0, { srNo: 10 }]], count: undefined, ok: false, want: [1, 2, 3] },
    ];
    for (const c of cases) {
      const rows = base();
      const before = [...rows];
      assert.equal(m.applyChanges(rows, c.changes, c.count), c.ok, c.name);
      assert.deepEqual(rows.map((r) => r.srNo), c.want, c.name);
      // The list is changed in place, and rows not named keep their objects.
      rows.forEach((r, i) => {
        if (!c.changes.some(([k]) => k === i) || !c.ok) assert.equal(r, before[i], `${c.name}: row ${i}`);
      });
    }
  });
});
