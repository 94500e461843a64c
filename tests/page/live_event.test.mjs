// The events of the live feed as the page reads them: a whole list, changes that follow the rows
// held, changes that do not (asking for the whole list), a failed read, and events that are none;
// and the stream's backoff and the rule for a browser whose tabs are all hidden.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { allHidden, nextBackoff, readLiveEvent } from '../../cmd_monitor/page/js/live_event.js';

const tail = ',"stats":{"total":2},"overview":{"active":"faculty"},"actions":[]';
const whole = `{"coll":"faculty","seq":"7","count":2,"rows":[{"srNo":1},{"srNo":2}]${tail}}`;
const changes = (base) => `{"coll":"faculty","seq":"8","base":"${base}","count":2,"changes":[[1,{"srNo":2,"status":"done"}]]${tail}}`;

describe('live events', () => {
  const cases = [
    { name: 'a whole list, whatever is held', text: whole, held: '', kind: 'whole', seq: '7' },
    { name: 'a whole list replaces rows of another read', text: whole, held: '3', kind: 'whole', seq: '7' },
    { name: 'changes since the read held', text: changes('7'), held: '7', kind: 'changes', seq: '8' },
    { name: 'changes since another read', text: changes('6'), held: '7', kind: 'out-of-step', seq: '8' },
    { name: 'changes with no rows held', text: changes('7'), held: '', kind: 'out-of-step', seq: '8' },
    { name: 'a failed read', text: '{"coll":"faculty","seq":"0","error":"connection refused"}', held: '7', kind: 'error', seq: '0' },
    { name: 'no list: no rows', text: `{"coll":"faculty","seq":"9","count":0,"rows":null${tail}}`, held: '', kind: 'whole', seq: '9' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const ev = readLiveEvent(c.text, c.held);
      assert.equal(ev.kind, c.kind);
      assert.equal(ev.seq, c.seq);
      assert.equal(ev.coll, 'faculty');
      // The rest of the event, without its rows, for the counts and panels drawn beside them.
      assert.equal('rows' in ev.meta || 'changes' in ev.meta, false);
    });
  }

  it('gives the rows and places of each kind', () => {
    const w = readLiveEvent(whole, '');
    assert.deepEqual(w.rows, [{ srNo: 1 }, { srNo: 2 }]);
    assert.equal(w.count, 2);
    assert.deepEqual(w.meta.stats, { total: 2 });
    const c = readLiveEvent(changes('7'), '7');
    assert.deepEqual(Array.from(c.places), [1]);
    assert.deepEqual(c.changed, [{ srNo: 2, status: 'done' }]);
    assert.equal(readLiveEvent('{"coll":"faculty","seq":"0","error":"boom"}', '').meta.error, 'boom');
  });

  it('refuses what is no event', () => {
    for (const text of [
      'not json',
      'null',
      '{"seq":"1","count":0,"rows":[]}',
      '{"coll":"faculty","seq":"1","rows":[]}',
      '{"coll":"faculty","seq":"2","base":"1","count":2,"changes":[[2,{}]]}',
      '{"coll":"faculty","seq":"2","base":"1","count":2,"changes":[[-1,{}]]}',
      '{"coll":"faculty","seq":"2","base":"1","count":2,"changes":[["1",{}]]}',
    ]) {
      assert.throws(() => readLiveEvent(text, '1'), undefined, text);
    }
  });
});

describe('the stream', () => {
  it('waits longer after each failure, up to half a minute', () => {
    const waits = [];
    let ms = 0;
    for (let i = 0; i < 8; i++) waits.push((ms = nextBackoff(ms)));
    assert.deepEqual(waits, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it('is served as hidden only when every tab is hidden', () => {
    const cases = [
      [[], false],
      [[['a', true]], true],
      [[['a', true], ['b', false]], false],
      [[['a', true], ['b', true]], true],
      [[['a', false]], false],
    ];
    for (const [tabs, hidden] of cases) assert.equal(allHidden(new Map(tabs)), hidden, JSON.stringify(tabs));
  });
});
