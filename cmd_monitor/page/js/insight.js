// Operator insight, computed from rows and a clock, with no page around it: the stale rule,
// throughput and time to finish, failure causes and their groups, folding for search, and what
// each worker finished. Functions of rows and times only (the caches per row object aside), so
// node's test runner tests them as they are.

const RATE_WINDOW = 10; // minutes the current rate is measured over
const SERIES_MINUTES = 60;

// The page's clock; one place so that every computation of one redraw sees the same moment.
function nowMs() {
  return Date.now();
}

// Milliseconds of a row's date-time, or NaN when it is missing, unreadable or never set.
function timeOf(s) {
  if (!s || String(s).startsWith('0001')) return NaN;
  return Date.parse(s);
}

// The rule for stale claims, the same as the monitor's reclaim and metrics: a row in progress
// whose claim time lies before the cut-off (now less STALE_MINUTES). A claim time that is missing,
// never set (year 1) or unreadable lies before every cut-off: such a claim never ages.
function claimStaleAt(claimedMs, now) {
  return !(claimedMs >= now - STALE_AFTER);
}

function isStale(r, now) {
  if (r.status !== STATUS.claimed) return false;
  return claimStaleAt(rowTimes(r).claimed, now);
}

// A row's claim and done times in milliseconds (NaN where missing or unreadable; a done time
// never set is NaN too, a claim time never set is year 1), read once per row object: a poll
// keeps the objects of unchanged rows.
const parsedTimes = new WeakMap();
function rowTimes(r) {
  let t = parsedTimes.get(r);
  if (t === undefined) {
    t = { claimed: r.claimedAt ? Date.parse(r.claimedAt) : NaN, done: timeOf(r.doneAt) };
    parsedTimes.set(r, t);
  }
  return t;
}

// Rows done per minute over the last hour, oldest minute first: series[59] counts the rows done
// less than a minute ago, series[0] those done 59 to 60 minutes ago. rate is the mean per minute
// over the last RATE_WINDOW minutes; eta is the minutes the rows left (pending and in progress)
// take at that rate, null when there is no rate or no done row has a time.
function throughput(rows, now) {
  return throughputAt(timeIndex(rows), now);
}

// What the panels need of each row, in arrays beside the list of rows: the done time of a done
// row, the claim time of a row in progress (NaN elsewhere), whether the row is left to do, and
// the cause of a failed row. What depends on the clock is then a scan of plain numbers per poll;
// a row replaced in place updates its own entries (setIndexRow).
function timeIndex(rows) {
  const n = rows.length;
  const ix = { rows, done: new Float64Array(n), claims: new Float64Array(n), left: new Uint8Array(n), causes: new Array(n) };
  for (let i = 0; i < n; i++) setIndexRow(ix, i);
  return ix;
}

function setIndexRow(ix, i) {
  const r = ix.rows[i];
  const s = r.status;
  ix.done[i] = s === STATUS.done ? rowTimes(r).done : NaN;
  // A claim time that cannot be read stands before every time (see claimStaleAt).
  const claimed = rowTimes(r).claimed;
  ix.claims[i] = s === STATUS.claimed ? (claimed === claimed ? claimed : -Infinity) : NaN;
  ix.left[i] = s === STATUS.queued || s === STATUS.claimed ? 1 : 0;
  ix.causes[i] = s === STATUS.failed ? rowErrorKey(r) : undefined;
}

function throughputAt(ix, now) {
  const series = new Array(SERIES_MINUTES).fill(0);
  let timed = 0;
  const done = ix.done;
  for (let i = 0; i < done.length; i++) {
    const t = done[i];
    if (t !== t) continue; // NaN: not done, or done without a time
    timed++;
    const age = now - t;
    if (age < 0 || age >= SERIES_MINUTES * MINUTE) continue;
    series[SERIES_MINUTES - 1 - Math.floor(age / MINUTE)]++;
  }
  let left = 0;
  for (let i = 0; i < ix.left.length; i++) left += ix.left[i];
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

// The cause of an error text: addresses, quoted values and numbers become placeholders, so that
// texts differing only in those fall into one group. Each pattern runs in time linear in the
// text: an address may start only where a run of its characters starts (the look-behind), so a
// long run without "@" is scanned once, not once per character.
function errorKey(text) {
  return String(text ?? '')
    .replace(/(?<![^\s@<>"'()\[\],;:])[^\s@<>"'()\[\],;:]+@[^\s@<>"'()\[\],;:]+/g, '<email>')
    .replace(/"[^"]*"|(?<![\p{L}\p{N}])'[^']*'|`[^`]*`/gu, '<quoted>')
    .replace(/\d+/g, '<n>')
    .replace(/\s+/g, ' ')
    .trim();
}

// The cause of a row's error, worked out once per row object (a poll keeps unchanged rows).
const errorKeys = new WeakMap();
function rowErrorKey(r) {
  let k = errorKeys.get(r);
  if (k === undefined) {
    k = errorKey(r.error);
    errorKeys.set(r, k);
  }
  return k;
}

// Failed rows grouped by cause, largest group first (equal counts by cause); each group keeps
// the first error text seen as its example.
function failureGroups(rows) {
  return groupsOf(timeIndex(rows));
}

function groupsOf(ix) {
  const byKey = new Map();
  for (let i = 0; i < ix.causes.length; i++) {
    const key = ix.causes[i];
    if (key === undefined) continue;
    const g = byKey.get(key);
    if (g) g.count++;
    else byKey.set(key, { key, count: 1, example: String(ix.rows[i].error ?? '') });
  }
  return [...byKey.values()].sort((a, b) => b.count - a.count || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

// Letters folded for searching: lower case without accents ("Zoë" → "zoe").
const FOLD = { ß: 'ss', æ: 'ae', œ: 'oe', ø: 'o', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ı: 'i' };
function foldText(s) {
  const lower = String(s ?? '').toLowerCase();
  if (!/[^\x00-\x7f]/.test(lower)) return lower;
  return lower.normalize('NFD').replace(/\p{M}/gu, '').replace(/[ßæœøłđðþı]/g, (c) => FOLD[c]);
}

// The searchable text of a row, folded once per row object.
const searchKeys = new WeakMap();
function searchKey(r) {
  let k = searchKeys.get(r);
  if (k === undefined) {
    const name = ((r.firstName ?? '') + ' ' + (r.lastName ?? '')).trim();
    k = foldText((r.srNo ?? '') + '\n' + name + '\n' + (r.email ?? '') + '\n' + (r.claimedBy ?? ''));
    searchKeys.set(r, k);
  }
  return k;
}

// The words of a search; a row matches when its text holds every one.
function searchTerms(q) {
  return foldText(q).split(/\s+/).filter(Boolean);
}

// Whether a row passes search, group and node (everything but the status filter).
function makeMatcher(terms, groupKey, nodeKey) {
  return (r) => {
    if (groupKey && (r.status !== STATUS.failed || rowErrorKey(r) !== groupKey)) return false;
    if (nodeKey && r.claimedBy !== nodeKey) return false;
    if (terms.length) {
      const k = searchKey(r);
      for (const t of terms) if (!k.includes(t)) return false;
    }
    return true;
  };
}

// Rows each worker finished in the hour before `now`, by its full claimedBy.
function doneLastHour(rows, now) {
  return doneLastHourAt(timeIndex(rows), now);
}

function doneLastHourAt(ix, now) {
  const n = new Map();
  const done = ix.done;
  for (let i = 0; i < done.length; i++) {
    const age = now - done[i];
    if (!(age >= 0 && age < 60 * MINUTE)) continue;
    const k = ix.rows[i].claimedBy;
    if (k) n.set(k, (n.get(k) || 0) + 1);
  }
  return n;
}

// Claims the reclaim would take at `now` (claimStaleAt over the rows in progress).
function staleCountAt(ix, now) {
  let n = 0;
  const claims = ix.claims;
  for (let i = 0; i < claims.length; i++) if (claims[i] === claims[i] && claimStaleAt(claims[i], now)) n++;
  return n;
}
