// The parts of the page's markup that follow the facts: the collection picker, one overview card
// per collection, one filter button per status, the poll interval and the stale threshold in the
// labels. Drawn once, before anything else runs.
function drawFactsMarkup() {
  byId('coll-sel').innerHTML = FACTS.collections
    .map((c) => '<option value="' + escapeHtml(c.name) + '">' + escapeHtml(c.name) + '</option>')
    .join('');
  setText('poll-note', '· refresh ' + POLL_MS / 1000 + 's');
  byId('overview').innerHTML = FACTS.collections.map(overviewCardHtml).join('');
  byId('reclaim-btn').prepend('Reclaim stale (>' + STALE_MINUTES + 'm)');
  byId('filters').innerHTML =
    '<button class="active" data-f="all">All<span class="n"></span></button>' +
    FACTS.statuses.map((s) => '<button data-f="' + escapeHtml(s.name) + '">' + escapeHtml(s.label) + '<span class="n"></span></button>').join('');
}

// A collection's card in the overview: its counts by status and total, why it could not be
// counted, and whether it is the active one. Its elements are named 'o-' + the collection's key.
function overviewCardHtml(c) {
  const p = 'o-' + escapeHtml(c.key);
  const num = (cls, part, label) =>
    '<span><span class="num ' + cls + '" id="' + p + '-' + part + '">—</span><small> ' + label + '</small></span>';
  return (
    '<div class="card" data-coll="' + escapeHtml(c.name) + '">' +
    '<div class="label">' + escapeHtml(c.label) + ' · <span class="pill" id="' + p + '-active" hidden>active</span></div>' +
    '<div class="onums">' +
    num('c-done', 'done', 'done') +
    num('c-prog', 'prog', 'live') +
    num('c-fail', 'fail', 'fail') +
    num('c-pending', 'pend', 'pend') +
    '<span class="ototal">/ <span id="' + p + '-total">—</span></span>' +
    '</div>' +
    '<div class="ocause err" id="' + p + '-error" hidden></div>' +
    '</div>'
  );
}
