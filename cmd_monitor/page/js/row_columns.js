// Rows as columns: a list of rows becomes one column per key of a row, in the order the monitor
// writes a row's keys: the values as received, but date-times as milliseconds in typed arrays
// (read once; the page shows them to the second). Beside them, what is worked out of each row
// once: the cause of its error text and its folded search text. The rows worker turns each part
// of a list, and each delta, into columns before posting it, so that the page takes a few arrays
// instead of an object per row, and parses no time, error or name. Bundled into the page and into
// the rows worker: of the facts it takes only the row fields.

import { ROW_FIELDS } from './facts.js';

// A row's keys, in the order the monitor writes them, and those that hold date-times, from the
// monitor's table of row fields.
export const ROW_KEYS = ROW_FIELDS.map((f) => f.key);
export const TIME_KEYS = new Set(ROW_FIELDS.filter((f) => f.kind === 'time').map((f) => f.key));

// The time never set: the text the monitor writes for it, and its milliseconds; the year 1 ends
// where the year 2 begins.
const ZERO_TIME = '0001-01-01T00:00:00Z';
const ZERO_TIME_MS = Date.parse(ZERO_TIME);
const YEAR_TWO_MS = Date.parse('0002-01-01T00:00:00Z');

// Milliseconds of a date-time as held in a column: NaN when missing or unreadable, the year 1
// when never set.
export function claimTimeOf(s) {
  if (!s) return NaN;
  return s === ZERO_TIME ? ZERO_TIME_MS : parseTime(s);
}

// Date.parse, read by hand for the form the monitor writes (YYYY-MM-DDTHH:MM:SS, a fraction of
// any length, then Z or an offset ±HH:MM), which is several times faster over a million rows.
// Anything else, and any date that could be out of its month, goes to Date.parse itself.
export function parseTime(s) {
  const n = typeof s === 'string' ? s.length : 0;
  if (n < 20 || n > 40) return Date.parse(s);
  const at = (k) => {
    const d = s.charCodeAt(k) - 48;
    return d >= 0 && d <= 9 ? d : -1000;
  };
  const year = at(0) * 1000 + at(1) * 100 + at(2) * 10 + at(3);
  const month = at(5) * 10 + at(6);
  const day = at(8) * 10 + at(9);
  const hour = at(11) * 10 + at(12);
  const minute = at(14) * 10 + at(15);
  const second = at(17) * 10 + at(18);
  if (
    s.charCodeAt(4) !== 45 || s.charCodeAt(7) !== 45 || s.charCodeAt(10) !== 84 || s.charCodeAt(13) !== 58 || s.charCodeAt(16) !== 58 ||
    year < 100 || month < 1 || month > 12 || day < 1 || day > 28 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59
  ) {
    return Date.parse(s);
  }
  let k = 19;
  let ms = 0;
  if (s.charCodeAt(k) === 46) {
    // The fraction, cut to the millisecond as Date.parse cuts it.
    let scale = 100;
    for (k++; k < n; k++) {
      const d = at(k);
      if (d < 0) break;
      ms += d * scale;
      scale /= 10;
    }
    if (k === 20) return Date.parse(s);
    ms = Math.floor(ms);
  }
  let offset = 0;
  const z = s.charCodeAt(k);
  if (z === 90 && k + 1 === n) offset = 0;
  else if ((z === 43 || z === 45) && k + 6 === n && s.charCodeAt(k + 3) === 58) {
    const h = at(k + 1) * 10 + at(k + 2);
    const m = at(k + 4) * 10 + at(k + 5);
    if (h < 0 || h > 23 || m < 0 || m > 59) return Date.parse(s);
    offset = (z === 43 ? 1 : -1) * (h * 60 + m);
  } else return Date.parse(s);
  return Date.UTC(year, month - 1, day, hour, minute, second, ms) - offset * 60000;
}

// Whether milliseconds of a column stand for a time never set (any time in the year 1).
export function neverSet(ms) {
  return ms >= ZERO_TIME_MS && ms < YEAR_TWO_MS;
}

// The text of a date-time held as milliseconds: the monitor's text for the time never set, none
// (undefined) for no time.
export function timeText(ms) {
  if (ms !== ms) return undefined;
  return ms === ZERO_TIME_MS ? ZERO_TIME : new Date(ms).toISOString();
}

// A list of rows as columns: { n, cols: { key: values }, causes, keys, marks }. A value that is no
// row counts as a row without keys. marks holds, for a row the monitor could not decode whole
// (one that comes with "unreadable": { key, error, id }), its mark as text (markText), else
// undefined.
export function columnsOf(list) {
  const n = list.length;
  const cols = {};
  for (const k of ROW_KEYS) cols[k] = TIME_KEYS.has(k) ? new Float64Array(n) : new Array(n);
  const into = ROW_KEYS.map((k) => cols[k]);
  const isTime = ROW_KEYS.map((k) => TIME_KEYS.has(k));
  const causes = new Array(n);
  const keys = new Array(n);
  const marks = new Array(n);
  for (let i = 0; i < n; i++) {
    const r = list[i] !== null && typeof list[i] === 'object' ? list[i] : {};
    for (let c = 0; c < ROW_KEYS.length; c++) {
      const v = r[ROW_KEYS[c]];
      into[c][i] = isTime[c] ? claimTimeOf(v) : v;
    }
    causes[i] = r.error === '' || r.error === undefined ? '' : errorKey(r.error);
    keys[i] = searchText(r);
    marks[i] = r.unreadable === undefined ? undefined : markText(r.unreadable);
  }
  return { n, cols, causes, keys, marks };
}

// The mark of an unreadable row as one text, so that two marks compare as texts do: the field
// that failed, the decoding error and the row's _id (as the monitor wrote it).
export function markText(u) {
  const o = u !== null && typeof u === 'object' ? u : {};
  const text = (v) => (typeof v === 'string' ? v : '');
  return JSON.stringify({ key: text(o.key), error: text(o.error) || 'unreadable', id: text(o.id) });
}

// The cause of an error text: addresses, quoted values and numbers become placeholders, so that
// texts differing only in those fall into one group. Each pattern runs in time linear in the
// text: an address may start only where a run of its characters starts (the look-behind), so a
// long run without "@" is scanned once, not once per character.
export function errorKey(text) {
  return String(text ?? '')
    .replace(/(?<![^\s@<>"'()\[\],;:])[^\s@<>"'()\[\],;:]+@[^\s@<>"'()\[\],;:]+/g, '<email>')
    .replace(/"[^"]*"|(?<![\p{L}\p{N}])'[^']*'|`[^`]*`/gu, '<quoted>')
    .replace(/\d+/g, '<n>')
    .replace(/\s+/g, ' ')
    .trim();
}

// Letters folded for searching: lower case without accents ("Zoë" → "zoe").
const FOLD = { ß: 'ss', æ: 'ae', œ: 'oe', ø: 'o', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ı: 'i' };
export function foldText(s) {
  const lower = String(s ?? '').toLowerCase();
  if (!/[^\x00-\x7f]/.test(lower)) return lower;
  return lower.normalize('NFD').replace(/\p{M}/gu, '').replace(/[ßæœøłđðþı]/g, (c) => FOLD[c]);
}

// The searchable text of a row, folded: its number, name, address and worker.
function searchText(r) {
  const name = ((r.firstName ?? '') + ' ' + (r.lastName ?? '')).trim();
  return foldText((r.srNo ?? '') + '\n' + name + '\n' + (r.email ?? '') + '\n' + (r.claimedBy ?? ''));
}

// The typed arrays of a part of columns, to hand over to the page without copying.
export function columnsBuffers(part) {
  return [...TIME_KEYS].map((k) => part.cols[k].buffer);
}
