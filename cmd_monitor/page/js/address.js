// The view's state in the address's fragment: status filter, search, failure group and worker
// node, and the row whose detail is open, so that a reload, the back button or a link shows the same view. encodeState and
// decodeState are pure; saveState and applyState move the state between the page and the address.

import { STATUS_NAMES } from './facts.js';
import { closeDetail, detailRow, showDetail } from './detail.js';
import { byId } from './dom.js';
import { drawGroups, drawNodes, lastNodes, markSelection } from './panels.js';
import { filtersChanged, group, node, search, setSelection } from './search.js';
import { filter, showFilter } from './table.js';

const FILTERS = ['all', ...STATUS_NAMES];

// The view's state as a fragment ("#f=failed&q=zoe"); defaults are left out.
export function encodeState(st) {
  const p = new URLSearchParams();
  if (st.filter && st.filter !== 'all') p.set('f', st.filter);
  if (st.search) p.set('q', st.search);
  if (st.group) p.set('g', st.group);
  if (st.node) p.set('n', st.node);
  if (st.row !== undefined && st.row !== null) p.set('row', String(st.row));
  const s = p.toString();
  return s ? '#' + s : '';
}

// The state a fragment names; whatever cannot be read falls back to the default.
export function decodeState(hash) {
  const st = { filter: 'all', search: '', group: '', node: '' };
  let p;
  try {
    p = new URLSearchParams(String(hash ?? '').replace(/^#/, ''));
  } catch {
    return st;
  }
  const f = p.get('f');
  if (FILTERS.includes(f)) st.filter = f;
  for (const [k, field] of [['q', 'search'], ['g', 'group'], ['n', 'node']]) {
    const v = p.get(k);
    if (v !== null && v.length <= 500 && !v.includes('\uFFFD')) st[field] = v;
  }
  // A row's detail: a serial number, given only when the fragment names one that reads whole.
  const row = p.get('row');
  if (row !== null && /^-?\d{1,16}$/.test(row) && Number.isSafeInteger(Number(row))) st.row = Number(row);
  return st;
}

// Writes the view's state into the address: a new history entry for a click, the same entry
// while typing.
export function saveState(push) {
  const h = encodeState({ filter, search, group, node, row: detailRow });
  if (h === (location.hash.length > 1 ? location.hash : '')) return;
  const url = h || location.pathname + location.search;
  if (push) history.pushState(null, '', url);
  else history.replaceState(null, '', url);
}

export function applyState(st) {
  showFilter(st.filter);
  setSelection(st);
  byId('search').value = st.search;
  drawGroups();
  if (lastNodes !== null) drawNodes(lastNodes);
  markSelection();
  filtersChanged();
  if (st.row !== undefined) {
    if (st.row !== detailRow) showDetail(st.row, false);
  } else closeDetail(false);
}
