// The live feed, one stream per browser: the tabs of a browser share the one stream of /api/live
// (Server-Sent Events). The tab that holds the Web Lock LOCK holds the stream and passes every
// event to the others over the BroadcastChannel CHANNEL; when it goes, the lock passes to another
// tab, which opens the stream anew (its first event is the whole list, for every tab). A tab that
// gets changes it cannot apply asks the holder for the whole list, which asks the monitor for it.
// The holder tells the monitor when every tab of the browser is hidden, and when one is shown
// again. A stream that breaks is opened again after a wait that doubles up to half a minute.
// Browsers without Web Locks, BroadcastChannel or EventSource (Web Locks need an https address,
// or localhost) keep polling, as does a page whose events stop coming (see liveCurrent).

import { POLL_MS } from './facts.js';
import { allHidden, nextBackoff } from './live_event.js';

const LOCK = 'vorn-live';
const CHANNEL = 'vorn-live';
const HIDDEN_MS = 30000; // how often the monitor serves a browser whose tabs are all hidden
const WHOLE_ASK_GAP_MS = 2000;

const tabId = Math.random().toString(36).slice(2) + Date.now().toString(36);
let channel = null;
let deliverTo = null; // this tab's handler of an event's text
let lastEventAt = 0;
let lastWholeAsk = 0;

// Held by the tab that holds the stream.
let holding = false;
let source = null;
let subId = '';
let backoff = 0;
let askedHidden = false;
const tabsHidden = new Map();

// Whether this browser can share one stream among its tabs.
export function liveSupported() {
  return (
    typeof navigator !== 'undefined' &&
    typeof navigator.locks?.request === 'function' &&
    typeof BroadcastChannel === 'function' &&
    typeof EventSource === 'function'
  );
}

// Starts taking the live feed: `onEvent(text)` is called with each event's text, in order.
// False where the browser cannot share a stream (the page polls instead).
export function startLive(onEvent) {
  if (!liveSupported()) return false;
  deliverTo = onEvent;
  channel = new BroadcastChannel(CHANNEL);
  channel.onmessage = (e) => fromChannel(e.data || {});
  // Held until the tab goes: the promise never settles.
  navigator.locks.request(LOCK, () => {
    hold();
    return new Promise(() => {});
  });
  document.addEventListener('visibilitychange', tellVisibility);
  addEventListener('pagehide', () => channel.postMessage({ gone: tabId }));
  tellVisibility();
  return true;
}

// Whether events come as they should: one within two intervals (of a hidden page, when hidden).
// While they do not, the page polls.
export function liveCurrent() {
  if (!deliverTo) return false;
  return Date.now() - lastEventAt < 2 * (document.hidden ? HIDDEN_MS : POLL_MS);
}

// The rows held cannot take the changes that came: the next event brings the whole list.
export function askWhole() {
  if (!channel || Date.now() - lastWholeAsk < WHOLE_ASK_GAP_MS) return;
  lastWholeAsk = Date.now();
  if (holding) askMonitor('whole');
  else channel.postMessage({ ask: 'whole' });
}

function deliver(text) {
  lastEventAt = Date.now();
  deliverTo(text);
}

function fromChannel(m) {
  if (typeof m.event === 'string') return deliver(m.event);
  if (m.roll) return tellVisibility();
  if (!holding) return;
  if (m.ask === 'whole') askMonitor('whole');
  else if (typeof m.hidden === 'boolean') tabsHidden.set(m.tab, m.hidden);
  else if (m.gone) tabsHidden.delete(m.gone);
  visibilityChanged();
}

function tellVisibility() {
  if (holding) {
    tabsHidden.set(tabId, document.hidden);
    visibilityChanged();
  } else {
    channel.postMessage({ tab: tabId, hidden: document.hidden });
  }
}

// The holder: opens the stream, and learns again which tabs are shown.
function hold() {
  holding = true;
  tabsHidden.clear();
  tabsHidden.set(tabId, document.hidden);
  channel.postMessage({ roll: true });
  connect();
}

function connect() {
  source = new EventSource('/api/live');
  source.addEventListener('hello', (e) => {
    subId = e.data;
    askedHidden = false;
    visibilityChanged();
  });
  source.onmessage = (e) => {
    backoff = 0;
    channel.postMessage({ event: e.data });
    deliver(e.data);
  };
  // The browser's own retry is not used: it retries at once, and for ever, whatever the cause.
  source.onerror = () => {
    source.close();
    source = null;
    subId = '';
    backoff = nextBackoff(backoff);
    setTimeout(connect, backoff);
  };
}

function visibilityChanged() {
  const hidden = allHidden(tabsHidden);
  if (hidden === askedHidden || !subId) return;
  askedHidden = hidden;
  askMonitor(hidden ? 'hidden' : 'shown');
}

function askMonitor(what) {
  if (!subId) return;
  fetch('/api/live?sub=' + encodeURIComponent(subId) + '&ask=' + what, { cache: 'no-store' }).catch(() => {});
}
