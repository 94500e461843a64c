// The page's start, the entry of its bundle and the only module that acts when loaded: the markup
// made from the facts, the controls' handlers (no handler stands in the markup, where the page's
// policy would block it), the state in the address, then the polls and the live feed. It reads
// what the monitor wrote into the page as it served it (index.html): the role of the reader and
// the collection then active, and the rows worker's source the build put beside them.

import { initAccess } from './access.js';
import { pickColl, reclaimStale, retry, retryAllFailed, retrySelected, retryView, switchColl } from './actions.js';
import { applyState, decodeState, saveState } from './address.js';
import { closeDetail, detailRow, openDetail } from './detail.js';
import { byId } from './dom.js';
import { downloadView } from './export.js';
import { POLL_MS } from './facts.js';
import { startLive } from './live.js';
import { drawFactsMarkup } from './markup.js';
import { pickGroup, pickNode } from './panels.js';
import { showCurrency, startColl, takeLive, timedPoll } from './poll.js';
import { startRowsWorker } from './rows.js';
import { filtersChanged, setSelection } from './search.js';
import { clearSelection, clickSelect, selectAll } from './selection.js';
import { measureRowsAgain, queuePaint, selectionChanged, setFilter, viewSrNos } from './table.js';

/* global role, rowsWorkerSource, servedColl */

drawFactsMarkup();

byId('groups').addEventListener('click', (e) => {
  const b = e.target.closest('.group');
  if (b) pickGroup(b.dataset.key);
});
byId('nodes').addEventListener('click', (e) => {
  const b = e.target.closest('.chip');
  if (b) pickNode(b.dataset.node);
});
byId('search').addEventListener('input', (e) => {
  setSelection({ search: e.target.value });
  saveState(false);
  filtersChanged();
});
window.addEventListener('popstate', () => applyState(decodeState(location.hash)));
applyState(decodeState(location.hash));

// Scrolling and resizing move the table's window.
window.addEventListener('scroll', queuePaint, { passive: true });
window.addEventListener('resize', () => {
  measureRowsAgain();
  queuePaint();
});
byId('coll-sel').addEventListener('change', () => switchColl());
for (const card of document.querySelectorAll('.overview .card[data-coll]')) {
  card.addEventListener('click', () => pickColl(card.dataset.coll));
}
byId('reclaim-btn').addEventListener('click', () => reclaimStale());
byId('retry-all-btn').addEventListener('click', () => retryAllFailed());
for (const b of document.querySelectorAll('[data-f]')) b.addEventListener('click', () => setFilter(b.dataset.f));
byId('tbody').addEventListener('click', (e) => {
  const box = e.target.closest('input.sel');
  if (box) {
    clickSelect(JSON.parse(box.dataset.sel), box.checked, e.shiftKey, viewSrNos());
    selectionChanged();
    return;
  }
  const link = e.target.closest('a.rowlink');
  if (link) {
    e.preventDefault();
    openDetail(JSON.parse(link.dataset.detail));
    return;
  }
  const b = e.target.closest('button[data-retry]');
  if (b) retry(JSON.parse(b.dataset.retry));
});
for (const format of ['csv', 'json']) byId('export-' + format + '-btn').addEventListener('click', () => downloadView(format));
byId('detail-close').addEventListener('click', () => closeDetail());
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && detailRow !== null) closeDetail();
});
byId('retry-view-btn').addEventListener('click', () => retryView());
byId('retry-sel-btn').addEventListener('click', () => retrySelected());
byId('select-all-btn').addEventListener('click', () => {
  selectAll(viewSrNos());
  selectionChanged();
});
byId('clear-sel-btn').addEventListener('click', () => {
  clearSelection();
  selectionChanged();
});

initAccess(role);
startColl(servedColl);
startRowsWorker(rowsWorkerSource);
timedPoll();
// The live feed, where the browser can share it among its tabs; the timed polls stand in while
// it does not deliver.
startLive(takeLive);
setInterval(() => {
  showCurrency();
  timedPoll();
}, POLL_MS);
// Shown again: catch up at once.
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) timedPoll();
});
