// The Log view.  The daemon can log hundreds of lines a second; a page that
// lays itself out for each one freezes a phone.  So lines are kept in a
// bounded list, and written to the page in batches: at most one batch every
// FLUSH_MS, in one animation frame, as one fragment, with the oldest lines
// dropped in one go.  While the view is hidden nothing touches the page.
// Follow keeps the newest line in view (one scroll per batch); scrolling up
// pauses it, so what someone reads does not move, and the newer lines wait
// behind a button.
import { $, el, zoneLabel } from './dom.js';

export const KEEP = 2000;   // lines kept, and lines in the page at most
const FLUSH_MS = 250;
const RANK = { error: 1, warn: 2, info: 3, debug: 4, excess: 5 };
// "2026-12-14 04:11:23.123 (1234) [HTTP] file.cpp:42: ..." -> "HTTP"
const SUBSYSTEM = /^\S+ \S+ \(\d+\) \[([^\]\s]{1,40})\]/;

const kept = [];          // {text, level, sub, low}: the newest KEEP lines
let waiting = [];         // lines not yet in the page
let behind = 0;           // newer lines held back while Follow is paused
let received = 0;
let timer = null;
let frame = 0;
const subsystems = new Set();
let ourScroll = -1;       // the scrollTop the page set itself

const box = () => $('lo-text');
const visible = () => !$('log').hidden && document.visibilityState !== 'hidden';

function filters() {
  return { rank: +$('lo-level').value || 5, sub: $('lo-sub').value, text: $('lo-filter').value.trim().toLowerCase() };
}
function passes(l, f) {
  return (RANK[l.level] || 3) <= f.rank && (!f.sub || l.sub === f.sub) && (!f.text || l.low.includes(f.text));
}
function lineNode(l) {
  const d = document.createElement('div');
  d.className = l.level ? 'll ' + l.level : 'll';
  d.textContent = l.text;
  return d;
}

// A new subsystem becomes a choice of the filter; rare, so cheap.
function noteSubsystem(sub) {
  if (!sub || subsystems.has(sub) || subsystems.size >= 64) return;
  subsystems.add(sub);
  const s = $('lo-sub');
  const names = [...subsystems].sort();
  const at = names.indexOf(sub);
  const opt = el('option', { value: sub }, sub);
  s.insertBefore(opt, s.options[at + 1] || null);
}

export function addLog(text, level) {
  const m = SUBSYSTEM.exec(text);
  const l = { text, level: level || '', sub: m ? m[1] : '', low: text.toLowerCase() };
  kept.push(l);
  if (kept.length > KEEP + 200) kept.splice(0, kept.length - KEEP);
  received++;
  noteSubsystem(l.sub);
  waiting.push(l);
  if (waiting.length > KEEP) waiting = waiting.slice(-KEEP);
  schedule();
}

function schedule() {
  if (timer || frame || !visible()) return;
  timer = setTimeout(() => { timer = null; frame = requestAnimationFrame(flush); }, FLUSH_MS);
}

function atBottom(b) { return b.scrollHeight - b.scrollTop - b.clientHeight < 40; }

function flush() {
  frame = 0;
  if (!visible()) return;
  const b = box();
  const f = filters();
  const fresh = waiting.filter((l) => passes(l, f));
  waiting = [];
  if ($('lo-follow').checked) {
    append(b, fresh);
    b.scrollTop = b.scrollHeight;
    ourScroll = b.scrollTop;
  } else {
    behind += fresh.length;
  }
  status(b);
}

// Appends lines in one fragment and drops the oldest beyond KEEP in one range.
function append(b, lines) {
  if (!lines.length) return;
  const frag = document.createDocumentFragment();
  for (const l of lines.length > KEEP ? lines.slice(-KEEP) : lines) frag.append(lineNode(l));
  b.append(frag);
  const extra = b.childElementCount - KEEP;
  if (extra > 0) {
    const r = document.createRange();
    r.setStartBefore(b.firstElementChild);
    r.setEndAfter(b.children[extra - 1]);
    r.deleteContents();
  }
}

function status(b) {
  b.dataset.shown = b.childElementCount;
  b.dataset.received = received;
  const n = $('lo-newest');
  n.hidden = behind === 0;
  if (behind) n.textContent = `Show ${behind > KEEP ? 'the newest' : behind} newer line${behind === 1 ? '' : 's'}`;
  // The lines' times are the board's clock, in its zone, not the phone's.
  const zone = zoneLabel();
  $('lo-count').textContent = `${b.childElementCount} line${b.childElementCount === 1 ? '' : 's'} shown · the page keeps the last ${KEEP} · times in ${zone}`;
  if (b.dataset.zone !== zone) { b.dataset.zone = zone; b.setAttribute('aria-label', `Log lines (times in ${zone})`); }
}

// The page from the kept lines, as the filters say (after a filter change,
// on showing the view, on resuming Follow).
function rebuild() {
  clearTimeout(timer); timer = null;
  cancelAnimationFrame(frame); frame = 0;
  const b = box();
  const f = filters();
  waiting = [];
  behind = 0;
  b.replaceChildren();
  append(b, kept.filter((l) => passes(l, f)));
  if ($('lo-follow').checked) { b.scrollTop = b.scrollHeight; ourScroll = b.scrollTop; }
  status(b);
}

export function showLog() { rebuild(); }

export function initLog() {
  for (const id of ['lo-level', 'lo-sub']) $(id).addEventListener('change', rebuild);
  let typing = null;
  $('lo-filter').addEventListener('input', () => { clearTimeout(typing); typing = setTimeout(rebuild, 150); });
  $('lo-follow').addEventListener('change', () => { if ($('lo-follow').checked) rebuild(); });
  $('lo-newest').addEventListener('click', () => { $('lo-follow').checked = true; rebuild(); });
  // Scrolling up to read pauses Follow; back at the bottom it follows again.
  box().addEventListener('scroll', () => {
    const b = box();
    if (Math.abs(b.scrollTop - ourScroll) < 2) return;
    const follow = $('lo-follow');
    if (!atBottom(b) && follow.checked) follow.checked = false;
    else if (atBottom(b) && !follow.checked && behind === 0) follow.checked = true;
  }, { passive: true });
  document.addEventListener('visibilitychange', () => { if (visible()) rebuild(); });
}
