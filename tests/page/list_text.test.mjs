// The rows worker's reading of a reply as it arrives: a whole list comes out in parts of whole
// rows, in order, however the text is cut into pieces and whatever the rows' texts hold; any other
// reply comes out parsed whole; a list cut short fails.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { ListText } from '../../cmd_monitor/page/js/list_text.js';

const rows = [
  { srNo: 1, firstName: 'A}', lastName: ']b', email: 'x"y@z', error: '\\"}]{[' },
  { srNo: 2, firstName: '{"rows":[', lastName: '', email: '', error: 'é € 😀' },
  { srNo: 3, firstName: 'C', lastName: 'D', email: 'c@d', error: '\\\\' },
  { srNo: 4, firstName: '', lastName: '', email: '', error: '' },
  { srNo: 5, firstName: 'E', lastName: 'F', email: 'e@f', error: 'done, "really"' },
  // One escaped quote each, so that a quote taken for the string's end would shift every brace.
  { srNo: 6, firstName: '"{', lastName: 'G', email: '', error: 'a"}' },
];
// The whole list as the monitor writes it: the rows' array ends its own line.
const whole = (list) => `{"token":"7","count":${list ? list.length : 0},"rows":${JSON.stringify(list)}\n}\n`;

// Reads `text` cut into pieces at `cuts`; returns the parts given out and what end() gave.
function read(text, cuts, partRows, firstPartRows) {
  const list = new ListText(partRows, firstPartRows);
  const parts = [];
  const emit = (t) => parts.push(JSON.parse('[' + t + ']'));
  let at = 0;
  for (const cut of [...cuts, text.length]) {
    list.push(text.slice(at, cut), emit);
    at = cut;
  }
  return { parts, end: list.end(emit) };
}

const plain = (v) => JSON.parse(JSON.stringify(v));

describe('rows worker', () => {
  it('gives out the rows of a whole list in parts, in order, wherever the text is cut', () => {
    const text = whole(rows);
    for (const partRows of [1, 2, 3, 5, 100]) {
      for (let cut = 0; cut <= text.length; cut++) {
        for (const cuts of [[cut], [cut, Math.min(text.length, cut + 1)], [cut, Math.min(text.length, cut + 7)]]) {
          const { parts, end } = read(text, cuts, partRows);
          const what = `part ${partRows}, cuts ${cuts}`;
          assert.deepEqual(plain(parts.flat()), rows, what);
          assert.ok(parts.every((p) => p.length > 0 && p.length <= partRows), what);
          // Whole parts of partRows rows, but for the last.
          assert.ok(parts.slice(0, -1).every((p) => p.length === partRows), what);
          assert.deepEqual(plain(end), { token: '7', count: rows.length, parted: true }, what);
        }
      }
    }
  });

  it('gives out a first part of its own size, then parts of the usual size', () => {
    const text = whole(rows);
    for (const [first, size, want] of [[1, 2, [1, 2, 2, 1]], [2, 3, [2, 3, 1]], [4, 1, [4, 1, 1]], [10, 2, [6]]]) {
      for (const cut of [0, 17, 60, text.length]) {
        const { parts } = read(text, [cut], size, first);
        assert.deepEqual(parts.map((p) => p.length), want, `first ${first}, then ${size}`);
        assert.deepEqual(plain(parts.flat()), rows);
      }
    }
  });

  it('reads every character as its own piece', () => {
    const text = whole(rows);
    const { parts, end } = read(text, Array.from({ length: text.length }, (_, i) => i), 2);
    assert.deepEqual(plain(parts.flat()), rows);
    assert.equal(end.count, rows.length);
  });

  it('gives any other reply back parsed, and no parts', () => {
    const cases = [
      ['a delta', JSON.stringify({ token: '8', count: 5, changes: [[0, rows[0]]] }) + '\n'],
      ['a long delta', JSON.stringify({ token: '8', count: 5, changes: rows.map((r, i) => [i, r]) }) + '\n'],
      ['the plain list', JSON.stringify(rows)],
    ];
    for (const [name, text] of cases) {
      for (const cut of [0, 1, 5, 12, 40, text.length]) {
        const { parts, end } = read(text, [Math.min(cut, text.length)], 2);
        assert.deepEqual(parts, [], name);
        assert.deepEqual(plain(end), JSON.parse(text), name);
      }
    }
    const { parts, end } = read(whole(null), [3], 2);
    assert.deepEqual(parts, []);
    assert.deepEqual(plain(end), { token: '7', count: 0, parted: true }, 'an empty list');
  });

  it('fails on a whole list cut short', () => {
    const text = whole(rows);
    for (const end of [text.indexOf('"rows":[') + 9, text.indexOf('{"srNo":3'), text.length - 3]) {
      assert.throws(() => read(text.slice(0, end), [], 2), /ended early/, `cut at ${end}`);
    }
  });
});
