// Small helpers for the page's elements and for text that becomes markup. Writes happen only when
// something differs, so that an unchanged poll changes nothing in the page.

export function byId(id) {
  return document.getElementById(id);
}

// Writes only when the text differs, so that an unchanged poll changes nothing in the page.
export function setText(id, v) {
  setTextOf(byId(id), v);
}

export function setTextOf(el, v) {
  const s = String(v);
  if (el.textContent !== s) el.textContent = s;
}

export function setWidth(id, w) {
  const st = byId(id).style;
  if (st.width !== w) st.width = w;
}

// Everything the server sends passes through here before it becomes markup.
export function escapeHtml(v) {
  if (v === null || v === undefined) return '';
  return String(v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Never-set times arrive as year 1 and show as nothing.
export function fmtTime(s) {
  if (!s || String(s).startsWith('0001')) return '';
  return new Date(s).toLocaleTimeString();
}

// Replaces an area's markup when it changed. A keyboard user's focus on one of its buttons moves
// to the button with the same key in the new markup.
const shownHtml = new WeakMap();
export function replaceKeepingFocus(area, html) {
  if (shownHtml.get(area) === html) return;
  const f = document.activeElement;
  const key = area.contains(f) && f.dataset ? f.dataset.key ?? f.dataset.node : undefined;
  area.innerHTML = html;
  shownHtml.set(area, html);
  if (key !== undefined) {
    for (const b of area.querySelectorAll('button')) if ((b.dataset.key ?? b.dataset.node) === key) b.focus();
  }
}
