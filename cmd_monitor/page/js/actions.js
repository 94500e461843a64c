// The operator's actions: switch, retry one, retry all failed, reclaim stale claims. Each names
// the collection this window shows (collQuery), says why when it is refused, and polls at once.
// An action that gets no reply stops there; the next timed poll catches up.

import { canAct } from './access.js';
import { byId } from './dom.js';
import { STALE_MINUTES } from './facts.js';
import { fetchLimited } from './fetch.js';
import { load, showColl, showNotice, shownColl } from './poll.js';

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

export async function retry(srNo) {
  const reply = await post('/api/retry?srNo=' + encodeURIComponent(srNo) + collQuery());
  if (!reply) return;
  showRefusal(reply);
  load();
}

export async function retryAllFailed() {
  if (!confirm('Reset ALL failed rows to pending?')) return;
  const reply = await post('/api/retry?srNo=all-failed' + collQuery());
  if (!reply) return;
  showRefusal(reply);
  load();
}

export async function reclaimStale() {
  const r = await post('/api/reclaim?minutes=' + STALE_MINUTES + collQuery());
  if (!r) return;
  alert(r.text);
  load();
}
