// Time of the page's pure computations on large inputs, without a browser: grouping long error
// texts (each pattern must stay linear in the text), folding, throughput over many rows.
//   node bench/page_logic.mjs
import '../tests/page/page_facts.mjs';
import { groupsOf, staleCountAt, throughputAt } from '../cmd_monitor/page/js/insight.js';
import { columnsOf, errorKey, foldText } from '../cmd_monitor/page/js/row_columns.js';
import { storeOfColumns } from '../cmd_monitor/page/js/store.js';

const time = (name, f, runs = 5) => {
  f();
  const t0 = performance.now();
  for (let i = 0; i < runs; i++) f();
  console.log(`${name.padEnd(52)} ${((performance.now() - t0) / runs).toFixed(2)} ms`);
};

for (const n of [10000, 40000, 160000]) {
  time(`errorKey, ${n} characters without "@"`, () => errorKey('a'.repeat(n)));
  time(`errorKey, ${n} characters of words, digits and quotes`, () => errorKey("ab1 'c' \"d\" e@f ".repeat(n / 16)));
}
const T = Date.now();
const rows = Array.from({ length: 100000 }, (_, i) => ({
  srNo: i + 1,
  status: ['pending', 'in_progress', 'done', 'failed'][i % 4],
  doneAt: new Date(T - (i % 120) * 60000).toISOString(),
  claimedAt: new Date(T - (i % 30) * 60000).toISOString(),
  error: 'timeout after ' + (i % 50) + 's for row ' + i,
}));
time('rows into columns, 100,000 rows (the worker\'s share)', () => columnsOf(rows));
const part = columnsOf(rows);
time('columns into a store, 100,000 rows (the page\'s share)', () => storeOfColumns(part));
const store = storeOfColumns(part);
time('throughput over a store of 100,000 rows', () => throughputAt(store, T));
time('failure groups over a store of 100,000 rows', () => groupsOf(store));
time('stale claims over a store of 100,000 rows', () => staleCountAt(store, T));
time('folding 100,000 names', () => rows.forEach((r) => foldText('Zoë Müller ' + r.srNo)));
