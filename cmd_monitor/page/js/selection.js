// The rows the operator selected, by serial number, and the anchor of a shift-click range. The
// selection outlives polls and filters: a row stays selected until it is unselected, the
// selection is cleared, or an action on it has run. Pure state and functions, apart from the DOM.

export const selected = new Set();
let anchor = null;

// A click on the box of row `srNo`, now `on`: without shift the row alone, and it becomes the
// anchor; with shift and an anchor among `order` (the serial numbers of the rows shown, in
// order), every row from the anchor to this one takes the clicked box's state.
export function clickSelect(srNo, on, shift, order) {
  const from = shift && anchor !== null ? order.indexOf(anchor) : -1;
  const to = from >= 0 ? order.indexOf(srNo) : -1;
  if (from >= 0 && to >= 0) {
    const [lo, hi] = from <= to ? [from, to] : [to, from];
    for (let k = lo; k <= hi; k++) {
      if (on) selected.add(order[k]);
      else selected.delete(order[k]);
    }
  } else if (on) selected.add(srNo);
  else selected.delete(srNo);
  anchor = srNo;
}

// Selects every row of `order` (all rows matching the view).
export function selectAll(order) {
  for (const n of order) selected.add(n);
}

export function clearSelection() {
  selected.clear();
  anchor = null;
}

// The serial numbers of `candidates` (the failed rows the page holds) that are selected, in
// their order.
export function selectedAmong(candidates) {
  return candidates.filter((n) => selected.has(n));
}
