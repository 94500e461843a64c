// The panels beside the table that summarise the last poll: worker chips, throughput, failure
// groups and the stale count, and the selection of a group or a worker. They read the columns of
// rowStore (the groups are kept by currentGroups) and redraw only what changed.

import { saveState } from './address.js';
import { byId, escapeHtml, replaceKeepingFocus, setText } from './dom.js';
import {
  NODE_WINDOW_MINUTES,
  RATE_WINDOW,
  SERIES_MINUTES,
  doneByNodeAt,
  fmtEta,
  fmtMinutes,
  fmtRate,
  groupsOf,
  nowMs,
  staleAt,
  staleCountAt,
  throughputAt,
} from './insight.js';
import { rowStore } from './rows.js';
import { filtersChanged, group, node, setSelection } from './search.js';
import { rowAt } from './store.js';
import { rowHtml, rowOfTr } from './table.js';

// The throughput chart's text: its span, and with a poll's series what it shows.
export function chartText(series) {
  if (!series) return 'Rows done per minute over the last ' + SERIES_MINUTES + ' minutes.';
  const all = series.reduce((a, b) => a + b, 0);
  const peak = Math.max(...series);
  return (
    'Rows done per minute over the last ' + SERIES_MINUTES + ' minutes: ' + all + ' in all, at most ' + peak + ' in one minute, ' +
    series.slice(-RATE_WINDOW).reduce((a, b) => a + b, 0) + ' in the last ' + RATE_WINDOW + ' minutes.'
  );
}

// One chip per worker holding claims, with what it finished in the last hour; a chip is a
// button that shows that worker's rows.
export let lastNodes = null; // the nodes of the last poll, null before the first
export function drawNodes(nodes) {
  lastNodes = nodes || {};
  nodes = { ...lastNodes };
  // A selected node that holds no claims now keeps its chip (with 0), so that it can be unselected.
  if (node && !Object.hasOwn(nodes, node)) nodes[node] = 0;
  const keys = Object.keys(nodes).sort();
  const finished = doneByNodeAt(rowStore, nowMs());
  replaceKeepingFocus(
    byId('nodes'),
    keys.length
      ? keys
          .map(
            (k) =>
              '<button class="chip" data-node="' + escapeHtml(k) + '" aria-pressed="false"><b>' + escapeHtml(nodes[k]) + '</b> · ' +
              escapeHtml(k) + '<span class="muted"> · ' + (finished.get(k) || 0) + ' done in ' + fmtMinutes(NODE_WINDOW_MINUTES) + '</span></button>',
          )
          .join('')
      : '<span class="muted">no workers currently claimed any row</span>',
  );
}

// The failure groups of rowStore: made again for a new store, or when rows were replaced in place
// (groupsChanged).
let insightStore = null;
let insightGroups = null;
export function groupsChanged() {
  insightGroups = null;
}

function currentGroups() {
  if (insightStore !== rowStore) {
    insightStore = rowStore;
    insightGroups = null;
  }
  if (insightGroups === null) insightGroups = groupsOf(rowStore);
  return insightGroups;
}

// The panels that summarise the last poll: throughput, failure groups, the stale count.
export function renderInsight() {
  const now = nowMs();
  const tp = throughputAt(rowStore, now);
  setText('tp-rate', fmtRate(tp.rate));
  setText('tp-eta', fmtEta(tp.eta));
  const max = Math.max(1, ...tp.series);
  replaceKeepingFocus(
    byId('tp-chart'),
    '<line class="axis" x1="0" y1="63.5" x2="600" y2="63.5"></line>' +
    tp.series
      .map((v, i) => (v ? '<rect x="' + (i * 10 + 1) + '" y="' + (64 - (v / max) * 60) + '" width="8" height="' + (v / max) * 60 + '"></rect>' : ''))
      .join(''),
  );
  setText('tp-chart-text', chartText(tp.series));

  drawGroups();

  setText('stale-count', ' · ' + staleCountAt(rowStore, now));
  // A drawn row whose claim has gone stale since it was drawn (or the other way) is drawn again.
  const tb = byId('tbody');
  for (let tr = tb.firstElementChild; tr; ) {
    const next = tr.nextElementSibling;
    const d = rowOfTr.get(tr);
    if (d && rowStore.ver[d.i] === d.ver && tr.classList.contains('stale') !== staleAt(rowStore, d.i, now)) {
      const scratch = document.createElement('tbody');
      scratch.innerHTML = rowHtml(rowAt(rowStore, d.i));
      const fresh = scratch.firstElementChild;
      rowOfTr.set(fresh, d);
      tr.replaceWith(fresh);
    }
    tr = next;
  }
  markSelection();
}

export function drawGroups() {
  const groups = [...currentGroups()];
  // A selected group whose rows are gone stays listed (with 0), so that it can be unselected.
  if (group && !groups.some((g) => g.key === group)) groups.push({ key: group, count: 0, example: group });
  replaceKeepingFocus(
    byId('groups'),
    groups.length
      ? groups
          .map((g) => {
            const text = escapeHtml(g.example || '(no error text)');
            return (
              '<li><button class="group" data-key="' + escapeHtml(g.key) + '" aria-pressed="false"><b>' + escapeHtml(g.count) +
              '</b><span class="sr-only"> failed: </span><span class="ex">' + text + '</span></button></li>'
            );
          })
          .join('')
      : '<li class="muted">no failed rows</li>',
  );
}

export function markSelection() {
  const press = (b, on) => {
    if (b.getAttribute('aria-pressed') !== String(on)) b.setAttribute('aria-pressed', String(on));
  };
  for (const b of document.querySelectorAll('#groups .group')) press(b, b.dataset.key === group);
  for (const b of document.querySelectorAll('#nodes .chip')) press(b, b.dataset.node === node);
}

export function pickGroup(key) {
  setSelection({ group: group === key ? '' : key });
  drawGroups();
  markSelection();
  saveState(true);
  filtersChanged();
}

export function pickNode(key) {
  setSelection({ node: node === key ? '' : key });
  if (lastNodes !== null) drawNodes(lastNodes);
  markSelection();
  saveState(true);
  filtersChanged();
}
