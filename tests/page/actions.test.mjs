// What the page says about its actions and a row's detail: the note for a retry the monitor left
// alone, progress lines, counts and tokens; ages of times, a row's summary, the row in the
// address. Tables of cases on the page's own modules.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import './page_facts.mjs';
import { grouped, leftNote, newToken, progressText } from '../../cmd_monitor/page/js/action_text.js';
import { decodeState, encodeState } from '../../cmd_monitor/page/js/address.js';
import { detailLines, fmtAge, fmtClock, historyLines } from '../../cmd_monitor/page/js/detail.js';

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

describe('row detail', () => {
  const T = Date.parse('2026-03-01T12:00:00Z');

  it('says how long ago a time was, in the largest units that say it', () => {
    const cases = [
      [T, '0 s ago'], [T - 59e3, '59 s ago'], [T - 60e3, '1 min ago'], [T - 59 * 60e3, '59 min ago'],
      [T - 61 * 60e3, '1 h 1 min ago'], [T - 47 * 3600e3, '47 h 0 min ago'], [T - 3 * 86400e3, '3 d ago'],
      [T + 5e3, 'in 5 s (a clock ahead of this one)'], [NaN, ''],
    ];
    for (const [then, text] of cases) assert.equal(fmtAge(then, T), text, String(then));
  });

  it('sums up a row, naming times that are not dates', () => {
    const reply = {
      found: true,
      fields: [
        { key: '_id', kind: 'int32', value: '42' },
        { key: 'status', kind: 'string', value: 'in_progress' },
        { key: 'claimedBy', kind: 'string', value: 'node-3/1234' },
        { key: 'claimedAt', kind: 'string', value: 'garbage' },
        { key: 'doneAt', kind: 'date', value: '0001-01-01T00:00:00.000Z' },
        { key: 'attempts', kind: 'int32', value: '2' },
        { key: 'updatedAt', kind: 'date', value: '2026-03-01T11:55:00.000Z' },
      ],
    };
    const lines = Object.fromEntries(detailLines(reply, T));
    assert.equal(lines.Status, 'in_progress');
    assert.equal(lines.Attempts, '2');
    assert.equal(lines['Claimed by'], 'node-3/1234');
    assert.equal(lines['Claimed at'], 'garbage (stored as string, not a date)');
    assert.equal(lines['Done at'], 'never set');
    assert.match(lines['Updated at'], / · 5 min ago$/);
    const bare = Object.fromEntries(detailLines({ found: true, fields: [{ key: '_id', kind: 'int32', value: '1' }] }, T));
    assert.deepEqual([bare.Status, bare.Attempts, bare['Claimed at']], ['—', '0', 'not stored']);
  });

  it("tells a row's status changes with their times and ages, and a gap between reads", () => {
    // Local times, as the page shows them.
    const local = (h, m, s, day = 1) => new Date(2026, 2, day, h, m, s).getTime();
    const now = local(10, 45, 3);
    const iso = (ms) => new Date(ms).toISOString();
    const history = {
      since: iso(local(10, 30, 0)),
      changes: [
        { from: 'failed', to: 'pending', at: iso(local(10, 42, 3)), after: iso(local(10, 42, 0)) },
        { from: 'pending', to: '', at: iso(local(10, 44, 3)), after: iso(local(10, 43, 50)) },
        { from: '', to: 'done', at: iso(local(10, 45, 0)), after: iso(local(10, 44, 57)) },
      ],
    };
    assert.deepEqual(historyLines(history, now), {
      since: 'seen since 10:30:00 (15 min ago)',
      changes: [
        'failed \u2192 pending at 10:42:03 (3 min ago)',
        'pending \u2192 (empty) between 10:43:50 and 10:44:03 (1 min ago)',
        '(empty) \u2192 done at 10:45:00 (3 s ago)',
      ],
    });
    assert.deepEqual(historyLines({ since: null, changes: [] }, now), { since: 'not followed by the monitor yet (it follows a row from the first read that has it)', changes: [] });
    assert.deepEqual(historyLines(undefined, now).changes, []);
    // Another day than today's is named.
    assert.equal(fmtClock(local(23, 59, 59, 0), now), '2026-02-28 23:59:59');
    assert.equal(fmtClock(local(0, 0, 0), now), '00:00:00');
  });

  it('keeps the open row in the address, and only a whole number', () => {
    assert.equal(encodeState({ filter: 'failed', row: 42 }), '#f=failed&row=42');
    assert.equal(encodeState({ filter: 'all', row: null }), '');
    const cases = [
      ['#row=42', 42], ['#f=failed&row=-7', -7], ['#row=4x', undefined], ['#row=', undefined],
      ['#row=99999999999999999', undefined], ['#row=1e3', undefined], ['#row=%2042', undefined],
    ];
    for (const [hash, row] of cases) assert.equal(decodeState(hash).row, row, hash);
  });
});
