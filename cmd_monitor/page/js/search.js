// Search and the filters beside the status buttons: the state of the search box, the failure
// group and the worker node, and the mask of the rows that pass them (passingRows), kept while the
// rows and the filters stay the same, and brought up to date for rows replaced in place.

import { passesAt, searchTerms } from './insight.js';
import { rowStore } from './rows.js';
import { render } from './table.js';

export let search = ''; // the search box's text as typed
let passes = null; // search, group and node of the moment (a new object for each change)
let passesAll = true; // whether passes lets every row through
export let group = ''; // key of the selected failure group, or ''
export let node = ''; // claimedBy of the selected worker chip, or ''

// Sets the search, the group or the node (those named in `changes`); filtersChanged applies them.
export function setSelection(changes) {
  if ('search' in changes) search = changes.search;
  if ('group' in changes) group = changes.group;
  if ('node' in changes) node = changes.node;
}

// Which rows of rowStore pass `passes`, one byte per row. While the user types on, a search that
// only narrows the last one (each old word inside a new one, same group and node) tests only
// the rows that passed the last one.
let passMask = null;
let passMaskRows = null;
let passMaskFor = null;
let passMaskWhat = null;
export function passingRows() {
  if (passesAll) return null;
  if (passMask === null || passMaskRows !== rowStore || passMaskFor !== passes) buildPassMask();
  return passMask;
}

function buildPassMask() {
  const what = { terms: searchTerms(search), group, node };
  const s = rowStore;
  const n = s.length;
  const mask = new Uint8Array(n);
  const prev =
    passMask !== null &&
    passMaskRows === s &&
    passMaskWhat.group === group &&
    passMaskWhat.node === node &&
    passMaskWhat.terms.every((t) => what.terms.some((u) => u.includes(t)))
      ? passMask
      : null;
  const { terms } = what;
  for (let i = 0; i < n; i++) {
    if (prev !== null && prev[i] === 0) continue;
    if (passesAt(s, i, terms, group, node)) mask[i] = 1;
  }
  passMask = mask;
  passMaskRows = s;
  passMaskFor = passes;
  passMaskWhat = what;
}

// Rows at `places` of rowStore were replaced: the mask is brought up to date for them alone.
export function passMaskChanged(places) {
  if (passMask === null || passMaskRows !== rowStore) return;
  const { terms, group: g, node: nd } = passMaskWhat;
  for (const i of places) passMask[i] = passesAt(rowStore, i, terms, g, nd) ? 1 : 0;
}

// Search, group or node changed: the table and the counts follow at once.
export function filtersChanged() {
  passesAll = searchTerms(search).length === 0 && !group && !node;
  passes = { terms: searchTerms(search), group, node };
  render();
}
