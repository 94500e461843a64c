// One event of the live feed (/api/live), read: pure, for the rows worker and the page alike.
// An event is the JSON of one read of the active collection: { coll, seq, count, rows } (the
// whole list) or { coll, seq, base, count, changes: [[place, row], ...] } (the rows changed since
// the read `base`), each with the counts (stats), the overview of every collection and the recent
// actions of the same read; or { coll, seq, error } when the read failed.

// What an event says, read against `heldSeq` (the read of the last event applied to the rows
// held; '' for none): { kind, seq, coll, count, rows | places + changed, meta }, kind 'whole',
// 'changes' or 'error' ('error' carries meta.error), or kind 'out-of-step' for changes read
// against another read than the one held, which apply to nothing (the whole list is asked for).
// `meta` is the event without its rows. Throws on an event that is not one.
export function readLiveEvent(text, heldSeq) {
  const body = JSON.parse(text);
  if (body === null || typeof body !== 'object' || typeof body.coll !== 'string') throw new Error('not an event of the live feed');
  const { rows, changes, ...meta } = body;
  const seq = String(body.seq ?? '');
  if (typeof body.error === 'string') return { kind: 'error', seq, coll: body.coll, meta };
  const count = body.count;
  if (!Number.isSafeInteger(count) || count < 0) throw new Error('an event without its count of rows');
  if (Array.isArray(changes)) {
    if (heldSeq === '' || String(body.base) !== heldSeq) return { kind: 'out-of-step', seq, coll: body.coll, meta };
    const places = new Int32Array(changes.length);
    const changed = new Array(changes.length);
    changes.forEach(([place, row], k) => {
      if (!Number.isInteger(place) || place < 0 || place >= count) throw new Error('a change names no row of the list');
      places[k] = place;
      changed[k] = row;
    });
    return { kind: 'changes', seq, coll: body.coll, count, places, changed, meta };
  }
  return { kind: 'whole', seq, coll: body.coll, count, rows: Array.isArray(rows) ? rows : [], meta };
}

// The wait before the next attempt to open the stream, after one of `ms` failed: doubling, from
// one second up to half a minute.
export function nextBackoff(ms) {
  return Math.min(Math.max(1000, ms * 2), 30000);
}

// Whether every tab of a browser that said so is hidden (a map of tab to hidden): then its one
// stream asks to be served as a hidden page. No tab known counts as shown.
export function allHidden(tabs) {
  if (tabs.size === 0) return false;
  for (const hidden of tabs.values()) if (!hidden) return false;
  return true;
}
