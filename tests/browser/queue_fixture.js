// A realistic queue for looking at the dashboard: a few dozen people at every stage, claimed by
// several worker nodes, with the kinds of errors workers report.

import { row } from './harness.js';

const first = ['Amara', 'Bilal', 'Chen', 'Dagny', 'Emeka', 'Farah', 'Goran', 'Hana', 'Ines', 'Jonas', 'Keiko', 'Luca', 'Maya', 'Nikhil'];
const last = ['Okafor', 'Petrov', 'Quinn', 'Rossi', 'Santos', 'Tanaka', 'Usman', 'Varga', 'Weber', 'Xu', 'Yilmaz', 'Zhou'];
const nodes = ['node-1/4172', 'node-2/881', 'node-3/1234', 'node-4/90210'];
const errors = [
  'smtp: 550 mailbox unavailable',
  'timeout after 30s waiting for directory lookup',
  'duplicate key: email already enrolled',
  'invalid address <no-reply@>',
];

/** `count` rows of collection-wide variety, all times relative to `now`. */
export function realisticQueue(count, now = Date.now(), offset = 0) {
  const min = 60 * 1000;
  const rows = [];
  for (let i = 1; i <= count; i++) {
    const srNo = offset + i;
    const f = first[(i * 5) % first.length];
    const l = last[(i * 7) % last.length];
    const base = {
      firstName: f,
      lastName: l,
      email: `${f}.${l}${srNo}@university.example`.toLowerCase(),
    };
    const k = i % 10;
    if (k <= 3) {
      rows.push(row(srNo, { ...base, status: 'done', claimedBy: nodes[i % nodes.length], claimedAt: new Date(now - (60 - i) * min), doneAt: new Date(now - (50 - i) * min), attempts: 1 + (i % 3 === 0 ? 1 : 0) }));
    } else if (k <= 5) {
      rows.push(row(srNo, { ...base, status: 'in_progress', claimedBy: nodes[Math.floor(i / 7) % nodes.length], claimedAt: new Date(now - (i % 7) * min), attempts: 1 }));
    } else if (k === 6) {
      rows.push(row(srNo, { ...base, status: 'failed', error: errors[Math.floor(i / 10) % errors.length], attempts: 3, claimedAt: new Date(now - 40 * min) }));
    } else {
      rows.push(row(srNo, base));
    }
  }
  return rows;
}
