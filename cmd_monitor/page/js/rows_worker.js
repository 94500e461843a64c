// The rows worker: reads /api/rows off the page's main thread, as row deltas. Each request brings
// the token of the last reply and gets the rows changed since then by place, or the whole list
// when the monitor has no better answer. It keeps no rows of its own, only the token. Requests are
// served one at a time, in the order they came, so the page applies the replies in order.
//
// A whole list is read as it arrives and posted in parts of PART_ROWS rows: the first part
// paints the first screen before the rest has come, and neither the worker nor the page ever holds
// the whole reply's text, its parsed rows and their copy at once. Rows go to the page as columns
// (columnsOf), their times already read.
//
// The entry of the worker's own bundle, which runs in the worker's scope with the facts given in
// front of it (see startRowsWorker); it shares no state with the page. Messages in: { id, url } to
// read, { reset: true } to start again whole. Out, per id: any number of { id, part, count, coll }
// (columns of the next rows of a whole list of count rows), then { id, parted: true, count, coll }
// (the whole list has come in parts), { id, places, changes, count, coll } (the rows at places,
// read against a list of count rows, as columns), { id, full, coll } (a whole list, as columns) or
// { id, error } (drop the parts of that id).
//
// It also reads the events of the live feed the page passes on ({ id, live: text }, see
// live_event.js), keeping the read of the last one applied: out, { id, full, coll, live } or
// { id, places, changes, count, coll, live } as above, with the event's other fields as `live`;
// { id, rowsless: true, coll, live } for a failed read; { id, error } for changes that do not
// follow the rows held. A read of /api/rows and an event of the feed each make the other's base
// unknown, so that neither is applied to rows the other has moved on.

import { failureText, fetchLimited, replyColl } from './fetch.js';
import { ListText } from './list_text.js';
import { readLiveEvent } from './live_event.js';
import { columnsBuffers, columnsOf } from './row_columns.js';

let token = '';
let liveSeq = '';
let queue = Promise.resolve();

// Rows per part of a whole list: the first part is about a screenful and its margin, so that it
// comes at once.
const FIRST_PART_ROWS = 100;
const PART_ROWS = 2000;

async function read(id, url) {
  liveSeq = '';
  try {
    const reply = await fetchLimited(url + '?since=' + encodeURIComponent(token), { cache: 'no-store' }, async (r) => {
      const coll = replyColl(r);
      if (!r.ok) throw new Error(await failureText(r));
      const part = (rows, count) => post({ id, part: columnsOf(rows), count, coll });
      return { body: await readBody(r, part), coll };
    });
    const { body, coll } = reply;
    token = String(body.token ?? '');
    if (body.parted) postMessage({ id, parted: true, count: body.count, coll });
    else if (Array.isArray(body.changes)) {
      const places = new Int32Array(body.changes.length);
      body.changes.forEach(([place], k) => {
        if (!Number.isInteger(place) || place < 0 || place >= body.count) throw new Error('a change names no row of the list');
        places[k] = place;
      });
      const changes = columnsOf(body.changes.map(([, row]) => row));
      post({ id, places, changes, count: body.count, coll }, [places.buffer]);
    } else post({ id, full: columnsOf(Array.isArray(body.rows) ? body.rows : []), coll });
  } catch (e) {
    // What the page holds may now differ from the last token's read: start again whole.
    token = '';
    postMessage({ id, error: e.message || String(e) });
  }
}

// Posts a message whose columns' typed arrays go to the page without a copy.
function post(m, more = []) {
  const part = m.part ?? m.changes ?? m.full;
  postMessage(m, [...columnsBuffers(part), ...more]);
}

function readLive(id, text) {
  token = '';
  try {
    const ev = readLiveEvent(text, liveSeq);
    const coll = ev.coll;
    if (ev.kind === 'error') return postMessage({ id, rowsless: true, coll, live: ev.meta });
    if (ev.kind === 'out-of-step') {
      liveSeq = '';
      return postMessage({ id, error: 'rows out of step; asking for the whole list' });
    }
    liveSeq = ev.seq;
    if (ev.kind === 'changes') {
      post({ id, places: ev.places, changes: columnsOf(ev.changed), count: ev.count, coll, live: ev.meta }, [ev.places.buffer]);
    } else {
      post({ id, full: columnsOf(ev.rows), coll, live: ev.meta });
    }
  } catch (e) {
    liveSeq = '';
    postMessage({ id, error: e.message || String(e) });
  }
}

onmessage = (e) => {
  // The page shows another collection now, or dropped its rows: the next reply comes whole.
  if (e.data.reset) {
    queue = queue.then(() => {
      token = '';
      liveSeq = '';
    });
    return;
  }
  if (typeof e.data.live === 'string') {
    const { id, live } = e.data;
    queue = queue.then(() => readLive(id, live));
    return;
  }
  const { id, url } = e.data;
  queue = queue.then(() => read(id, url));
};

// The reply's body, read piece by piece: a whole list ({"token":...,"count":...,"rows":[...]})
// goes to `part(rows, count)` as arrays of rows, in order, and comes back as
// { token, count, parted: true };
// any other reply comes back parsed.
async function readBody(r, part) {
  if (!r.body || typeof TextDecoder !== 'function') return r.json();
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  const list = new ListText(PART_ROWS, FIRST_PART_ROWS);
  const emit = (text) => part(JSON.parse('[' + text + ']'), list.head.count);
  for (;;) {
    const { done, value } = await reader.read();
    list.push(done ? decoder.decode() : decoder.decode(value, { stream: true }), emit);
    if (done) break;
  }
  return list.end(emit);
}
