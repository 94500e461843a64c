// The operator's actions: switch, retry one, retry all failed, reclaim stale claims. Each names
// the collection this window shows (collQuery), says why when it is refused, and polls at once.
// An action that gets no reply stops there; the next timed poll catches up.
// Actions act only on what the page showed: a retry names the status the row showed (seen=), so
// that a row a node claimed since is left with its node, and the page says so. An action on many
// rows carries a progress token (op=); once it has taken a second, a line shows how far it has
// come until its reply ends it.

import { leftNote, newToken, progressText } from './action_text.js';
import { canAct } from './access.js';
import { byId } from './dom.js';
import { STALE_MINUTES } from './facts.js';
import { fetchLimited, failureText } from './fetch.js';
import { load, showColl, showNotice, shownColl } from './poll.js';
import { group, node, search } from './search.js';
import { clearSelection, selectedAmong } from './selection.js';
import { failedSrNos, filter, selectionChanged, viewSrNos } from './table.js';

export function pickColl(c) {
  if (!canAct) return;
  byId('coll-sel').value = c;
  switchColl();
}

// An action's reply as { status, text }, or null when no reply came: the action stops there,
// and the next timed poll catches up.
async function post(url) {
  try {
    return await fetchLimited(url, { method: 'POST' }, async (r) => ({ status: r.status, text: await r.text() }));
  } catch (e) {
    console.error('request failed: POST ' + url + ':', e);
    return null;
  }
}

// The query naming the collection this window shows, for every action on its rows.
function collQuery() {
  return '&coll=' + encodeURIComponent(shownColl);
}

// A refused action says why (a collection that changed, another origin, the database).
function showRefusal(reply) {
  if (reply.status !== 200) showNotice(reply.text.trim() || 'HTTP ' + reply.status);
}

export async function switchColl() {
  const coll = byId('coll-sel').value;
  const reply = await post('/api/switch?coll=' + encodeURIComponent(coll));
  if (!reply) {
    byId('coll-sel').value = shownColl;
    return;
  }
  if (reply.status === 200) showColl(coll);
  else {
    byId('coll-sel').value = shownColl;
    showRefusal(reply);
  }
  load();
}

// An action on many rows may run for minutes (the monitor's limit is 15), in batches that each
// answer in seconds: its reply is awaited this long, while its progress is read apart.
const LONG_ACTION_MS = 16 * 60 * 1000;
const PROGRESS_AFTER_MS = 1000;
const PROGRESS_EVERY_MS = 500;

// Reads the action's progress under `token` every PROGRESS_EVERY_MS once it has run for
// PROGRESS_AFTER_MS, into the progress line; the function returned stops it and hides the line.
function watchProgress(label, token) {
  const el = byId('action-progress');
  let stopped = false;
  let timer = setTimeout(async function tick() {
    let figures = null;
    try {
      figures = await fetchLimited('/api/progress?op=' + token, {}, (r) => (r.ok ? r.json() : null));
    } catch (e) {
      figures = null;
    }
    if (stopped) return;
    el.textContent = progressText(label, figures);
    el.hidden = false;
    timer = setTimeout(tick, PROGRESS_EVERY_MS);
  }, PROGRESS_AFTER_MS);
  return () => {
    stopped = true;
    clearTimeout(timer);
    el.hidden = true;
  };
}

// POSTs an action on many rows with a fresh progress token, showing its progress as `label`;
// its reply as post gives it.
async function postLong(url, label, body) {
  const token = newToken();
  const stop = watchProgress(label, token);
  const ctl = new AbortController();
  const limit = setTimeout(() => ctl.abort(), LONG_ACTION_MS);
  try {
    const init = { method: 'POST', signal: ctl.signal };
    if (body !== undefined) Object.assign(init, { body, headers: { 'Content-Type': 'text/plain' } });
    const r = await fetch(url + '&op=' + token, init);
    return { status: r.status, text: r.ok ? await r.text() : await failureText(r) };
  } catch (e) {
    console.error('request failed: POST ' + url + ':', e);
    return null;
  } finally {
    clearTimeout(limit);
    stop();
  }
}

export async function retry(srNo) {
  // The Retry button stands only in rows the page showed as failed.
  const reply = await post('/api/retry?srNo=' + encodeURIComponent(srNo) + '&seen=failed' + collQuery());
  if (!reply) return;
  showRefusal(reply);
  if (reply.status === 200) {
    const note = leftNote(srNo, reply.text);
    if (note) showNotice(note);
  }
  load();
}

export async function retryAllFailed() {
  if (!confirm('Reset ALL failed rows to pending?')) return;
  const reply = await postLong('/api/retry?srNo=all-failed&seen=failed' + collQuery(), 'Requeueing failed rows');
  if (!reply) return;
  showNotice(reply.text.trim() || 'HTTP ' + reply.status);
  load();
}

export async function reclaimStale() {
  const r = await postLong('/api/reclaim?minutes=' + STALE_MINUTES + collQuery(), 'Reclaiming stale claims');
  if (!r) return;
  alert(r.text);
  load();
}

// The most rows one action on a set may name, as the monitor takes them.
export const MAX_SET = 100000;

// What the rows shown are, in words, for a confirmation: the filters that made the view.
function viewWords() {
  const words = [];
  if (group) {
    const ex = document.querySelector('#groups .group[aria-pressed="true"] .ex');
    words.push('failure group "' + (ex ? ex.textContent : group) + '"');
  }
  if (node) words.push('worker ' + node);
  if (search.trim()) words.push('search "' + search.trim() + '"');
  if (filter !== 'all') words.push('status ' + filter);
  return words.join(', ');
}

// Requeues the failed rows `srNos`, as the page shows them (set names their kind for the log),
// after a confirmation that names their count and the collection; each row only while it is
// still failed. The reply's count shows as a notice.
async function retrySet(srNos, set, words) {
  if (!canAct || srNos.length === 0) return;
  if (srNos.length > MAX_SET) {
    showNotice('At most ' + MAX_SET.toLocaleString('en') + ' rows per action: narrow the view or the selection.');
    return;
  }
  const what = srNos.length === 1 ? '1 failed row' : srNos.length.toLocaleString('en') + ' failed rows';
  if (!confirm('Reset ' + what + ' of ' + shownColl + ' to pending?' + (words ? ' (' + words + ')' : ''))) return;
  const reply = await postLong('/api/retry-set?set=' + set + collQuery(), 'Requeueing ' + what, srNos.join(','));
  if (!reply) return;
  showNotice(reply.text.trim() || 'HTTP ' + reply.status);
  if (set === 'selection' && reply.status === 200) {
    clearSelection();
    selectionChanged();
  }
  load();
}

// The failed rows shown: those of the picked failure group, filter and search.
export function retryView() {
  return retrySet(viewSrNos(true), group ? 'group' : 'view', viewWords());
}

// The failed rows of the selection.
export function retrySelected() {
  return retrySet(selectedAmong(failedSrNos()), 'selection', 'selected');
}
