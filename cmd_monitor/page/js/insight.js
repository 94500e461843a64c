// Operator insight, computed from rows and a clock, with no page around it: the stale rule,
// throughput and time to finish, failure causes and their groups, folding for search, and what
// each worker finished. Functions of a store of rows (see rows.js) and times only, so node's test
// runner tests them as they are; those named after a list of rows take one and make its store.
// Failure causes and folded search texts are worked out as rows become columns (row_columns.js).

const RATE_WINDOW = 10; // minutes the current rate is measured over
const SERIES_MINUTES = 60;

// The page's clock; one place so that every computation of one redraw sees the same moment.
function nowMs() {
  return Date.now();
}

// The rule for stale claims, the same as the monitor's reclaim and metrics: a row in progress
// whose claim time lies before the cut-off (now less STALE_MINUTES). A claim time that is missing,
// never set (year 1) or unreadable lies before every cut-off: such a claim never ages.
function claimStaleAt(claimedMs, now) {
  return !(claimedMs >= now - STALE_AFTER);
}

function isStale(r, now) {
  if (r.status !== STATUS.claimed) return false;
  return claimStaleAt(claimTimeOf(r.claimedAt), now);
}

// Whether row i of store s is a stale claim at `now`.
function staleAt(s, i, now) {
  const c = s.claims[i];
  return c === c && claimStaleAt(c, now);
}

// Rows done per minute over the last hour, oldest minute first: series[59] counts the rows done
// less than a minute ago, series[0] those done 59 to 60 minutes ago. rate is the mean per minute
// over the last RATE_WINDOW minutes; eta is the minutes the rows left (pending and in progress)
// take at that rate, null when there is no rate or no done row has a time.
function throughput(rows, now) {
  return throughputAt(storeOfRows(rows), now);
}

function throughputAt(s, now) {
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
function fmtEta(minutes) {
  if (minutes === null || !Number.isFinite(minutes)) return '—';
  const m = Math.round(minutes);
  if (m < 60) return 'about ' + m + ' min';
  const h = Math.floor(m / 60);
  return 'about ' + h + ' h' + (m % 60 ? ' ' + (m % 60) + ' min' : '');
}

function fmtRate(rate) {
  return rate === 0 ? '0' : rate < 10 ? rate.toFixed(1) : String(Math.round(rate));
}

// Failed rows grouped by cause, largest group first (equal counts by cause); each group keeps
// the first error text seen as its example.
function failureGroups(rows) {
  return groupsOf(storeOfRows(rows));
}

function groupsOf(s) {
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
function searchTerms(q) {
  return foldText(q).split(/\s+/).filter(Boolean);
}

// Whether row i of store s passes search, group and node (everything but the status filter).
function passesAt(s, i, terms, groupKey, nodeKey) {
  if (groupKey && s.causes[i] !== groupKey) return false;
  if (nodeKey && s.cols.claimedBy[i] !== nodeKey) return false;
  if (terms.length) {
    const k = s.keys[i];
    for (const t of terms) if (!k.includes(t)) return false;
  }
  return true;
}

// Rows each worker finished in the hour before `now`, by its full claimedBy.
function doneLastHour(rows, now) {
  return doneLastHourAt(storeOfRows(rows), now);
}

function doneLastHourAt(s, now) {
  const n = new Map();
  const done = s.done;
  for (let i = 0; i < done.length; i++) {
    const age = now - done[i];
    if (!(age >= 0 && age < 60 * MINUTE)) continue;
    const k = s.cols.claimedBy[i];
    if (k) n.set(k, (n.get(k) || 0) + 1);
  }
  return n;
}

// Claims the reclaim would take at `now` (claimStaleAt over the rows in progress).
function staleCountAt(s, now) {
  let n = 0;
  const claims = s.claims;
  for (let i = 0; i < claims.length; i++) if (claims[i] === claims[i] && claimStaleAt(claims[i], now)) n++;
  return n;
}
