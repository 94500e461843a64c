// The rows worker's look at a whole list as it arrives: its first rows are found in any prefix of
// the reply's text that holds them, whatever the rows' texts hold, and never taken from a reply
// that is no whole list.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { loadPage } from './page_modules.mjs';

const m = loadPage(['fetch.js', 'rows_worker.js']);

const rows = [
  { srNo: 1, firstName: 'A}', lastName: ']b', email: 'x"y@z', error: '\\"}]' },
  { srNo: 2, firstName: '{"rows":[', lastName: '', email: '', error: 'é € 😀' },
  { srNo: 3, firstName: 'C', lastName: 'D', email: 'c@d', error: '' },
];
const whole = (list) => JSON.stringify({ token: '7', count: list ? list.length : 0, rows: list }) + '\n';

describe('rows worker', () => {
  it('finds the first rows of a whole list in every prefix that holds them', () => {
    const text = whole(rows);
    for (const n of [1, 2, 3, 5]) {
      const want = rows.slice(0, n);
      // Where the n-th row (or the list) ends in the text.
      let seen = null;
      for (let k = 0; k <= text.length; k++) {
        const got = m.firstRows(text.slice(0, k), n);
        if (got === null) {
          assert.equal(seen, null, `n=${n}: found at a shorter prefix, then lost at ${k}`);
          continue;
        }
        assert.deepEqual(JSON.parse(JSON.stringify(got)), want, `n=${n}, prefix ${k}`);
        seen ??= k;
      }
      assert.notEqual(seen, null, `n=${n}: never found`);
    }
  });

  it('finds nothing in a reply that is no whole list', () => {
    const cases = [
      ['an empty list', whole(null)],
      ['a delta', JSON.stringify({ token: '7', count: 3, changes: [[0, rows[0]]] })],
      ['the plain list', JSON.stringify(rows)],
      ['nothing yet', ''],
    ];
    for (const [name, text] of cases) assert.equal(m.firstRows(text, 2), null, name);
    assert.deepEqual(JSON.parse(JSON.stringify(m.firstRows(whole([]), 2))), [], 'a list without rows');
  });
});
