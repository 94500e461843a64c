// The rows store: the one store of rows the page shows (rowStore, see store.js), in srNo order as
// the monitor sent them, and how new rows come in: a whole list (applyRows, adoptStore) or the
// changes since the last read (takeRows, through applyChanges), read by the rows worker off the
// main thread. A whole list comes from the worker in parts, filled into a new store as they come;
// the first part is painted at once when no rows are shown yet.

import { FACTS } from './facts.js';
import { readLiveEvent } from './live_event.js';
import { groupsChanged } from './panels.js';
import { shownColl } from './poll.js';
import { columnsOf } from './row_columns.js';
import { passMaskChanged } from './search.js';
import { applyChanges, carryOver, makeStore, putColumns, storeOfColumns, storeOfRows } from './store.js';
import { render } from './table.js';

export let rowStore = makeStore(0);
// The rows worker, when the browser gives one; without it the page reads the rows itself.
export let rowsWorker = null;
let rowsAsked = 0;
const rowsWaiting = new Map();
// The parts of whole lists still coming, by request: the store they fill, and how many rows came.
const rowParts = new Map();

// Starts the rows worker from its source (its own bundle, which the page carries as a string: see
// index.html), with the facts in front of it.
export function startRowsWorker(workerSource) {
  try {
    const facts = 'const monitorFacts = ' + JSON.stringify(FACTS) + ';\n';
    const source = new Blob([facts + workerSource], { type: 'text/javascript' });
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

// Has the worker read an event of the live feed (see rows_worker.js) and apply its rows; resolves
// as readRowsInWorker does, with the event's other fields as `live`.
export function readLiveInWorker(text) {
  return new Promise((resolve, reject) => {
    const id = ++rowsAsked;
    rowsWaiting.set(id, { resolve, reject });
    rowsWorker.postMessage({ id, live: text });
  });
}

// The same without a worker: the page reads the event itself, keeping the read of the last one
// applied.
let liveSeqHere = '';
export function applyLiveHere(text) {
  let ev;
  try {
    ev = readLiveEvent(text, liveSeqHere);
  } catch (e) {
    liveSeqHere = '';
    throw e;
  }
  if (ev.kind === 'error' || ev.coll !== shownColl) return { same: true, coll: ev.coll, live: ev.meta };
  if (ev.kind === 'out-of-step') {
    liveSeqHere = '';
    throw new Error('rows out of step; asking for the whole list');
  }
  if (ev.kind === 'whole') {
    applyRows(ev.rows);
  } else {
    const changed = applyChanges(rowStore, ev.places, columnsOf(ev.changed), ev.count);
    if (changed === null) {
      liveSeqHere = '';
      throw new Error('rows out of step; asking for the whole list');
    }
    if (changed.length) {
      rowsReplaced(changed);
      render();
    }
  }
  liveSeqHere = ev.seq;
  return { same: false, coll: ev.coll, live: ev.meta };
}

// Rows were read from /api/rows without the worker: the next event must bring the whole list.
export function forgetLiveRows() {
  liveSeqHere = '';
}

export function readRowsInWorker() {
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
  // An event of the live feed whose read failed: no rows.
  if (m.rowsless) {
    waiting?.resolve({ same: true, coll: m.coll, live: m.live });
    return;
  }
  // Rows of another collection than the one shown are never drawn; load() follows it.
  if (m.coll !== null && m.coll !== undefined && m.coll !== shownColl) {
    waiting?.resolve({ same: false, coll: m.coll, live: m.live });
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
  waiting?.resolve({ same, coll: m.coll, live: m.live });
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

// Takes a new list of rows (objects as received); if nothing changed, nothing is redrawn.
export function applyRows(list) {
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
  groupsChanged();
}
