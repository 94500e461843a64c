// The queue's facts, from the monitor, which keeps them in one table: the collections, the status
// values and what each means (its role), the stale-claim threshold and the poll interval. No other
// file of the page names a collection or a status value: they go by these names.
const FACTS = {{.Facts}};

// The status value of each role: STATUS.queued, STATUS.claimed, STATUS.done, STATUS.failed.
const STATUS = Object.fromEntries(FACTS.statuses.filter((s) => s.role).map((s) => [s.role, s.name]));
// The status values in the order the filters list them, and the role of each.
const STATUS_NAMES = FACTS.statuses.map((s) => s.name);
const ROLE_OF = new Map(FACTS.statuses.map((s) => [s.name, s.role]));

// The fields of a row, in the order the monitor writes them: { key, kind }, kind "int", "text"
// or "time".
const ROW_FIELDS = FACTS.rowFields;

const MINUTE = 60 * 1000;
// A claim older than this is stale: the reclaim button takes it, the table marks it.
const STALE_MINUTES = FACTS.staleMinutes;
const STALE_AFTER = STALE_MINUTES * MINUTE;
// A shown page polls this often.
const POLL_MS = FACTS.pollMs;

// Rows per status, zero each, with "all" beside them.
function zeroCounts() {
  const counts = { all: 0 };
  for (const s of STATUS_NAMES) counts[s] = 0;
  return counts;
}
