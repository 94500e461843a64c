// The rows store: the one list of rows the page shows (rowStore), in srNo order as the monitor
// sent them, held as columns, and how new rows come in: a whole list (applyRows, adoptStore) or
// the changes since the last read (takeRows, through applyChanges), read by the rows worker off
// the main thread. A whole list comes from the worker in parts, filled into a new store as they
// come; the first part is painted at once when no rows are shown yet.
//
// A store holds, per row: the values of each key (cols, see row_columns.js), and what
// the page works out of a row once: the place of its status among the status values (status, 0
// for a value that is none of them), its done time if done and its claim time if in progress
// (done, claims: NaN otherwise, and a claim time that cannot be read is -Infinity), whether it is
// left to do (left), the cause of its failure (causes), its folded search text (keys),
// and a version (ver) that is new whenever the row at that place changes: a drawn line is kept
// while its version stands. Per poll the page then scans plain numbers, not rows.
let rowStore = makeStore(0);
// The rows worker, when the browser gives one; without it the page reads the rows itself.
let rowsWorker = null;
let rowsAsked = 0;
const rowsWaiting = new Map();
// The parts of whole lists still coming, by request: the store they fill, and how many rows came.
const rowParts = new Map();

function startRowsWorker() {
  try {
    // The worker gets the row fields with its source: it sees nothing else of the page.
    const fields = 'const ROW_FIELDS = ' + JSON.stringify(ROW_FIELDS) + ';\n';
    const source = new Blob([fields + '(' + rowsWorkerMain.toString() + ')();'], { type: 'text/javascript' });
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
  const building = rowParts.get(m.id);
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
  let same = false;
  if (m.parted) {
    const store = building?.store ?? makeStore(0);
    if (store.length !== m.count || (building && building.filled !== m.count)) return outOfStep();
    adoptStore(store);
  } else if (m.full) {
    adoptStore(storeOfColumns(m.full));
  } else {
    const changed = applyChanges(rowStore, m.places, m.changes, m.count);
    if (changed === null) return outOfStep();
    if (changed.length) {
      rowsReplaced(changed);
      render();
    } else same = true;
  }
  waiting?.resolve({ same, coll: m.coll });
}

// A part of a whole list still coming, filled into the store the whole list makes. The first part
// is painted at once when the page shows no rows yet (its first read, or the first after a
// switch), so that the first screen does not wait for the whole list; the whole list replaces it
// when it has come, keeping the versions of rows that did not change.
function takePart(m) {
  if (!rowsWaiting.has(m.id)) return;
  let building = rowParts.get(m.id);
  if (!building) {
    const count = Number.isSafeInteger(m.count) && m.count >= 0 ? m.count : 0;
    building = { store: makeStore(count), filled: 0 };
    rowParts.set(m.id, building);
    if (!rowStore.length && (m.coll === null || m.coll === undefined || m.coll === shownColl)) adoptStore(storeOfColumns(m.part));
  }
  // More rows than the list's count: the list is out of step (see takeRows).
  if (building.filled + m.part.n > building.store.length) building.filled = -1;
  if (building.filled < 0) return;
  putColumns(building.store, m.part, building.filled);
  building.filled += m.part.n;
}

// The place of each status value among the status values, counted from 1.
const STATUS_CODE = new Map(STATUS_NAMES.map((s, k) => [s, k + 1]));
const CODE = {
  queued: STATUS_CODE.get(STATUS.queued),
  claimed: STATUS_CODE.get(STATUS.claimed),
  done: STATUS_CODE.get(STATUS.done),
  failed: STATUS_CODE.get(STATUS.failed),
};
// Versions of rows: each row put into a store gets the next one.
let rowVersions = 0;

// A store of n rows, each without keys until put.
function makeStore(n) {
  const list = ROW_KEYS.map((k) => (TIME_KEYS.has(k) ? new Float64Array(n).fill(NaN) : new Array(n).fill(undefined)));
  return {
    length: n,
    cols: Object.fromEntries(ROW_KEYS.map((k, c) => [k, list[c]])),
    list, // the same columns, in the order of ROW_KEYS
    status: new Uint8Array(n),
    done: new Float64Array(n).fill(NaN),
    claims: new Float64Array(n).fill(NaN),
    left: new Uint8Array(n),
    causes: new Array(n).fill(undefined),
    keys: new Array(n).fill(undefined),
    ver: new Float64Array(n),
  };
}

// The columns of a store or of a part of columns, in the order of ROW_KEYS (a part gets the list
// the first time it is asked).
function columnList(part) {
  return part.list ?? (part.list = ROW_KEYS.map((k) => part.cols[k]));
}

// Puts row j of a part of columns at place i of store s, with a new version. A value equal to
// the one held keeps the held one: the new copy dies young, so that a poll that changes a few
// keys of many rows leaves little for the collector of long-lived memory.
function putRow(s, i, part, j) {
  const to = s.list;
  const from = columnList(part);
  for (let c = 0; c < to.length; c++) {
    const v = from[c][j];
    if (to[c][i] !== v) to[c][i] = v;
  }
  const code = STATUS_CODE.get(part.cols.status[j]) ?? 0;
  s.status[i] = code;
  const done = part.cols.doneAt[j];
  s.done[i] = code === CODE.done && !neverSet(done) ? done : NaN;
  const claimed = part.cols.claimedAt[j];
  s.claims[i] = code === CODE.claimed ? (claimed === claimed ? claimed : -Infinity) : NaN;
  s.left[i] = code === CODE.queued || code === CODE.claimed ? 1 : 0;
  const cause = code === CODE.failed ? part.causes[j] : undefined;
  if (s.causes[i] !== cause) s.causes[i] = cause;
  if (s.keys[i] !== part.keys[j]) s.keys[i] = part.keys[j];
  s.ver[i] = ++rowVersions;
}

// Puts the rows of a part of columns into store s from place `first` on.
function putColumns(s, part, first) {
  for (let j = 0; j < part.n; j++) putRow(s, first + j, part, j);
}

function storeOfColumns(part) {
  const s = makeStore(part.n);
  putColumns(s, part, 0);
  return s;
}

// A store of a list of rows (objects as received).
function storeOfRows(list) {
  return storeOfColumns(columnsOf(Array.isArray(list) ? list : []));
}

// Row i of store s as an object, with the keys it was received with (date-times as texts of
// their milliseconds).
function rowAt(s, i) {
  const r = {};
  for (let c = 0; c < ROW_KEYS.length; c++) {
    const k = ROW_KEYS[c];
    const v = TIME_KEYS.has(k) ? timeText(s.list[c][i]) : s.list[c][i];
    if (v !== undefined) r[k] = v;
  }
  return r;
}

// The rows of store s as a list of objects.
function rowsOf(s) {
  return Array.from({ length: s.length }, (_, i) => rowAt(s, i));
}

// Whether row i of store a and row j of store (or part of columns) b hold the same values, key by
// key (no time equals no time).
function sameRowAt(a, i, b, j) {
  const x = a.list;
  const y = columnList(b);
  for (let c = 0; c < x.length; c++) {
    const u = x[c][i];
    const v = y[c][j];
    if (u !== v && (u === u || v === v)) return false;
  }
  return true;
}

// Gives the rows of `next` that equal the row at their place in `prev` that row's version; tells
// whether any row, or the length, differs.
function carryOver(prev, next) {
  let changed = next.length !== prev.length;
  const n = Math.min(next.length, prev.length);
  for (let i = 0; i < n; i++) {
    if (sameRowAt(prev, i, next, i)) {
      next.ver[i] = prev.ver[i];
    } else changed = true;
  }
  return changed;
}

// Applies the changes of a delta (the rows at places, as columns) to store s in place, and answers
// the places whose rows differ from those held (a row equal to the one held keeps its version).
// A delta is read against a list of `count` rows: for a list of another length, or one that
// names a place outside it, it applies nothing and answers null.
function applyChanges(s, places, changes, count) {
  if (count !== s.length) return null;
  for (let j = 0; j < places.length; j++) if (!(places[j] >= 0 && places[j] < s.length)) return null;
  const changed = [];
  for (let j = 0; j < places.length; j++) {
    const i = places[j];
    if (sameRowAt(s, i, changes, j)) continue;
    putRow(s, i, changes, j);
    changed.push(i);
  }
  return changed;
}

// Takes a new list of rows (objects as received); if nothing changed, nothing is redrawn.
function applyRows(list) {
  adoptStore(storeOfRows(list));
}

// Makes `next` the store shown; if no row changed, nothing is redrawn.
function adoptStore(next) {
  const changed = carryOver(rowStore, next);
  rowStore = next;
  if (changed) render();
}

// Rows of rowStore were replaced in place (the store itself is the same): what is kept per store
// is brought up to date.
function rowsReplaced(places) {
  passMaskChanged(places);
  insightGroups = null;
}
