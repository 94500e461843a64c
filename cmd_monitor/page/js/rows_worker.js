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

import { failureText, fetchLimited, replyColl } from './fetch.js';
import { ListText } from './list_text.js';
import { columnsBuffers, columnsOf } from './row_columns.js';

let token = '';
let queue = Promise.resolve();

// Rows per part of a whole list: the first part is about a screenful and its margin, so that it
// comes at once.
const FIRST_PART_ROWS = 100;
const PART_ROWS = 2000;

async function read(id, url) {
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

onmessage = (e) => {
  // The page shows another collection now, or dropped its rows: the next reply comes whole.
  if (e.data.reset) {
    queue = queue.then(() => {
      token = '';
    });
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
