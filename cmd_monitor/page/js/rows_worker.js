// The rows worker: reads /api/rows off the page's main thread, as row deltas. Each request brings
// the token of the last reply and gets the rows changed since then by place, or the whole list
// when the monitor has no better answer. It keeps no rows of its own, only the token. Requests are
// served one at a time, in the order they came, so the page applies the replies in order.
//
// It runs in the worker's own scope, built from this file and fetch.js (see rowsWorkerMain).
// Messages in: { id, url } to read, { reset: true } to start again whole. Out, per id:
// { id, changes, count, coll }, { id, full, coll } or { id, error }.
let token = '';
let queue = Promise.resolve();

async function read(id, url) {
  try {
    const reply = await fetchLimited(url + '?since=' + encodeURIComponent(token), { cache: 'no-store' }, async (r) => {
      const coll = replyColl(r);
      if (!r.ok) throw new Error(await failureText(r));
      return { body: await r.json(), coll };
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
