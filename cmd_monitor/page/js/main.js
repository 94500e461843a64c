// The page's start: the markup made from the facts, the controls' handlers (no handler stands in
// the markup, where the page's policy would block it), the state in the address, then the polls.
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
  search = e.target.value;
  saveState(false);
  filtersChanged();
});
window.addEventListener('popstate', () => applyState(decodeState(location.hash)));
applyState(decodeState(location.hash));

// Scrolling and resizing move the table's window.
window.addEventListener('scroll', queuePaint, { passive: true });
window.addEventListener('resize', () => {
  rowHMeasured = false;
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
  const b = e.target.closest('button[data-retry]');
  if (b) retry(JSON.parse(b.dataset.retry));
});

accessUi.init();
shownColl = '{{.Coll}}';
byId('coll-sel').value = shownColl;
startRowsWorker();
timedPoll();
setInterval(() => {
  showCurrency();
  timedPoll();
}, POLL_MS);
// Shown again: catch up at once.
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) timedPoll();
});
