// The parts of the page's markup that follow the facts: the collection picker, one overview card
// per collection, one status card and one share of the bar per status role, one filter button per
// status, and the poll interval, the stale threshold and the spans of the throughput panel in the
// labels. Drawn once, before anything else runs.

import { byId, escapeHtml, setText } from './dom.js';
import { FACTS, POLL_MS, STALE_MINUTES } from './facts.js';
import { RATE_WINDOW } from './insight.js';
import { chartText } from './panels.js';

// What stands for each status role, in the order the bar and the overview cards show them: the id
// of its number on its status card, the id of its share of the bar, the name of its count on a
// collection's card ('o-' + key + '-' + part), the class that colours it, the word beside that
// count, and the key /api/stats counts the role under.
export const ROLE_PARTS = [
  { role: 'done', card: 's-done', bar: 'bdone', part: 'done', cls: 'c-done', word: 'done', count: 'done' },
  { role: 'claimed', card: 's-prog', bar: 'bprog', part: 'prog', cls: 'c-prog', word: 'live', count: 'inProgress' },
  { role: 'failed', card: 's-fail', bar: 'bfail', part: 'fail', cls: 'c-fail', word: 'fail', count: 'failed' },
  { role: 'queued', card: 's-pending', bar: 'bpend', part: 'pend', cls: 'c-pending', word: 'pend', count: 'pending' },
];

// What a role's status card holds below its number: the actions on the rows of that role.
const CARD_ACTIONS = {
  claimed: () => '<button class="btn" id="reclaim-btn">Reclaim stale (&gt;' + STALE_MINUTES + 'm)<span id="stale-count"></span></button>',
  failed: () => '<button class="btn" id="retry-all-btn">Retry all failed</button>',
};

export function drawFactsMarkup() {
  byId('coll-sel').innerHTML = FACTS.collections
    .map((c) => '<option value="' + escapeHtml(c.name) + '">' + escapeHtml(c.name) + '</option>')
    .join('');
  setText('poll-note', '· refresh ' + POLL_MS / 1000 + 's');
  byId('overview').innerHTML = FACTS.collections.map(overviewCardHtml).join('');
  byId('cards').innerHTML = statusCardsHtml();
  byId('bar').innerHTML = ROLE_PARTS.map((p) => '<div id="' + p.bar + '"></div>').join('');
  byId('filters').innerHTML =
    '<button class="active" data-f="all">All<span class="n"></span></button>' +
    FACTS.statuses.map((s) => '<button data-f="' + escapeHtml(s.name) + '">' + escapeHtml(s.label) + '<span class="n"></span></button>').join('');
  setText('tp-chart-text', chartText(null));
  setText('tp-rate-note', 'Rate: rows done in the last ' + RATE_WINDOW + " minutes, per minute, by this browser's clock.");
}

// The total's card, then a card per status that has a role, in the facts' order, labelled as the
// status is.
function statusCardsHtml() {
  const card = (label, num, below = '') =>
    '<div class="card"><div class="label">' + escapeHtml(label) + '</div>' + num + below + '</div>';
  // Beneath the total, the rows the live feed could not decode (shown marked in the table).
  let html = card('Total', '<div class="num" id="s-total">—</div>', '<div class="unreadable-count" id="s-unreadable" hidden></div>');
  for (const s of FACTS.statuses) {
    const p = ROLE_PARTS.find((r) => r.role === s.role);
    if (!p) continue;
    html += card(s.label, '<div class="num ' + p.cls + '" id="' + p.card + '">—</div>', CARD_ACTIONS[p.role]?.() ?? '');
  }
  return html;
}

// A collection's card in the overview: its counts by status role and total, why it could not be
// counted, and whether it is the active one. Its elements are named 'o-' + the collection's key.
function overviewCardHtml(c) {
  const p = 'o-' + escapeHtml(c.key);
  const num = (r) =>
    '<span><span class="num ' + r.cls + '" id="' + p + '-' + r.part + '">—</span><small> ' + r.word + '</small></span>';
  return (
    '<div class="card" data-coll="' + escapeHtml(c.name) + '">' +
    '<div class="label">' + escapeHtml(c.label) + ' · <span class="pill" id="' + p + '-active" hidden>active</span></div>' +
    '<div class="onums">' +
    ROLE_PARTS.map(num).join('') +
    '<span class="ototal">/ <span id="' + p + '-total">—</span></span>' +
    '</div>' +
    '<div class="ocause err" id="' + p + '-error" hidden></div>' +
    '</div>'
  );
}
