// Rows as columns: a list of rows becomes one array per key of a row (the values as received, in
// the order the monitor writes a row's keys), and beside them what is worked out of each row once:
// its claim and done times in milliseconds, the cause of its error text, and its folded search
// text. The rows worker turns each part of a list, and each delta, into columns before posting
// it, so that the page takes a few arrays instead of an object per row, and parses no time, error
// or name. Used by the page and by the rows worker (see rowsWorkerMain): it names no fact of the
// queue.

// A row's keys, in the order the monitor writes them.
const ROW_KEYS = ['srNo', 'firstName', 'lastName', 'email', 'status', 'claimedBy', 'claimedAt', 'doneAt', 'attempts', 'error', 'updatedAt'];

// The time never set: the text the monitor writes for it, and its milliseconds.
const ZERO_TIME = '0001-01-01T00:00:00Z';
const ZERO_TIME_MS = Date.parse(ZERO_TIME);

// Milliseconds of a row's date-time, or NaN when it is missing, unreadable or never set.
function timeOf(s) {
  if (!s || String(s).startsWith('0001')) return NaN;
  return Date.parse(s);
}

// Milliseconds of a claim time as the stale rule reads it: NaN when missing (or unreadable), the
// year 1 when never set.
function claimTimeOf(s) {
  if (!s) return NaN;
  return s === ZERO_TIME ? ZERO_TIME_MS : Date.parse(s);
}

// A list of rows as columns: { n, cols: { key: values }, claimedMs, doneMs, causes, keys }. A
// value that is no row counts as a row without keys. The zero time's text is shared by every row
// that holds it.
function columnsOf(list) {
  const n = list.length;
  const cols = {};
  for (const k of ROW_KEYS) cols[k] = new Array(n);
  const { srNo, firstName, lastName, email, status, claimedBy, claimedAt, doneAt, attempts, error, updatedAt } = cols;
  const claimedMs = new Float64Array(n);
  const doneMs = new Float64Array(n);
  const causes = new Array(n);
  const keys = new Array(n);
  for (let i = 0; i < n; i++) {
    const r = list[i] !== null && typeof list[i] === 'object' ? list[i] : {};
    srNo[i] = r.srNo;
    firstName[i] = r.firstName;
    lastName[i] = r.lastName;
    email[i] = r.email;
    status[i] = r.status;
    claimedBy[i] = r.claimedBy;
    claimedAt[i] = r.claimedAt === ZERO_TIME ? ZERO_TIME : r.claimedAt;
    doneAt[i] = r.doneAt === ZERO_TIME ? ZERO_TIME : r.doneAt;
    attempts[i] = r.attempts;
    error[i] = r.error;
    updatedAt[i] = r.updatedAt;
    claimedMs[i] = claimTimeOf(r.claimedAt);
    doneMs[i] = doneAt[i] === ZERO_TIME ? NaN : timeOf(r.doneAt);
    causes[i] = r.error === '' || r.error === undefined ? '' : errorKey(r.error);
    keys[i] = searchText(r);
  }
  return { n, cols, claimedMs, doneMs, causes, keys };
}

// The cause of an error text: addresses, quoted values and numbers become placeholders, so that
// texts differing only in those fall into one group. Each pattern runs in time linear in the
// text: an address may start only where a run of its characters starts (the look-behind), so a
// long run without "@" is scanned once, not once per character.
function errorKey(text) {
  return String(text ?? '')
    .replace(/(?<![^\s@<>"'()\[\],;:])[^\s@<>"'()\[\],;:]+@[^\s@<>"'()\[\],;:]+/g, '<email>')
    .replace(/"[^"]*"|(?<![\p{L}\p{N}])'[^']*'|`[^`]*`/gu, '<quoted>')
    .replace(/\d+/g, '<n>')
    .replace(/\s+/g, ' ')
    .trim();
}

// Letters folded for searching: lower case without accents ("Zoë" → "zoe").
const FOLD = { ß: 'ss', æ: 'ae', œ: 'oe', ø: 'o', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ı: 'i' };
function foldText(s) {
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
function columnsBuffers(part) {
  return [part.claimedMs.buffer, part.doneMs.buffer];
}
