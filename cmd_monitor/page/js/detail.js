// A row's detail: a panel beside the table with every stored field of one row (its stored kind
// named), the whole error text, the claim and done times with their ages, the attempts, its status
// changes as the monitor's reads saw them, and the operators' actions on it from the monitor's
// action log (/api/row). The row it shows is kept in the address (#row=42, beside the view's
// state); Escape or its Close button closes it and gives the focus back to the row's number.
// detailLines, historyLines, fmtClock and fmtAge are pure.

import { saveState } from './address.js';
import { byId, escapeHtml } from './dom.js';
import { fetchLimited, failureText } from './fetch.js';

// The row shown, as its serial number, or null.
export let detailRow = null;
let seq = 0;

// How long ago `thenMs` was at `nowMs`, in the largest units that say it ("5 min ago").
export function fmtAge(thenMs, nowMs) {
  if (!Number.isFinite(thenMs)) return '';
  const d = nowMs - thenMs;
  const s = Math.round(Math.abs(d) / 1000);
  let text;
  if (s < 60) text = s + ' s';
  else if (s < 3600) text = Math.floor(s / 60) + ' min';
  else if (s < 48 * 3600) text = Math.floor(s / 3600) + ' h ' + (Math.floor(s / 60) % 60) + ' min';
  else text = Math.floor(s / 86400) + ' d';
  return d >= 0 ? text + ' ago' : 'in ' + text + ' (a clock ahead of this one)';
}

const NEVER_PREFIX = '0001-01-01';

// The summary of a row from the monitor's reply: [label, text] pairs, in the order shown.
export function detailLines(reply, nowMs) {
  const f = new Map(reply.fields.map((x) => [x.key, x]));
  const text = (k) => (f.has(k) ? f.get(k).value : '');
  const time = (k) => {
    const x = f.get(k);
    if (!x) return 'not stored';
    if (x.kind !== 'date') return x.value + ' (stored as ' + x.kind + ', not a date)';
    if (x.value.startsWith(NEVER_PREFIX)) return 'never set';
    const ms = Date.parse(x.value);
    return new Date(ms).toLocaleString() + ' · ' + fmtAge(ms, nowMs);
  };
  const lines = [
    ['Status', text('status') || '—'],
    ['Attempts', text('attempts') || '0'],
    ['Claimed by', text('claimedBy') || '—'],
    ['Claimed at', time('claimedAt')],
    ['Done at', time('doneAt')],
    ['Updated at', time('updatedAt')],
  ];
  return lines;
}

// A time of day on this machine's clock, "10:42:03", with its date before it when it is not
// the day of `nowMs`.
export function fmtClock(ms, nowMs) {
  const t = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  const clock = two(t.getHours()) + ':' + two(t.getMinutes()) + ':' + two(t.getSeconds());
  if (t.toDateString() === new Date(nowMs).toDateString()) return clock;
  return t.getFullYear() + '-' + two(t.getMonth() + 1) + '-' + two(t.getDate()) + ' ' + clock;
}

// A gap between two reads longer than this is said: the change happened somewhere in it.
const READ_GAP_MS = 10 * 1000;

// The row's history from the monitor's reply: what the monitor follows it since, and each status
// change, oldest first ("failed → pending at 10:42:03 (3 min ago)"; "between 09:40:00 and
// 10:42:03" when the monitor did not read the collection in between).
export function historyLines(history, nowMs) {
  if (!history || !history.since) {
    return { since: 'not followed by the monitor yet (it follows a row from the first read that has it)', changes: [] };
  }
  const name = (s) => (s === '' ? '(empty)' : s);
  const since = Date.parse(history.since);
  const changes = history.changes.map((c) => {
    const at = Date.parse(c.at);
    const after = Date.parse(c.after);
    const when = at - after > READ_GAP_MS ? 'between ' + fmtClock(after, nowMs) + ' and ' + fmtClock(at, nowMs) : 'at ' + fmtClock(at, nowMs);
    return name(c.from) + ' \u2192 ' + name(c.to) + ' ' + when + ' (' + fmtAge(at, nowMs) + ')';
  });
  return { since: 'seen since ' + fmtClock(since, nowMs) + ' (' + fmtAge(since, nowMs) + ')', changes };
}

function draw(reply) {
  const body = byId('detail-body');
  if (!reply.found) {
    body.innerHTML = '<p class="muted">No row ' + escapeHtml(reply.srNo) + ' in ' + escapeHtml(reply.collection) + ' now.</p>';
    return;
  }
  const now = Date.now();
  const err = reply.fields.find((x) => x.key === 'error');
  let html = '<dl class="detail-summary">';
  for (const [label, value] of detailLines(reply, now)) html += '<dt>' + escapeHtml(label) + '</dt><dd>' + escapeHtml(value) + '</dd>';
  html += '</dl>';
  if (err && err.value) html += '<h3 class="label">Error</h3><pre class="err detail-error">' + escapeHtml(err.value) + '</pre>';
  html += '<h3 class="label" id="detail-fields-title">Stored fields</h3><table class="detail-fields" aria-labelledby="detail-fields-title">' +
    '<thead><tr><th scope="col">Field</th><th scope="col">Value</th><th scope="col">Stored as</th></tr></thead><tbody>';
  for (const x of reply.fields) {
    html += '<tr><th scope="row">' + escapeHtml(x.key) + '</th><td>' + escapeHtml(x.value) + '</td><td class="muted">' + escapeHtml(x.kind) + '</td></tr>';
  }
  const h = historyLines(reply.history, now);
  html += '</tbody></table><h3 class="label" id="detail-history-title">Status changes the monitor saw</h3>' +
    '<p class="muted detail-since">' + escapeHtml(h.since) + '</p>';
  if (h.changes.length === 0) html += '<p class="muted">none</p>';
  else {
    html += '<ol class="detail-history" aria-labelledby="detail-history-title">';
    for (const line of h.changes) html += '<li>' + escapeHtml(line) + '</li>';
    html += '</ol>';
  }
  html += '<h3 class="label">Operators\u2019 actions on this row</h3>';
  if (reply.actions.length === 0) html += '<p class="muted">none in the monitor\u2019s recent actions</p>';
  else {
    html += '<ol class="detail-actions">';
    for (const a of reply.actions) {
      html += '<li' + (a.ok ? '' : ' class="failed"') + '>' + escapeHtml(new Date(a.time).toLocaleString()) + ' — ' +
        escapeHtml(a.user + ' ' + a.action + ' ' + a.params) + ': ' + escapeHtml(a.outcome) + '</li>';
    }
    html += '</ol>';
  }
  body.innerHTML = html;
}

// Reads row `srNo` and shows it; the panel takes the focus when `focus`.
export async function showDetail(srNo, focus) {
  detailRow = srNo;
  const panel = byId('detail');
  byId('detail-title').textContent = 'Row ' + srNo;
  byId('detail-body').innerHTML = '<p class="muted">reading…</p>';
  panel.hidden = false;
  if (focus) byId('detail-close').focus();
  const mine = ++seq;
  try {
    const reply = await fetchLimited('/api/row?srNo=' + encodeURIComponent(srNo), {}, async (r) => {
      if (!r.ok) throw new Error(await failureText(r));
      return r.json();
    });
    if (mine === seq && detailRow === srNo) draw(reply);
  } catch (e) {
    if (mine === seq && detailRow === srNo) byId('detail-body').innerHTML = '<p class="err">' + escapeHtml(e.message) + '</p>';
  }
}

// Opens the panel for a row the user picked: the address keeps it.
export function openDetail(srNo) {
  showDetail(srNo, true);
  saveState(true);
}

// Closes the panel; the focus goes back to the row's number where it is drawn.
export function closeDetail(save = true) {
  if (detailRow === null) return;
  const srNo = detailRow;
  detailRow = null;
  seq++;
  byId('detail').hidden = true;
  if (save) saveState(true);
  const link = document.querySelector('#tbody a.rowlink[data-detail="' + CSS.escape(JSON.stringify(srNo)) + '"]');
  if (link) link.focus();
}
