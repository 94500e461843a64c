// The queue's facts, from the monitor, which keeps them in one table (base/facts.hpp): the
// collections, the status values and what each means (its role), the fields of a row, the
// stale-claim threshold and the poll interval. The monitor writes them into the page as it serves
// it (monitorFacts, in index.html), and gives them to the rows worker with its source. No other
// module of the page names a collection or a status value: they go by these names.

/* global monitorFacts */
export const FACTS = monitorFacts;

// The status value of each role: STATUS.queued, STATUS.claimed, STATUS.done, STATUS.failed.
export const STATUS = Object.fromEntries(FACTS.statuses.filter((s) => s.role).map((s) => [s.role, s.name]));
// The status values in the order the filters list them, and the role of each.
export const STATUS_NAMES = FACTS.statuses.map((s) => s.name);
export const ROLE_OF = new Map(FACTS.statuses.map((s) => [s.name, s.role]));

// The fields of a row, in the order the monitor writes them: { key, kind }, kind "int", "text"
// or "time".
export const ROW_FIELDS = FACTS.rowFields;

export const MINUTE = 60 * 1000;
// A claim older than this is stale: the reclaim button takes it, the table marks it.
export const STALE_MINUTES = FACTS.staleMinutes;
export const STALE_AFTER = STALE_MINUTES * MINUTE;
// A shown page polls this often.
export const POLL_MS = FACTS.pollMs;

// Rows per status, zero each, with "all" beside them.
export function zeroCounts() {
  const counts = { all: 0 };
  for (const s of STATUS_NAMES) counts[s] = 0;
  return counts;
}
