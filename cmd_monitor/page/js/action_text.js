// What the page says about an action's reply and its progress: pure functions of the monitor's
// one-line replies and progress figures, apart from the DOM so that node can test them.

// 1234567 as "1,234,567", as the monitor writes counts in its longer replies.
export function grouped(n) {
  return String(Math.trunc(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// The note for a guarded retry of row `srNo` that the monitor left alone, or '' when the reply
// says the row was requeued (or is not a guarded retry's reply). The monitor answers
// "reset srNo=N changed=0 left=1: it is in_progress now, claimed by node-3/1234".
export function leftNote(srNo, text) {
  const m = /^reset srNo=-?\d+ changed=0 left=(\d+): (.*)$/.exec(String(text).trim());
  if (!m) return '';
  if (m[1] === '0') return `Row ${srNo} was not retried: ${m[2]}.`;
  return `Row ${srNo} was not retried: ${m[2]}, no longer failed as the page showed it.`;
}

// A fresh token for an action's progress: letters and digits only, as the monitor takes them.
export function newToken(random = Math.random) {
  let t = 'a';
  for (let i = 0; i < 16; i++) t += Math.floor(random() * 36).toString(36);
  return t;
}

// The progress line of an action named `label` ("Requeueing failed rows") from the monitor's
// figures { done, total }, or from none yet.
export function progressText(label, p) {
  if (!p || !(p.total > 0)) return `${label}…`;
  const pct = Math.floor((100 * p.done) / p.total);
  return `${label}… ${grouped(p.done)} of ${grouped(p.total)} (${pct} %)`;
}
