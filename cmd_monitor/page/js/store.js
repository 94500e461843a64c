// A store of rows: a list of rows held as columns (see row_columns.js), and what the page works
// out of a row once: the place of its status among the status values (status, 0 for a value that
// is none of them), its done time if done and its claim time if in progress (done, claims: NaN
// otherwise, and a claim time that cannot be read is -Infinity), whether it is left to do (left),
// the cause of its failure (causes), its folded search text (keys), the mark of a row the monitor
// could not decode whole (marks: markText, else undefined), and a version (ver) that is
// new whenever the row at that place changes: a drawn line is kept while its version stands. Per
// poll the page then scans plain numbers, not rows. Pure: the page's one store is in rows.js.

import { STATUS, STATUS_NAMES } from './facts.js';
import { ROW_KEYS, TIME_KEYS, columnsOf, neverSet, timeText } from './row_columns.js';

// The place of each status value among the status values, counted from 1.
export const STATUS_CODE = new Map(STATUS_NAMES.map((s, k) => [s, k + 1]));
const CODE = {
  queued: STATUS_CODE.get(STATUS.queued),
  claimed: STATUS_CODE.get(STATUS.claimed),
  done: STATUS_CODE.get(STATUS.done),
  failed: STATUS_CODE.get(STATUS.failed),
};
// Versions of rows: each row put into a store gets the next one.
let rowVersions = 0;

// A store of n rows, each without keys until put.
export function makeStore(n) {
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
    marks: new Array(n).fill(undefined),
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
  s.marks[i] = part.marks[j];
  s.ver[i] = ++rowVersions;
}

// Puts the rows of a part of columns into store s from place `first` on.
export function putColumns(s, part, first) {
  for (let j = 0; j < part.n; j++) putRow(s, first + j, part, j);
}

export function storeOfColumns(part) {
  const s = makeStore(part.n);
  putColumns(s, part, 0);
  return s;
}

// A store of a list of rows (objects as received).
export function storeOfRows(list) {
  return storeOfColumns(columnsOf(Array.isArray(list) ? list : []));
}

// Row i of store s as an object, with the keys it was received with (date-times as texts of
// their milliseconds), and `unreadable` ({ key, error, id }) for a row the monitor could not decode
// whole.
export function rowAt(s, i) {
  const r = {};
  for (let c = 0; c < ROW_KEYS.length; c++) {
    const k = ROW_KEYS[c];
    const v = TIME_KEYS.has(k) ? timeText(s.list[c][i]) : s.list[c][i];
    if (v !== undefined) r[k] = v;
  }
  if (s.marks[i] !== undefined) r.unreadable = JSON.parse(s.marks[i]);
  return r;
}

// Whether row i of store a and row j of store (or part of columns) b hold the same values, key by
// key (no time equals no time), and the same mark.
function sameRowAt(a, i, b, j) {
  if (a.marks[i] !== b.marks[j]) return false;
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
export function carryOver(prev, next) {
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
export function applyChanges(s, places, changes, count) {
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
