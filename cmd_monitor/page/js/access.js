// The role the monitor signed this page in with: 'viewer', 'operator', or '' when no one signs
// in. A viewer's page shows no action (no Retry, Retry all failed or Reclaim; the collection
// picker is disabled); the monitor refuses a viewer's actions anyway. The "Recent actions" panel
// shows the monitor's last actions (/api/actions), read again with every load of the page's data,
// or as the live feed brings them.

import { byId } from './dom.js';
import { getJSON } from './poll.js';

// Whether this page offers actions: all but a viewer's (see initAccess).
export let canAct = true;
const SHOWN = 10;
let seq = 0;
let drawn = '';

// One action as a line: time of day, who, what, on which collection, how it ended.
function actionLine(a) {
  const t = new Date(a.time);
  const when = isNaN(t) ? String(a.time) : t.toLocaleTimeString();
  const what = [a.user, a.action, a.collection, a.params].filter(Boolean).join(' ');
  return { when, what, outcome: String(a.outcome ?? ''), ok: a.ok === true };
}

// Draws the recent actions (newest first), unless they are those drawn.
export function drawActions(list) {
  const key = JSON.stringify(list.slice(0, SHOWN));
  if (key === drawn) return;
  drawn = key;
  const ol = byId('actions-list');
  ol.replaceChildren();
  if (list.length === 0) {
    const li = document.createElement('li');
    li.className = 'muted';
    li.textContent = 'no actions yet';
    ol.append(li);
    return;
  }
  for (const a of list.slice(0, SHOWN)) {
    const line = actionLine(a);
    const li = document.createElement('li');
    if (!line.ok) li.className = 'failed';
    const when = document.createElement('span');
    when.className = 'when';
    when.textContent = line.when;
    const outcome = document.createElement('span');
    outcome.className = 'outcome';
    outcome.textContent = line.outcome;
    li.append(when, line.what + ' — ', outcome);
    ol.append(li);
  }
}

export async function refreshActions() {
  const mine = ++seq;
  try {
    const reply = await getJSON('/api/actions');
    if (mine === seq && Array.isArray(reply.value)) drawActions(reply.value);
  } catch (e) {
    console.error('recent actions refresh failed:', e);
  }
}

// Takes the role the monitor served the page for.
export function initAccess(role) {
  canAct = role !== 'viewer';
  if (role) document.documentElement.dataset.role = role;
  if (!canAct) byId('coll-sel').disabled = true;
}
