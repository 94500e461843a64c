// The rows table holds only the rows near the view (plus a margin); two spacers stand for the
// rows above and below, and scrolling moves the window. Rows already drawn are kept as they are:
// a poll redraws only the rows that changed, and only where they are in the window. render()
// applies the status filter and passingRows() (search, group, node) again, counts per status the
// rows that pass the latter (for the filters' labels), and redraws the window at once; it is called
// whenever a filter or the rows change.

import { ROLE_OF, STALE_MINUTES, STATUS, STATUS_NAMES, zeroCounts } from './facts.js';
import { saveState } from './address.js';
import { byId, escapeHtml, fmtTime, setTextOf } from './dom.js';
import { isStale, nowMs } from './insight.js';
import { rowStore } from './rows.js';
import { passingRows } from './search.js';
import { selected } from './selection.js';
import { STATUS_CODE, rowAt } from './store.js';

// The status filter: 'all' or a status value.
export let filter = 'all';

// Places in rowStore of the rows shown, in order; the first viewLen entries are valid.
let view = new Int32Array(0);
let viewLen = 0;

// Small lists are drawn whole, as a plain table.
const DRAW_ALL_UP_TO = 200;
// Rows drawn above and below the view.
const MARGIN_ROWS = 30;
// The tallest table the page lays out: browsers cannot lay out much more than about 16 million
// pixels, so beyond this the spacers are shrunk and a scroll position maps onto the rows in
// proportion.
const MAX_TABLE_PX = 8000000;
// Height of one row in pixels: a first guess, then measured once a row is drawn.
let rowH = 37;
let rowHMeasured = false;
// Which row each drawn <tr> shows: { i, ver }, its place in rowStore and the version drawn.
export const rowOfTr = new WeakMap();

export function rowHtml(r) {
  const now = nowMs();
  const status = r.status ?? '';
  const name = ((r.firstName ?? '') + ' ' + (r.lastName ?? '')).trim() || '—';
  const claimed = String(r.claimedBy ?? '').split('/')[0] || '—';
  let detail = '';
  if (status === STATUS.failed) detail = '<span class="err" title="' + escapeHtml(r.error) + '">' + escapeHtml(r.error) + '</span>';
  else if (status === STATUS.done) detail = 'done ' + escapeHtml(fmtTime(r.doneAt));
  else if (status === STATUS.claimed) detail = 'started ' + escapeHtml(fmtTime(r.claimedAt));
  // A row the monitor could not decode whole: what could be read of it, the field that failed and
  // why, in place of its detail.
  const bad = r.unreadable;
  if (bad) {
    detail =
      '<span class="unreadable-mark">unreadable ' + escapeHtml(bad.key || 'row') + '</span>' +
      '<span class="err" title="' + escapeHtml(bad.error) + '">' + escapeHtml(bad.error) + '</span>';
  }
  const stale = isStale(r, now);
  if (stale) detail += ' <span class="stale-mark" title="claimed more than ' + STALE_MINUTES + ' minutes ago">stale</span>';
  const action =
    status === STATUS.failed && !(bad && bad.key === 'srNo')
      ? '<button class="btn" data-retry="' + escapeHtml(JSON.stringify(r.srNo)) + '">Retry</button>'
      : '';
  const classes = [stale ? 'stale' : '', bad ? 'unreadable' : ''].filter(Boolean).join(' ');
  // A row whose srNo could not be read is named by its _id, and cannot be picked or opened.
  const first =
    bad && bad.key === 'srNo'
      ? '<td class="muted">_id ' + escapeHtml(bad.id || '—') + '</td>'
      : '<td><input type="checkbox" class="sel" data-sel="' + escapeHtml(JSON.stringify(r.srNo)) + '" aria-label="Select row ' + escapeHtml(r.srNo) + '"' +
        (selected.has(r.srNo) ? ' checked' : '') + '><a class="rowlink" href="#row=' + escapeHtml(encodeURIComponent(r.srNo)) + '" data-detail="' + escapeHtml(JSON.stringify(r.srNo)) +
        '">' + escapeHtml(r.srNo) + '</a></td>';
  return (
    (classes ? '<tr class="' + classes + '">' : '<tr>') +
    first +
    '<td>' + escapeHtml(name) + '</td>' +
    '<td class="muted">' + escapeHtml(r.email) + '</td>' +
    '<td><span class="pill ' + escapeHtml(status) + '" data-role="' + escapeHtml(ROLE_OF.get(status) ?? '') + '">' + escapeHtml(String(status).replace('_', ' ')) + '</span></td>' +
    '<td class="muted">' + escapeHtml(claimed) + '</td>' +
    '<td>' + escapeHtml(r.attempts || 0) + '</td>' +
    '<td>' + detail + '</td>' +
    '<td>' + action + '</td>' +
    '</tr>'
  );
}

export function render() {
  const s = rowStore;
  const n = s.length;
  if (view.length < n) view = new Int32Array(n);
  // Rows per status value, by its place (0 for none of them).
  const byCode = new Int32Array(STATUS_NAMES.length + 1);
  const want = filter === 'all' ? -1 : (STATUS_CODE.get(filter) ?? -2);
  const status = s.status;
  let len = 0;
  // Which rows pass search, group and node: null when every row does.
  const passed = passingRows();
  if (passed === null && want === -1) {
    for (let i = 0; i < n; i++) {
      byCode[status[i]]++;
      view[i] = i;
    }
    len = n;
  } else {
    for (let i = 0; i < n; i++) {
      if (passed !== null && passed[i] === 0) continue;
      const code = status[i];
      byCode[code]++;
      if (want === -1 || code === want) view[len++] = i;
    }
  }
  const counts = zeroCounts();
  counts.all = byCode.reduce((a, b) => a + b, 0);
  STATUS_NAMES.forEach((name, k) => (counts[name] = byCode[k + 1]));
  viewLen = len;
  for (const b of document.querySelectorAll('[data-f]')) setTextOf(b.querySelector('.n'), counts[b.dataset.f]);
  drawSetBar();
  paint();
}

const FAILED_CODE = STATUS_CODE.get(STATUS.failed);

// Whether row i is one an action may name: not one whose srNo could not be read (its srNo is
// then 0, which may well be another row's).
const NO_SRNO_MARK = '{"key":"srNo"';
function nameable(i) {
  const m = rowStore.marks[i];
  return m === undefined || !m.startsWith(NO_SRNO_MARK);
}
const actionable = (i) => rowStore.status[i] === FAILED_CODE && nameable(i);

// The serial numbers of the rows shown (filter, search, group and node), in order; with
// `failedOnly`, only those shown as failed.
export function viewSrNos(failedOnly = false) {
  const out = [];
  const srNo = rowStore.cols.srNo;
  for (let k = 0; k < viewLen; k++) {
    const i = view[k];
    if (failedOnly ? actionable(i) : nameable(i)) out.push(srNo[i]);
  }
  return out;
}

// Places in rowStore of the rows to export: the rows shown, only the selected ones when there
// is a selection.
export function exportPlaces() {
  const out = [];
  const srNo = rowStore.cols.srNo;
  for (let k = 0; k < viewLen; k++) if (selected.size === 0 || selected.has(srNo[view[k]])) out.push(view[k]);
  return out;
}

// The serial numbers of every row the page holds as failed, in order.
export function failedSrNos() {
  const out = [];
  const srNo = rowStore.cols.srNo;
  for (let i = 0; i < rowStore.length; i++) if (actionable(i)) out.push(srNo[i]);
  return out;
}

// The bar of actions on a set: the failed rows shown, all rows matching, the selection.
export function drawSetBar() {
  let failedShown = 0;
  for (let k = 0; k < viewLen; k++) if (actionable(view[k])) failedShown++;
  const rv = byId('retry-view-btn');
  setTextOf(rv, 'Retry ' + failedShown + ' failed shown');
  rv.disabled = failedShown === 0;
  setTextOf(byId('select-all-btn'), 'Select all ' + viewLen + ' matching');
  const n = selected.size;
  setTextOf(byId('sel-count'), n ? n + ' selected' : '');
  const rs = byId('retry-sel-btn');
  rs.hidden = n === 0;
  byId('clear-sel-btn').hidden = n === 0;
  if (n) {
    let failedSelected = 0;
    const srNo = rowStore.cols.srNo;
    for (let i = 0; i < rowStore.length; i++) if (actionable(i) && selected.has(srNo[i])) failedSelected++;
    setTextOf(rs, 'Retry ' + failedSelected + ' failed selected');
    rs.disabled = failedSelected === 0;
  }
}

// The selection changed: the drawn boxes and the bar follow.
export function selectionChanged() {
  for (const box of byId('tbody').querySelectorAll('input.sel')) {
    const on = selected.has(JSON.parse(box.dataset.sel));
    if (box.checked !== on) box.checked = on;
  }
  drawSetBar();
}

// Places the window for the current scroll position and draws it.
function paint() {
  const n = viewLen;
  let first = 0;
  let last = n;
  let padTop = 0;
  let padBottom = 0;
  if (n > DRAW_ALL_UP_TO) {
    const vh = window.innerHeight || document.documentElement.clientHeight;
    const full = n * rowH;
    const span = Math.min(full, MAX_TABLE_PX);
    // How far the view's top is into the rows, in pixels of the laid-out table, and in pixels of
    // the whole list: the same unless the table is shrunk.
    const y = Math.min(Math.max(0, -byId('pad-top').getBoundingClientRect().top), Math.max(0, span - vh));
    const at = span === full || span <= vh ? y : (y * (full - vh)) / (span - vh);
    const anchor = at / rowH;
    first = Math.max(0, Math.floor(anchor) - MARGIN_ROWS);
    // The rows above the anchor must fit above it in the table.
    if ((anchor - first) * rowH > y) first = Math.min(Math.floor(anchor), Math.ceil(anchor - y / rowH));
    last = Math.min(n, Math.ceil((at + vh) / rowH) + MARGIN_ROWS);
    padTop = Math.max(0, y - (anchor - first) * rowH);
    padBottom = Math.max(0, span - padTop - (last - first) * rowH);
  }
  drawWindow(first, last);
  setPad('pad-top', padTop);
  setPad('pad-bottom', padBottom);
  byId('rows-table').classList.toggle('more-below', last < n);
  if (!rowHMeasured && byId('tbody').firstElementChild) measureRows();
}

function setPad(id, px) {
  const h = px.toFixed(2) + 'px';
  const st = byId(id).style;
  if (st.height !== h) st.height = h;
}

// Rows are one line each; their common height is taken from the drawn rows and then enforced.
function measureRows() {
  rowHMeasured = true;
  const tb = byId('tbody');
  tb.style.removeProperty('--row-h');
  let h = 0;
  for (let tr = tb.firstElementChild; tr; tr = tr.nextElementSibling) h = Math.max(h, tr.getBoundingClientRect().height);
  if (!(h > 0)) return;
  tb.style.setProperty('--row-h', h + 'px');
  if (Math.abs(h - rowH) > 0.01) {
    rowH = h;
    paint();
  }
}

// Shows the rows at view positions [first, last): lines of rows still in the window stay as
// they are; lines of rows that left it are removed; only rows new to it are built.
function drawWindow(first, last) {
  const tb = byId('tbody');
  const ver = rowStore.ver;
  // Drawn lines by the version they show: a line is kept while its row's version stands.
  const drawn = new Map();
  for (let tr = tb.firstElementChild; tr; tr = tr.nextElementSibling) drawn.set(rowOfTr.get(tr)?.ver, tr);
  const kept = new Set();
  let html = '';
  for (let k = first; k < last; k++) {
    const v = ver[view[k]];
    if (drawn.has(v)) kept.add(v);
    else html += rowHtml(rowAt(rowStore, view[k]));
  }
  for (const [v, tr] of drawn) if (!kept.has(v)) tr.remove();
  let made = [];
  if (html) {
    const scratch = document.createElement('tbody');
    scratch.innerHTML = html;
    made = Array.from(scratch.children);
  }
  let m = 0;
  let cur = tb.firstElementChild;
  for (let k = first; k < last; k++) {
    const i = view[k];
    let tr = kept.has(ver[i]) ? drawn.get(ver[i]) : null;
    if (!tr) {
      tr = made[m++];
      rowOfTr.set(tr, { i, ver: ver[i] });
    }
    if (tr === cur) cur = cur.nextElementSibling;
    else tb.insertBefore(tr, cur);
  }
}

// Scrolling and resizing move the window, once per frame at most.
let paintQueued = false;
export function queuePaint() {
  if (paintQueued) return;
  paintQueued = true;
  requestAnimationFrame(() => {
    paintQueued = false;
    if (viewLen > DRAW_ALL_UP_TO) paint();
  });
}

// The status filter the user picked: the address keeps it.
export function setFilter(f) {
  showFilter(f);
  saveState(true);
  render();
}

// Sets the status filter and marks its button; render() applies it.
export function showFilter(f) {
  filter = f;
  for (const b of document.querySelectorAll('[data-f]')) b.classList.toggle('active', b.dataset.f === f);
}

// The window's size changed: the rows' height is measured again at the next paint.
export function measureRowsAgain() {
  rowHMeasured = false;
}
