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
// It runs in the worker's own scope, built from this file, fetch.js and row_columns.js (see
// rowsWorkerMain), with the row fields (ROW_FIELDS) given beside them. Messages in: { id, url } to read, { reset: true } to start again whole. Out, per
// id: any number of { id, part, count, coll } (columns of the next rows of a whole list of count
// rows), then { id, parted: true, count, coll } (the whole list has come in parts),
// { id, places, changes, count, coll } (the rows at places, read against a list of count rows, as
// columns), { id, full, coll } (a whole list, as columns) or { id, error } (drop the parts of that
// id).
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

// The text of a reply as it arrives, split into the rows of a whole list. Rows are flat JSON
// objects: a row ends at the "}" that closes its "{", outside strings. A reply that is no whole
// list is kept whole and parsed at its end.
class ListText {
  constructor(partRows, firstPartRows = partRows) {
    this.partRows = partRows;
    this.limit = firstPartRows; // rows in the part being gathered
    this.kind = ''; // '' until known, then 'list' or 'other'
    this.head = null; // { token, count } of a whole list
    this.buf = ''; // text of the list not yet given out
    this.start = 0; // where in buf the rows not yet given out begin
    this.at = 0; // where scanning goes on in buf (past its end after a trailing backslash)
    this.depth = 0;
    this.inString = false;
    this.rows = 0; // complete rows in buf
    this.rowsEnd = 0; // where the last complete row in buf ends
    this.tail = null; // text after the list's "]", once it has come
    this.pieces = []; // the text of any other reply
  }

  // Takes the next piece of text; `emit(text)` gets each part of complete rows ("{...},{...}").
  push(piece, emit) {
    if (this.kind === 'other') return void this.pieces.push(piece);
    if (this.tail !== null) return void (this.tail += piece);
    this.buf += piece;
    if (this.kind === '') {
      const m = /^\{"token":"([0-9]*)","count":([0-9]+),"rows":(\[|null)/.exec(this.buf);
      if (!m) {
        // Not the head of a whole list, or not all of it yet.
        if (this.buf.length > 64 || !'{"token":"'.startsWith(this.buf.slice(0, 10))) {
          this.kind = 'other';
          this.pieces.push(this.buf);
          this.buf = '';
        }
        return;
      }
      this.kind = 'list';
      this.head = { token: m[1], count: Number(m[2]) };
      this.buf = this.buf.slice(m[0].length);
      if (m[3] === 'null') {
        this.tail = this.buf;
        this.buf = '';
        return;
      }
    }
    this.scan(emit);
  }

  scan(emit) {
    const s = this.buf;
    let i = this.at;
    let depth = this.depth;
    let inString = this.inString;
    let backslash = -1; // the next backslash at or after i (s.length for none), once looked up
    for (; i < s.length; i++) {
      if (inString) {
        // Most of the text is in strings: jump to the next quote, or to a backslash before it.
        if (backslash < i) {
          backslash = s.indexOf('\\', i);
          if (backslash < 0) backslash = s.length;
        }
        let quote = s.indexOf('"', i);
        if (quote < 0) quote = s.length;
        if (backslash < quote) {
          i = backslash + 1; // and the loop's step skips the escaped character
        } else if (quote < s.length) {
          i = quote;
          inString = false;
        } else {
          i = s.length - 1;
        }
        continue;
      }
      const c = s.charCodeAt(i);
      if (c === 34) inString = true;
      else if (c === 123 || c === 91) depth++;
      else if (c === 125) {
        if (--depth === 0) {
          this.rowsEnd = i + 1;
          if (++this.rows === this.limit) {
            this.give(emit);
            this.limit = this.partRows;
          }
        }
      } else if (c === 93) {
        if (depth === 0) {
          this.tail = s.slice(i + 1);
          break;
        }
        depth--;
      }
    }
    this.depth = depth;
    this.inString = inString;
    if (this.tail !== null) {
      this.give(emit);
      this.buf = '';
      return;
    }
    // What was given out is dropped; the rest waits for more text.
    const from = this.start;
    this.buf = s.slice(from);
    this.at = i - from;
    this.rowsEnd -= from;
    this.start = 0;
  }

  // Gives out the complete rows in buf as one part.
  give(emit) {
    if (this.rows === 0) return;
    const text = this.buf.slice(this.start, this.rowsEnd).replace(/^[\s,]+/, '');
    this.start = this.rowsEnd;
    this.rows = 0;
    emit(text);
  }

  // The reply once it has all come: a whole list's head (its rows given out), or the parsed reply.
  end(emit) {
    if (this.kind !== 'list') return JSON.parse(this.pieces.join('') + this.buf);
    if (this.tail === null || !/^\s*\}\s*$/.test(this.tail)) throw new Error('the list of rows ended early');
    return { token: this.head.token, count: this.head.count, parted: true };
  }
}
