// What the page says about its actions: the note for a retry the monitor left alone, progress
// lines, counts and tokens. Tables of cases on the page's own module.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { grouped, leftNote, newToken, progressText } from '../../cmd_monitor/page/js/action_text.js';

describe('action texts', () => {
  it('tells a retry the monitor left alone from one it made', () => {
    const cases = [
      ['reset srNo=42 changed=0 left=1: it is in_progress now, claimed by node-3/1234\n',
        'Row 42 was not retried: it is in_progress now, claimed by node-3/1234, no longer failed as the page showed it.'],
      ['reset srNo=42 changed=0 left=1: it is done now', 'Row 42 was not retried: it is done now, no longer failed as the page showed it.'],
      ['reset srNo=42 changed=0 left=0: no such row\n', 'Row 42 was not retried: no such row.'],
      ['reset srNo=42 changed=1 left=0\n', ''],
      // The forms of a bare request, or another reply, are no note.
      ['reset srNo=42 matched=1 modified=1\n', ''],
      ['reset srNo=42 matched=0 modified=0\n', ''],
      ['bad seen: use one of pending, in_progress, done, failed\n', ''],
    ];
    for (const [text, note] of cases) assert.equal(leftNote(42, text), note, text);
  });

  it('writes counts with thousands grouped and progress with its share', () => {
    const counts = [[0, '0'], [999, '999'], [1000, '1,000'], [123456, '123,456'], [1234567, '1,234,567']];
    for (const [n, text] of counts) assert.equal(grouped(n), text);
    const lines = [
      [null, 'Requeueing failed rows…'],
      [{ done: 0, total: 0 }, 'Requeueing failed rows…'],
      [{ done: 400, total: 2000 }, 'Requeueing failed rows… 400 of 2,000 (20 %)'],
      [{ done: 1999, total: 2000 }, 'Requeueing failed rows… 1,999 of 2,000 (99 %)'],
      [{ done: 100000, total: 100000 }, 'Requeueing failed rows… 100,000 of 100,000 (100 %)'],
    ];
    for (const [p, text] of lines) assert.equal(progressText('Requeueing failed rows', p), text, JSON.stringify(p));
  });

  it('makes tokens the monitor takes, different each time', () => {
    const seen = new Set();
    for (let i = 0; i < 200; i++) {
      const t = newToken();
      assert.match(t, /^[a-z0-9]{17}$/);
      seen.add(t);
    }
    assert.equal(seen.size, 200);
    // The extremes of the random source stay within the alphabet.
    assert.match(newToken(() => 0), /^a0{16}$/);
    assert.match(newToken(() => 0.9999999), /^az{16}$/);
  });
});
