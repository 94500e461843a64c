// The rows store: the one list of rows the page shows (allRows), in srNo order as the monitor
// sent them, and how new rows come in: a whole list (applyRows) or the changes since the last
// read (takeRows, through applyChanges), read by the rows worker off the main thread. A whole list
// comes from the worker in parts; the first part is painted at once when no rows are shown yet.
// A row that did not change keeps its object, so that its drawn line, its parsed times and its
// search text are kept; the caches kept per list hear of rows replaced in place (rowsReplaced),
// and the table is drawn again only when something changed.
let allRows = [];
// The rows worker, when the browser gives one; without it the page reads the rows itself.
let rowsWorker = null;
let rowsAsked = 0;
const rowsWaiting = new Map();
// The parts of whole lists that are still coming, by request.
const rowParts = new Map();

function startRowsWorker() {
  try {
    const source = new Blob(['(' + rowsWorkerMain.toString() + ')();'], { type: 'text/javascript' });
    rowsWorker = new Worker(URL.createObjectURL(source));
    rowsWorker.onmessage = (e) => takeRows(e.data);
    // A worker that cannot run (blocked, or failed) is dropped: the page reads the rows itself.
    rowsWorker.onerror = (e) => {
      console.error('rows worker failed:', e.message || e);
      rowsWorker.terminate();
      rowsWorker = null;
      for (const waiting of rowsWaiting.values()) waiting.reject(new Error('rows worker failed'));
      rowsWaiting.clear();
      rowParts.clear();
    };
  } catch (e) {
    rowsWorker = null;
  }
}

function readRowsInWorker() {
  return new Promise((resolve, reject) => {
    const id = ++rowsAsked;
    rowsWaiting.set(id, { resolve, reject });
    rowsWorker.postMessage({ id, url: new URL('/api/rows', location.href).href });
  });
}

// The worker answers in the order it was asked and reads one request at a time, so each reply is
// at least as new as the one before: it is applied at once, whichever poll asked for it.
function takeRows(m) {
  if (m.part) {
    takePart(m);
    return;
  }
  const waiting = rowsWaiting.get(m.id);
  rowsWaiting.delete(m.id);
  const parts = rowParts.get(m.id) ?? [];
  rowParts.delete(m.id);
  if (m.error) {
    waiting?.reject(new Error(m.error));
    return;
  }
  // Rows of another collection than the one shown are never drawn; load() follows it.
  if (m.coll !== null && m.coll !== undefined && m.coll !== shownColl) {
    waiting?.resolve({ same: false, coll: m.coll });
    return;
  }
  // A list whose parts do not add up to its count, or changes read against another length, are
  // dropped: the next read comes whole.
  const outOfStep = () => {
    rowsWorker?.postMessage({ reset: true });
    waiting?.reject(new Error('rows out of step; reading them whole'));
  };
  if (m.parted) {
    const list = parts.flat();
    if (list.length !== m.count) return outOfStep();
    applyRows(list);
  } else if (m.full) {
    applyRows(m.full);
  } else if (!applyChanges(allRows, m.changes, m.count)) {
    return outOfStep();
  } else if (m.changes.length) {
    rowsReplaced(m.changes);
    render();
  }
  waiting?.resolve({ same: !m.full && !m.parted && !m.changes.length, coll: m.coll });
}

// A part of a whole list still coming. The first part is painted at once when the page shows no
// rows yet (its first read, or the first after a switch), so that the first screen does not wait
// for the whole list; the whole list replaces it when it has come, keeping its objects.
function takePart(m) {
  if (!rowsWaiting.has(m.id)) return;
  const parts = rowParts.get(m.id);
  if (parts) {
    parts.push(m.part);
    return;
  }
  rowParts.set(m.id, [m.part]);
  if (allRows.length || (m.coll !== null && m.coll !== undefined && m.coll !== shownColl)) return;
  applyRows(m.part);
}

// Whether two rows as received are equal, key by key.
function sameRow(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  let n = 0;
  for (const k in a) {
    if (a[k] !== b[k]) return false;
    n++;
  }
  for (const k in b) n--;
  return n === 0;
}

// The list to hold once `list` arrives where `prev` was held: `list` itself (an empty one for
// anything that is not a list), each row equal to the held one at its place replaced by the held
// object; `changed` tells whether any row, or the length, differs.
function mergeRows(prev, list) {
  const next = Array.isArray(list) ? list : [];
  let changed = next.length !== prev.length;
  const n = Math.min(next.length, prev.length);
  for (let i = 0; i < n; i++) {
    if (sameRow(prev[i], next[i])) next[i] = prev[i];
    else changed = true;
  }
  return { rows: next, changed };
}

// Applies the changes of a delta ([place, row] pairs) to `rows` in place. A delta is read against
// a list of `count` rows: for a list of another length it applies nothing and answers false.
function applyChanges(rows, changes, count) {
  if (count !== rows.length) return false;
  for (const [i, r] of changes) rows[i] = r;
  return true;
}

// Takes a new list of rows; if nothing changed, nothing is redrawn.
function applyRows(list) {
  const { rows, changed } = mergeRows(allRows, list);
  allRows = rows;
  if (changed) render();
}

// Rows of allRows were replaced in place (the list itself is the same): what is kept per list
// is brought up to date.
function rowsReplaced(changes) {
  if (keysRows === allRows) for (const [i] of changes) keysList[i] = searchKey(allRows[i]);
  passMask = null;
  rowsGen++;
  warmRows = null;
  if (insightIx !== null && insightIx.rows === allRows) {
    for (const [i] of changes) setIndexRow(insightIx, i);
    insightGroups = null;
  }
}
