// Loads the dashboard's script modules into this process, as the page joins them, so that their
// pure functions can be tested without a browser. The facts the monitor writes into the page are
// read from the tables in its C++ source (base/facts.hpp, base/row_fields.hpp), so the tests run
// on the same facts as the page.
//
//   const m = loadPage(['insight.js', 'rows.js']);
//   m.failureGroups(rows); m.get('allRows');
//
// facts.js is always loaded first. Functions are globals of this process once loaded; `get`
// evaluates an expression among the modules' top-level bindings (let and const included).

import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const jsDir = join(repo, 'cmd_monitor', 'page', 'js');

// The facts as the monitor serves them (see factsJson in base/facts.cpp), read from its table.
export function factsFromSource() {
  const text = readFileSync(join(repo, 'cmd_monitor', 'base', 'facts.hpp'), 'utf8');
  const collections = [...text.matchAll(/CollectionFact\{"([^"]*)", "([^"]*)", "([^"]*)"\}/g)].map(([, name, label, key]) => ({
    name,
    label,
    key,
  }));
  const roles = { Queued: 'queued', Claimed: 'claimed', Done: 'done', Failed: 'failed', None: '' };
  const statuses = [...text.matchAll(/StatusFact\{"([^"]*)", "([^"]*)", StatusRole::(\w+)\}/g)].map(([, name, label, role]) => ({
    name,
    label,
    role: roles[role],
  }));
  const stale = text.match(/kStaleClaimMinutes = (\d+);/);
  const poll = text.match(/kPollInterval\{(\d+)\}/);
  if (!collections.length || !statuses.length || !stale || !poll) throw new Error('facts.hpp: the table could not be read');
  const fieldsText = readFileSync(join(repo, 'cmd_monitor', 'base', 'row_fields.hpp'), 'utf8');
  const rowFields = [...fieldsText.matchAll(/X\((Int|Text|Time), \w+, "([^"]*)"\)/g)].map(([, kind, key]) => ({ key, kind: kind.toLowerCase() }));
  if (!rowFields.length) throw new Error('row_fields.hpp: the table could not be read');
  return { collections, statuses, rowFields, staleMinutes: Number(stale[1]), pollMs: Number(poll[1]) };
}

export function loadPage(files, facts = factsFromSource()) {
  for (const f of ['facts.js', ...files.filter((f) => f !== 'facts.js')]) {
    let code = readFileSync(join(jsDir, f), 'utf8');
    if (f === 'facts.js') code = code.replace('{{.Facts}}', JSON.stringify(facts));
    vm.runInThisContext(code, { filename: join(jsDir, f) });
  }
  return new Proxy(
    { get: (expr) => vm.runInThisContext(expr) },
    { get: (target, name) => (name in target ? target[name] : vm.runInThisContext(String(name))) },
  );
}
