// The rows worker: reads /api/rows off the page's main thread, as row deltas. Each request brings
// the token of the last reply and gets the rows changed since then by place, or the whole list
// when the monitor has no better answer. It keeps no rows of its own, only the token. Requests are
// served one at a time, in the order they came, so the page applies the replies in order.
//
// A whole list is read as it arrives: its first rows are posted ahead of the rest, so that the
// page paints its first screen before the whole list has come.
//
// It runs in the worker's own scope, built from this file and fetch.js (see rowsWorkerMain).
// Messages in: { id, url } to read, { reset: true } to start again whole. Out, per id: at most one
// { id, first, coll } ahead, then { id, changes, count, coll }, { id, full, coll } or { id, error }.
let token = '';
let queue = Promise.resolve();

// Rows posted ahead of a whole list: about a screenful and its margin.
const FIRST_ROWS = 100;

async function read(id, url) {
  try {
    const reply = await fetchLimited(url + '?since=' + encodeURIComponent(token), { cache: 'no-store' }, async (r) => {
      const coll = replyColl(r);
      if (!r.ok) throw new Error(await failureText(r));
      return { body: await readBody(r, (first) => postMessage({ id, first, coll })), coll };
    });
    const { body, coll } = reply;
    token = String(body.token ?? '');
    if (Array.isArray(body.changes)) postMessage({ id, changes: body.changes, count: body.count, coll });
    else postMessage({ id, full: Array.isArray(body.rows) ? body.rows : [], coll });
  } catch (e) {
    // What the page holds may now differ from the last token's read: start again whole.
    token = '';
    postMessage({ id, error: e.message || String(e) });
  }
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

// The reply's body as JSON, read piece by piece. Once the text holds the first FIRST_ROWS rows of
// a whole list ({"token":...,"count":...,"rows":[{...},...), or all of a shorter one, those rows
// go to `ahead`, once. Rows are flat objects, so a row ends at the first "}" outside a string.
// Only the reply's beginning is decoded twice; the body is kept as bytes until it is whole.
async function readBody(r, ahead) {
  if (!r.body || typeof TextDecoder !== 'function') return r.json();
  const reader = r.body.getReader();
  const lookDecoder = new TextDecoder();
  let chunks = [];
  let size = 0;
  let text = ''; // the beginning, while the first rows are looked for
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    size += value.length;
    if (text !== null) {
      text += lookDecoder.decode(value, { stream: true });
      const first = firstRows(text, FIRST_ROWS);
      if (first !== null || text.length > 1 << 20) {
        text = null;
        if (first?.length) ahead(first);
      }
    }
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    all.set(c, at);
    at += c.length;
  }
  chunks = null;
  return JSON.parse(new TextDecoder().decode(all));
}

// The first `n` rows of a whole list whose text begins `text`, once they are all in it (or the
// list ended before them); null while they are not, or when the text is no whole list.
function firstRows(text, n) {
  const start = text.indexOf('"rows":[');
  if (start < 0 || !text.startsWith('{"token":')) return null;
  let i = start + 8;
  let inString = false;
  let count = 0;
  for (; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '}' && ++count === n) break;
    else if (c === ']') break;
  }
  if (i >= text.length) return null;
  const end = text[i] === ']' ? i : i + 1;
  try {
    return JSON.parse('[' + text.slice(start + 8, end).replace(/,\s*$/, '') + ']');
  } catch (e) {
    return null;
  }
}
