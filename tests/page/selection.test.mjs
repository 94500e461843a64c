// The selection of rows: single clicks, shift-click ranges over the rows shown (either way, on or
// off), select all matching, and the failed rows among a selection.

import assert from 'node:assert/strict';
import { beforeEach, describe, it } from 'node:test';

import { clearSelection, clickSelect, selectAll, selected, selectedAmong } from '../../cmd_monitor/page/js/selection.js';

const sorted = () => [...selected].sort((a, b) => a - b);

describe('selection', () => {
  beforeEach(() => clearSelection());

  it('selects ranges between the anchor and a shift-click, over the rows shown', () => {
    // The rows shown skip 4 and 7 (filtered out): a range never takes rows not shown.
    const order = [1, 2, 3, 5, 6, 8, 9];
    const cases = [
      { name: 'one click', clicks: [[3, true, false]], want: [3] },
      { name: 'range down', clicks: [[2, true, false], [8, true, true]], want: [2, 3, 5, 6, 8] },
      { name: 'range up', clicks: [[8, true, false], [2, true, true]], want: [2, 3, 5, 6, 8] },
      { name: 'shift without anchor is one row', clicks: [[5, true, true]], want: [5] },
      { name: 'range off', clicks: [[1, true, false], [9, true, true], [3, false, false], [6, false, true]], want: [1, 2, 8, 9] },
      { name: 'anchor moves to the last click', clicks: [[1, true, false], [2, true, true], [6, true, true]], want: [1, 2, 3, 5, 6] },
      { name: 'anchor no longer shown', clicks: [[4, true, false], [6, true, true]], want: [4, 6] },
      { name: 'toggle off', clicks: [[3, true, false], [3, false, false]], want: [] },
    ];
    for (const c of cases) {
      clearSelection();
      for (const [srNo, on, shift] of c.clicks) clickSelect(srNo, on, shift, order);
      assert.deepEqual(sorted(), c.want, c.name);
    }
  });

  it('selects all rows matching and picks the failed ones among them', () => {
    selectAll([10, 11, 12]);
    clickSelect(20, true, false, [20]);
    assert.deepEqual(sorted(), [10, 11, 12, 20]);
    assert.deepEqual(selectedAmong([9, 11, 12, 13, 20]), [11, 12, 20]);
    clearSelection();
    assert.deepEqual(sorted(), []);
    // After a clear, a shift-click has no anchor.
    clickSelect(12, true, true, [10, 11, 12]);
    assert.deepEqual(sorted(), [12]);
  });
});
