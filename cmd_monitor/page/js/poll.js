// Polling: every POLL_MS (HIDDEN_POLL_MS while the page is hidden) the overview, the counts and the
// rows are read again and drawn. At most one timed poll runs at a time; a reply older than the one
// shown is dropped; a reply of another collection makes the window follow it; a poll that fails
// keeps what is shown and, after two intervals, says that it is not current.
//
// While the live feed delivers (live.js), its events take the place of the timed polls: each
// brings the counts, the rows changed, the overview and the recent actions of one read, all drawn
// together (takeLive). Once events stop coming, the timed polls take over again.

import { drawActions, refreshActions } from './access.js';
import { byId, setText, setTextOf, setWidth } from './dom.js';
import { FACTS, POLL_MS, STATUS } from './facts.js';
import { failureText, fetchLimited, replyColl } from './fetch.js';
import { ROLE_PARTS } from './markup.js';
import { askWhole, liveCurrent } from './live.js';
import { drawNodes, renderInsight } from './panels.js';
import { applyLiveHere, applyRows, forgetLiveRows, readLiveInWorker, readRowsInWorker, rowsWorker } from './rows.js';

// The collection this window shows. Every action names it, and the monitor refuses one that
// names a collection no longer active; when the monitor reports another active collection (a
// switch in another window), the window follows it. Set at start (startColl).
export let shownColl = '';
let collEpoch = 0; // counts the changes of shownColl

// A page that is not shown (a background tab, a minimised window) polls this seldom.
const HIDDEN_POLL_MS = 30000;
// Polls: at most one timed poll runs at a time, and a reply older than the one shown is dropped.
let timedPollRunning = false;
let loadSeq = 0;
let loadShown = 0;
let overviewSeq = 0;
let overviewShown = 0;
// Last body and ETag per URL, so that an unchanged reply comes back as 304 with no body.
const held = new Map();

// The reply of a GET as { value, same, etag, coll }: `same` when the server answered 304 to the
// ETag of the body held for this URL, whose value is then given again. A reply that is not a
// success throws with the monitor's text.
export async function getJSON(url) {
  const h = held.get(url);
  // A request carrying If-None-Match bypasses the browser's cache, so a 304 reaches the script.
  return fetchLimited(url, { cache: 'no-store', headers: h ? { 'If-None-Match': h.etag } : {} }, async (r) => {
    const coll = replyColl(r);
    if (r.status === 304 && h) return { url, value: h.value, same: true, etag: h.etag, coll };
    if (!r.ok) throw new Error(await failureText(r));
    return { url, value: await r.json(), same: false, etag: r.headers.get('ETag'), coll };
  });
}

// Keeps a reply's body for the next request's If-None-Match.
function hold(reply, value) {
  if (reply.etag) held.set(reply.url, { etag: reply.etag, value });
  else held.delete(reply.url);
}

async function loadOverview() {
  const seq = ++overviewSeq;
  const epoch = collEpoch;
  try {
    const reply = await getJSON('/api/stats-all');
    if (seq <= overviewShown) return;
    overviewShown = seq;
    hold(reply, reply.value);
    if (reply.same) return;
    const o = reply.value || {};
    drawOverview(o);
    // A reply to a request sent before this window changed its collection names the old one.
    if (typeof o.active === 'string' && o.active !== shownColl && epoch === collEpoch) follow(o.active);
  } catch (e) {
    console.error('overview refresh failed:', e);
  }
}

// The overview's cards, from the counts of every collection (as /api/stats-all gives them).
function drawOverview(o) {
  for (const { name: coll, key } of FACTS.collections) {
    const p = 'o-' + key;
    const c = o[coll] || {};
    // A collection the monitor could not count shows why, never a zero it did not count.
    const failed = typeof c.error === 'string';
    const n = (v) => (failed ? '—' : (v ?? 0));
    for (const r of ROLE_PARTS) setText(p + '-' + r.part, n(c[STATUS[r.role]]));
    setText(p + '-total', n(c.total));
    const cause = byId(p + '-error');
    setTextOf(cause, failed ? 'not counted: ' + c.error : '');
    if (cause.hidden !== !failed) cause.hidden = !failed;
    const pill = byId(p + '-active');
    if (pill.hidden !== (o.active !== coll)) pill.hidden = o.active !== coll;
  }
}

// Events of the live feed are applied one at a time, in the order they came.
let liveQueue = Promise.resolve();
export function takeLive(text) {
  liveQueue = liveQueue.then(() => applyLive(text)).catch((e) => console.error('live event failed:', e));
}

async function applyLive(text) {
  const epoch = collEpoch;
  let result;
  try {
    result = rowsWorker ? await readLiveInWorker(text) : applyLiveHere(text);
  } catch (e) {
    // Changes against rows this page does not hold: the next event brings them whole.
    askWhole();
    return;
  }
  const ev = result.live || {};
  if (typeof ev.error === 'string') {
    // As a poll that failed: what is shown stays, and says so once it is old.
    console.error('refresh failed:', ev.error);
    return pollFailed(new Error(ev.error));
  }
  if (result.coll !== shownColl) {
    if (epoch === collEpoch) follow(result.coll);
    return;
  }
  // A poll asked for before this event shows an older state.
  loadShown = loadSeq;
  overviewShown = overviewSeq;
  pollSucceeded();
  const stats = ev.stats || {};
  drawStats(stats);
  drawOverview(ev.overview || {});
  if (Array.isArray(ev.actions)) drawActions(ev.actions);
  drawNodes(stats.nodes);
  renderInsight();
}

// Shows the collection that became active elsewhere: picker, title, counts and rows of the
// collection shown so far are dropped at once, so that no action can aim at them.
function follow(coll) {
  showColl(coll);
  showNotice('switched to ' + coll + ' in another window');
  load();
}

// The page's title before the collection's name, as the monitor served it.
let titleHead = '';

// The collection the monitor served the page for, before the first poll.
export function startColl(coll) {
  shownColl = coll;
  byId('coll-sel').value = coll;
  const t = document.title;
  const at = t.indexOf(' — ');
  titleHead = at < 0 ? t + ' — ' : t.slice(0, at + ' — '.length);
}

export function showColl(coll) {
  if (coll === shownColl) return;
  shownColl = coll;
  collEpoch++;
  byId('coll-sel').value = coll;
  document.title = titleHead + coll;
  // Replies asked for before now may still come back with the old collection's rows, or an
  // overview that names the old collection active.
  loadShown = loadSeq;
  overviewShown = overviewSeq;
  held.clear();
  // The collection shown is the active one: its card says so at once.
  for (const { name, key } of FACTS.collections) {
    const pill = byId('o-' + key + '-active');
    if (pill.hidden !== (name !== coll)) pill.hidden = name !== coll;
  }
  setText('s-total', '—');
  byId('s-unreadable').hidden = true;
  for (const r of ROLE_PARTS) {
    setText(r.card, '—');
    setWidth(r.bar, '0%');
  }
  applyRows([]);
  forgetLiveRows();
  drawNodes({});
  renderInsight();
  if (rowsWorker) rowsWorker.postMessage({ reset: true });
}

let noticeTimer = 0;
export function showNotice(text) {
  const el = byId('notice');
  setTextOf(el, text);
  el.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => (el.hidden = true), 30000);
}

// The last poll that succeeded, and why the ones since failed. Once the last success is older
// than two poll intervals, a line says so and the figures and rows are marked as not current;
// both go with the next poll that succeeds.
let lastSuccess = Date.now();
let lastFailure = '';
function pollSucceeded() {
  lastSuccess = Date.now();
  lastFailure = '';
  showCurrency();
}
function pollFailed(e) {
  lastFailure = (e && e.message) || String(e);
  showCurrency();
}
export function showCurrency() {
  const late = Date.now() - lastSuccess > 2 * (document.hidden ? HIDDEN_POLL_MS : POLL_MS);
  const el = byId('not-current');
  if (late) {
    setTextOf(
      el,
      'Not current: last updated ' + new Date(lastSuccess).toLocaleTimeString() + '. ' +
        (lastFailure || 'waiting for the monitor') + '.',
    );
  }
  if (el.hidden !== !late) el.hidden = !late;
  for (const id of ['rows-table', 'cards', 'bar']) {
    const target = id === 'rows-table' ? byId(id) : document.querySelector('.' + id);
    if (target.classList.contains('not-current') !== late) target.classList.toggle('not-current', late);
  }
}

// Refreshes everything; resolves once the overview has been refreshed too.
export async function load() {
  const seq = ++loadSeq;
  refreshActions();
  const overview = loadOverview();
  let stats, rows;
  try {
    [stats, rows] = await Promise.all([getJSON('/api/stats'), rowsWorker ? readRowsInWorker() : getJSON('/api/rows')]);
  } catch (e) {
    // Keep what is shown; a later poll tries again.
    console.error('refresh failed:', e);
    pollFailed(e);
    await overview;
    return;
  }
  // A later request has already been drawn: this one shows an older state.
  if (seq <= loadShown) {
    await overview;
    return;
  }
  // Read from another collection than the one shown: it became active elsewhere.
  for (const c of [stats.coll, rows.coll]) {
    if (c !== null && c !== undefined && c !== shownColl) {
      follow(c);
      await overview;
      return;
    }
  }
  loadShown = seq;
  pollSucceeded();
  drawStats(stats.value || {});
  hold(stats, stats.value);
  // Rows read by the worker are applied as they arrive (see takeRows).
  if (!rowsWorker) {
    forgetLiveRows();
    if (!rows.same) applyRows(rows.value);
    hold(rows, null);
  }
  // Rates, stale claims and the work of the last hour move with the clock: redrawn every poll.
  drawNodes((stats.value || {}).nodes);
  renderInsight();
  await overview;
}

function drawStats(stats) {
  setText('s-total', stats.total ?? 0);
  // Only the live feed counts the rows it could not decode: a poll fails on them instead.
  const unreadable = Number.isSafeInteger(stats.unreadable) && stats.unreadable > 0 ? stats.unreadable : 0;
  const marked = byId('s-unreadable');
  setTextOf(marked, unreadable ? unreadable + ' unreadable' : '');
  if (marked.hidden !== !unreadable) marked.hidden = !unreadable;
  for (const r of ROLE_PARTS) setText(r.card, stats[r.count] ?? 0);
  // When the monitor read the data, not when the reply came: a reply may wait for its read.
  const readAt = Date.parse(stats.updated);
  byId('last-updated').textContent = 'updated ' + new Date(readAt === readAt ? readAt : Date.now()).toLocaleTimeString();

  const t = stats.total || 1;
  const pct = (n) => ((n || 0) / t) * 100 + '%';
  for (const r of ROLE_PARTS) setWidth(r.bar, pct(stats[r.count]));
}

// A timed poll is skipped while the previous one is still running, so that polls cannot pile up
// on a slow database, while the live feed delivers, and a hidden page polls only every
// HIDDEN_POLL_MS. Actions call load() directly and are never skipped.
let lastPollAt = 0;
export async function timedPoll() {
  if (timedPollRunning || liveCurrent()) return;
  if (document.hidden && Date.now() - lastPollAt < HIDDEN_POLL_MS - POLL_MS / 2) return;
  lastPollAt = Date.now();
  timedPollRunning = true;
  try {
    await load();
  } finally {
    timedPollRunning = false;
  }
}
