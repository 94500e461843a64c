// Export of what the table shows (status filter, search, failure group, node; only the selected
// rows when there is a selection) as CSV (RFC 4180: CRLF line ends, fields with a comma, quote or
// line end quoted, quotes doubled; UTF-8) or JSON (an array of the rows as the monitor gives
// them). Made from the page's rows store in parts of EXPORT_PART rows, each turned into a piece
// of a Blob and let go, so that a million rows are never held as one text beside the store.
// A text cell that a spreadsheet would run as a formula (beginning with =, +, -, @, tab or
// carriage return) is defused with a leading apostrophe, as OWASP advises against CSV injection;
// numbers stay numbers. csvCell, csvLine and jsonLine are pure.

import { shownColl } from './poll.js';
import { ROW_KEYS } from './row_columns.js';
import { rowStore } from './rows.js';
import { rowAt } from './store.js';
import { exportPlaces } from './table.js';

export const EXPORT_PART = 5000;

const FORMULA_START = /^[=+\-@\t\r]/;

// One CSV field.
export function csvCell(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  let s = String(v);
  if (FORMULA_START.test(s)) s = "'" + s;
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

export function csvHeader() {
  return ROW_KEYS.join(',') + '\r\n';
}

// One row (an object by row key) as a CSV line, with its CRLF.
export function csvLine(r) {
  return ROW_KEYS.map((k) => csvCell(r[k])).join(',') + '\r\n';
}

// One row as an element of the JSON array: its keys in the order of ROW_KEYS, absent ones left out.
export function jsonLine(r, first) {
  const o = {};
  for (const k of ROW_KEYS) if (r[k] !== undefined) o[k] = r[k];
  return (first ? '\n' : ',\n') + JSON.stringify(o);
}

// The export as a Blob of `format` ('csv' or 'json') of the rows at `places` (view positions'
// rows), each read by `rowOf(place)`.
export function exportBlob(format, places, rowOf) {
  const parts = [];
  if (format === 'csv') parts.push(csvHeader());
  else parts.push('[');
  for (let from = 0; from < places.length; from += EXPORT_PART) {
    let text = '';
    const to = Math.min(places.length, from + EXPORT_PART);
    for (let k = from; k < to; k++) text += format === 'csv' ? csvLine(rowOf(places[k])) : jsonLine(rowOf(places[k]), k === 0);
    parts.push(new Blob([text]));
  }
  if (format === 'json') parts.push(places.length ? '\n]\n' : ']\n');
  return new Blob(parts, { type: format === 'csv' ? 'text/csv;charset=utf-8' : 'application/json' });
}

// Downloads what the table shows now as `format`, named for the collection and the time.
export function downloadView(format) {
  const store = rowStore;
  const blob = exportBlob(format, exportPlaces(), (i) => rowAt(store, i));
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = shownColl + '-' + new Date().toISOString().replace(/[:.]/g, '-') + '.' + format;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}
