// Small DOM helpers shared by the page's modules.

export const $ = (id) => document.getElementById(id);

// el('button', {type: 'button', onclick: f, class: 'x'}, 'text', child...)
export function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on') && typeof v === 'function') e.addEventListener(k.slice(2), v);
    else if (k === 'value') e.value = v;
    else if (k === 'checked') e.checked = !!v;
    else if (v !== false && v !== undefined && v !== null) e.setAttribute(k, v === true ? '' : v);
  }
  for (const k of kids.flat()) if (k !== null && k !== undefined && k !== false) e.append(k instanceof Node ? k : String(k));
  return e;
}

export const icon = (c) => el('span', { 'aria-hidden': 'true' }, c + ' ');

let uid = 0;
export const nextId = (prefix) => `${prefix}-${++uid}`;

export const fmtSize = (n) => n >= 1 << 30 ? (n / (1 << 30)).toFixed(1) + ' GB' : n >= 1 << 20 ? (n / (1 << 20)).toFixed(1) + ' MB'
  : n >= 1024 ? (n / 1024).toFixed(0) + ' KB' : n + ' B';
// Every time the page shows is the board's: the status gives its zone
// (board.timeZone, an IANA name) and its offset from UTC, and the times
// are formatted in that zone whatever the phone's own zone is, with the
// zone named.
export const board = { timeZone: '', utcOffset: 0 };
const formats = new Map();
function zoneFormat(opts) {
  const key = board.timeZone + JSON.stringify(opts);
  if (!formats.has(key)) {
    let f = null;
    try { f = new Intl.DateTimeFormat(undefined, { ...opts, timeZone: board.timeZone || 'UTC', hourCycle: 'h23' }); } catch { f = null; }
    formats.set(key, f);
  }
  return formats.get(key);
}
export function setBoardClock(b) {
  if (!b) return;
  board.timeZone = b.timeZone || '';
  board.utcOffset = +b.utcOffset || 0;
}
// The zone's label: its name, or UTC±hh:mm where the browser does not know it.
export function zoneLabel() {
  if (board.timeZone && zoneFormat({ hour: 'numeric' })) return board.timeZone;
  const m = Math.abs(board.utcOffset) / 60;
  return 'UTC' + (board.utcOffset < 0 ? '−' : '+') + String(Math.floor(m / 60)).padStart(2, '0') + ':' + String(m % 60).padStart(2, '0');
}
// Seconds since the epoch as the board's wall-clock text.  what: 'time'
// (17:30), 'datetime' (Mon 14 Dec, 17:30), 'full' (with the year and seconds).
export function fmtBoard(s, what = 'datetime', label = true) {
  const opts = what === 'time' ? { hour: '2-digit', minute: '2-digit' }
    : what === 'full' ? { weekday: 'short', year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' }
      : { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' };
  const f = zoneFormat(opts);
  let text;
  if (f) text = f.format(new Date(s * 1000));
  else {
    // A zone the browser does not know: the board's offset applied by hand.
    const d = new Date((s + board.utcOffset) * 1000);
    text = d.toISOString().slice(what === 'time' ? 11 : 0, what === 'full' ? 19 : 16).replace('T', ' ');
  }
  return label ? `${text} (${zoneLabel()})` : text;
}
export const fmtTime = (s) => fmtBoard(s, 'full');
export function fmtDuration(ms) {
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Says something to screen readers without moving the focus.
export function announce(text) {
  const a = $('announce');
  if (!a) return;
  a.textContent = '';
  setTimeout(() => { a.textContent = text; }, 30);
}

// Sets a status line (role=status or alert) and its look.
export function say(target, text, kind = '') {
  const t = typeof target === 'string' ? $(target) : target;
  if (!t) return;
  t.textContent = text;
  t.className = kind;
}

// "/mainPlaylist/3/duration" -> ['mainPlaylist', '3', 'duration']
export function pointerParts(path) {
  return path ? path.split('/').slice(1).map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~')) : [];
}

// A message for a field: under it, tied to it for screen readers.
export function setFieldError(input, message) {
  const row = input.closest('.field') || input.parentElement;
  let p = row.querySelector(':scope > .error');
  if (!message) {
    if (p) p.remove();
    input.removeAttribute('aria-invalid');
    return;
  }
  if (!p) {
    p = el('p', { class: 'error', id: nextId('err') });
    row.append(p);
  }
  p.textContent = message;
  input.setAttribute('aria-invalid', 'true');
  const described = (input.getAttribute('aria-describedby') || '').split(' ').filter((x) => x && x !== p.id);
  input.setAttribute('aria-describedby', [...described, p.id].join(' '));
}

export function clearErrors(root) {
  for (const p of root.querySelectorAll('.error')) if (!p.hasAttribute('role')) p.remove();
  for (const i of root.querySelectorAll('[aria-invalid]')) i.removeAttribute('aria-invalid');
  for (const w of root.querySelectorAll('.warning-note')) w.remove();
}

export function setFieldWarning(input, message) {
  const row = input.closest('.field') || input.parentElement;
  row.append(el('p', { class: 'warn warning-note' }, message));
}

// Moves array element i by delta (within bounds); returns the new index.
export function moveItem(list, i, delta) {
  const j = Math.max(0, Math.min(list.length - 1, i + delta));
  if (j !== i) list.splice(j, 0, list.splice(i, 1)[0]);
  return j;
}

export function debounce(f, ms) {
  let t = null;
  return (...a) => { clearTimeout(t); t = setTimeout(() => f(...a), ms); };
}
