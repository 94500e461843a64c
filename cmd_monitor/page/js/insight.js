// Operator insight, computed from rows and a clock, with no page around it: the stale rule,
// throughput and time to finish, failure groups, search terms, and what each worker finished.
// Functions of a store of rows (store.js) and times only, so node's test runner tests them as they
// are. Failure causes and folded search texts are worked out as rows become columns
// (row_columns.js).

import { MINUTE, STALE_AFTER, STATUS } from './facts.js';
import { claimTimeOf, foldText } from './row_columns.js';

// Minutes the current rate is measured over, the throughput chart spans, and a worker's finished
// rows are counted over; the page's texts name them from here.
export const RATE_WINDOW = 10;
export const SERIES_MINUTES = 60;
export const NODE_WINDOW_MINUTES = 60;

// The page's clock; one place so that every computation of one redraw sees the same moment.
export function nowMs() {
  return Date.now();
}

// The rule for stale claims, the same as the monitor's reclaim and metrics: a row in progress
// whose claim time lies before the cut-off (now less STALE_MINUTES). A claim time that is missing,
// never set (year 1) or unreadable lies before every cut-off: such a claim never ages.
function claimStaleAt(claimedMs, now) {
  return !(claimedMs >= now - STALE_AFTER);
}

export function isStale(r, now) {
  if (r.status !== STATUS.claimed) return false;
  return claimStaleAt(claimTimeOf(r.claimedAt), now);
}

// Whether row i of store s is a stale claim at `now`.
export function staleAt(s, i, now) {
  const c = s.claims[i];
  return c === c && claimStaleAt(c, now);
}

// Rows done per minute over the last SERIES_MINUTES, oldest minute first: the last entry counts
// the rows done less than a minute ago, series[0] those done SERIES_MINUTES - 1 to SERIES_MINUTES
// minutes ago. rate is the mean per minute
// over the last RATE_WINDOW minutes; eta is the minutes the rows left (pending and in progress)
// take at that rate, null when there is no rate or no done row has a time.
export function throughputAt(s, now) {
  const series = new Array(SERIES_MINUTES).fill(0);
  let timed = 0;
  const done = s.done;
  for (let i = 0; i < done.length; i++) {
    const t = done[i];
    if (t !== t) continue; // NaN: not done, or done without a time
    timed++;
    const age = now - t;
    if (age < 0 || age >= SERIES_MINUTES * MINUTE) continue;
    series[SERIES_MINUTES - 1 - Math.floor(age / MINUTE)]++;
  }
  let left = 0;
  for (let i = 0; i < s.left.length; i++) left += s.left[i];
  let recent = 0;
  for (let i = SERIES_MINUTES - RATE_WINDOW; i < SERIES_MINUTES; i++) recent += series[i];
  const rate = recent / RATE_WINDOW;
  const eta = timed === 0 || rate === 0 ? null : left / rate;
  return { series, rate, left, eta };
}

// "about 2 h 10 min", rounded to the minute; "—" when there is no time to give.
export function fmtEta(minutes) {
  if (minutes === null || !Number.isFinite(minutes)) return '—';
  return 'about ' + fmtMinutes(Math.round(minutes));
}

// A whole number of minutes as the page writes it: "45 min", "1 h", "2 h 10 min".
export function fmtMinutes(m) {
  if (m < 60) return m + ' min';
  const h = Math.floor(m / 60);
  return h + ' h' + (m % 60 ? ' ' + (m % 60) + ' min' : '');
}

export function fmtRate(rate) {
  return rate === 0 ? '0' : rate < 10 ? rate.toFixed(1) : String(Math.round(rate));
}

// Failed rows grouped by cause, largest group first (equal counts by cause); each group keeps
// the first error text seen as its example.
export function groupsOf(s) {
  const byKey = new Map();
  for (let i = 0; i < s.causes.length; i++) {
    const key = s.causes[i];
    if (key === undefined) continue;
    const g = byKey.get(key);
    if (g) g.count++;
    else byKey.set(key, { key, count: 1, example: String(s.cols.error[i] ?? '') });
  }
  return [...byKey.values()].sort((a, b) => b.count - a.count || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

// The words of a search; a row matches when its text holds every one.
export function searchTerms(q) {
  return foldText(q).split(/\s+/).filter(Boolean);
}

// Whether row i of store s passes search, group and node (everything but the status filter).
export function passesAt(s, i, terms, groupKey, nodeKey) {
  if (groupKey && s.causes[i] !== groupKey) return false;
  if (nodeKey && s.cols.claimedBy[i] !== nodeKey) return false;
  if (terms.length) {
    const k = s.keys[i];
    for (const t of terms) if (!k.includes(t)) return false;
  }
  return true;
}

// Rows each worker finished in the NODE_WINDOW_MINUTES before `now`, by its full claimedBy.
export function doneByNodeAt(s, now) {
  const n = new Map();
  const done = s.done;
  for (let i = 0; i < done.length; i++) {
    const age = now - done[i];
    if (!(age >= 0 && age < NODE_WINDOW_MINUTES * MINUTE)) continue;
    const k = s.cols.claimedBy[i];
    if (k) n.set(k, (n.get(k) || 0) + 1);
  }
  return n;
}

// Claims the reclaim would take at `now` (claimStaleAt over the rows in progress).
export function staleCountAt(s, now) {
  let n = 0;
  const claims = s.claims;
  for (let i = 0; i < claims.length; i++) if (claims[i] === claims[i] && claimStaleAt(claims[i], now)) n++;
  return n;
}
