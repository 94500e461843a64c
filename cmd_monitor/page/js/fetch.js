// Requests within time limits, for the page and its rows worker alike (both bundle this module):
// no lost reply can hold a poll or the worker's queue for ever. Uses nothing but fetch.

// A request waits this long for its reply to begin (longer than the monitor's own 15 s limit
// on a database call), and then this long for its body, so that a lost reply releases the poll.
const ANSWER_LIMIT_MS = 20000;
const BODY_LIMIT_MS = 120000;
const NO_ANSWER = 'no answer from the monitor';

// fetch(url, init), then read(reply), within the time limits above; a request that outlasts
// them is aborted and fails with NO_ANSWER, as does one that gets no reply at all.
export async function fetchLimited(url, init, read) {
  const ctl = new AbortController();
  let timer = setTimeout(() => ctl.abort(), ANSWER_LIMIT_MS);
  try {
    let r;
    try {
      r = await fetch(url, { ...init, signal: ctl.signal });
    } catch (e) {
      throw new Error(NO_ANSWER);
    }
    clearTimeout(timer);
    timer = setTimeout(() => ctl.abort(), BODY_LIMIT_MS);
    try {
      return await read(r);
    } catch (e) {
      throw ctl.signal.aborted || e.name === 'TypeError' ? new Error(NO_ANSWER) : e;
    }
  } finally {
    clearTimeout(timer);
  }
}

// The text of a reply that is not a success: the monitor's own one line, or its status.
export async function failureText(r) {
  const text = (await r.text()).trim();
  return text || 'HTTP ' + r.status;
}

// The collection a reply of /api/rows or /api/stats was read from, when the monitor names it.
export function replyColl(r) {
  const c = r.headers.get('X-Vorn-Collection');
  if (c === null) return null;
  try {
    return decodeURIComponent(c);
  } catch (e) {
    return null;
  }
}
