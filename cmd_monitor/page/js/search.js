// Search and the filters beside the status buttons: the state of the search box, the failure
// group and the worker node, and the mask of the rows that pass them (passingRows), kept while the
// rows and the filters stay the same. Folded search texts are made while the page is idle.

let search = ''; // the search box's text as typed
let passes = () => true; // search, group and node of the moment, as one test (rowPasses)
let passesAll = true; // whether passes lets every row through
let group = ''; // key of the selected failure group, or ''
let node = ''; // claimedBy of the selected worker chip, or ''

// Folds the rows' search texts while the page is idle, so that the first key typed into the
// search box does not wait for 100,000 of them.
let warmRows = null;
let rowsGen = 0; // counts replacements of rows in place
function warmSearchKeys() {
  if (warmRows === allRows || typeof requestIdleCallback !== 'function') return;
  const rows = (warmRows = allRows);
  const gen = rowsGen;
  const keys = new Array(rows.length);
  let i = 0;
  const step = (deadline) => {
    if (rows !== allRows || gen !== rowsGen || keysRows === rows) return;
    while (i < rows.length && deadline.timeRemaining() > 1) {
      const end = Math.min(rows.length, i + 1000);
      for (; i < end; i++) keys[i] = searchKey(rows[i]);
    }
    if (i < rows.length) requestIdleCallback(step);
    else {
      keysList = keys;
      keysRows = rows;
    }
  };
  requestIdleCallback(step);
}

// The folded texts of a list of rows, in its order; made once per list.
let keysList = null;
let keysRows = null;
function searchKeysOf(rows) {
  if (keysRows !== rows) {
    keysList = new Array(rows.length);
    for (let i = 0; i < rows.length; i++) keysList[i] = searchKey(rows[i]);
    keysRows = rows;
  }
  return keysList;
}

// Which rows of allRows pass `passes`, one byte per row. While the user types on, a search that
// only narrows the last one (each old word inside a new one, same group and node) tests only
// the rows that passed the last one.
let passMask = null;
let passMaskRows = null;
let passMaskFor = null;
let passMaskWhat = null;
function passingRows() {
  if (passesAll) return null;
  if (passMask === null || passMaskRows !== allRows || passMaskFor !== passes) buildPassMask();
  return passMask;
}

function buildPassMask() {
  const what = { terms: searchTerms(search), group, node };
  const n = allRows.length;
  const mask = new Uint8Array(n);
  const prev =
    passMask !== null &&
    passMaskRows === allRows &&
    passMaskWhat.group === group &&
    passMaskWhat.node === node &&
    passMaskWhat.terms.every((t) => what.terms.some((u) => u.includes(t)))
      ? passMask
      : null;
  // The words are looked up in the rows' folded texts, kept in an array beside allRows.
  const terms = what.terms;
  const keys = terms.length ? searchKeysOf(allRows) : null;
  const rowTest = group || node ? makeMatcher([], group, node) : null;
  outer: for (let i = 0; i < n; i++) {
    if (prev !== null && prev[i] === 0) continue;
    if (keys !== null) {
      const k = keys[i];
      for (let t = 0; t < terms.length; t++) if (!k.includes(terms[t])) continue outer;
    }
    if (rowTest === null || rowTest(allRows[i])) mask[i] = 1;
  }
  passMask = mask;
  passMaskRows = allRows;
  passMaskFor = passes;
  passMaskWhat = what;
}

// Search, group or node changed: the table and the counts follow at once.
function filtersChanged() {
  passesAll = searchTerms(search).length === 0 && !group && !node;
  passes = makeMatcher(searchTerms(search), group, node);
  render();
}
