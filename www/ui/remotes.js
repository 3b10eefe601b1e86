// The Remotes view's show part: every remote of the show with its health
// (version, uptime, free disk, CPU temperature, last sync offsets), whether
// it has the show's files, and "Copy show" with the copy's progress.
import { get, post } from './api.js';

let h = null;         // el, fmtSize from the page
let watching = null;  // timer while a copy runs
const $ = (id) => document.getElementById(id);

export function initRemotes(helpers) {
  h = helpers;
  $('re-copy-all').addEventListener('click', () => copy(''));
}

function fmtUptime(s) {
  if (typeof s !== 'number') return '–';
  const d = Math.floor(s / 86400), hr = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
  return d ? `${d} d ${hr} h` : hr ? `${hr} h ${m} min` : `${m} min`;
}

function fmtOffsets(o) {
  if (!o || (o.sequenceMs === undefined && o.mediaMs === undefined)) return '–';
  const parts = [];
  if (typeof o.sequenceMs === 'number') parts.push(`lights ${o.sequenceMs.toFixed(1)} ms`);
  if (typeof o.mediaMs === 'number') parts.push(`media ${o.mediaMs.toFixed(0)} ms`);
  return parts.join(', ') + (o.secondsAgo !== undefined ? ` (${o.secondsAgo} s ago)` : '');
}

function say(text, kind = '') { const m = $('re-msg'); m.textContent = text; m.className = kind; }

async function copy(remote) {
  say(remote ? `Starting the copy to ${remote}…` : 'Starting the copy to every remote…');
  try { const r = await post('/ui/api/remotes/copy', { remote }); say(r.Message, 'ok'); }
  catch (e) { say(e.message, 'error'); }
  watch();
}

function filesCell(r) {
  const { el } = h;
  if (r.error) return el('td', { class: 'error' }, r.error);
  if (r.ready) return el('td', { class: 'ok' }, `Ready (${r.needed} files)`);
  const list = [...r.missing.map((f) => `${f} (missing)`), ...r.different.map((f) => `${f} (different)`)];
  return el('td', { class: 'warn' }, el('details', {},
    el('summary', {}, [r.missing.length && `${r.missing.length} missing`, r.different.length && `${r.different.length} different`].filter(Boolean).join(', ')),
    el('ul', {}, list.map((f) => el('li', {}, f)))));
}

function progressText(p) {
  if (!p) return '';
  const { fmtSize } = h;
  let t = `${p.files.done} of ${p.files.total} files, ${fmtSize(p.bytes.done)} of ${fmtSize(p.bytes.total)}`;
  if (p.state === 'copying' && p.current) t += ` · ${p.current}`;
  if (p.state === 'waiting' || p.state === 'retrying') t += ` · ${p.waiting}`;
  if (p.state === 'done') t = `Copied: ${t}`;
  return t;
}

function copyCell(r, p) {
  const { el } = h;
  const name = r.hostname || r.address;
  const bar = el('progress', { max: 1, value: p && p.bytes.total ? p.bytes.done / p.bytes.total : 0, hidden: !p, 'aria-label': `Copy to ${name}` });
  const errors = p && p.errors.length ? el('p', { class: 'error' }, p.errors.join(' · ')) : null;
  return el('td', { 'data-remote': r.address },
    el('button', { type: 'button', onclick: () => copy(r.address), 'aria-label': `Copy show to ${name}` }, 'Copy show'),
    bar, el('span', { class: 'muted', role: 'status' }, progressText(p)), errors);
}

function render(report, progress) {
  const { el, fmtSize } = h;
  const byAddress = {};
  for (const p of (progress && progress.remotes) || []) byAddress[p.address] = p;
  const rows = (report.remotes || []).map((r) => {
    const b = r.board || {};
    return el('tr', {},
      el('th', { scope: 'row' }, r.hostname || '?', el('br'), el('span', { class: 'muted' }, r.address)),
      el('td', {}, r.mode + (r.playsMedia ? '' : ' (lights only)')),
      el('td', {}, b.version || '–'),
      el('td', { class: 'num' }, fmtUptime(b.uptime)),
      el('td', { class: 'num' }, typeof b.freeBytes === 'number' ? fmtSize(b.freeBytes) : '–'),
      el('td', { class: 'num' }, typeof b.cpuTemperature === 'number' ? `${b.cpuTemperature.toFixed(1)} °C` : '–'),
      el('td', {}, fmtOffsets(b.syncOffsets)),
      filesCell(r), copyCell(r, byAddress[r.address]));
  });
  const t = $('re-show');
  if (!rows.length) { t.replaceChildren(el('caption', { class: 'muted' }, 'No remote has announced itself yet.')); return; }
  t.replaceChildren(el('caption', {}, 'The show on each remote'),
    el('thead', {}, el('tr', {}, ['Remote', 'Mode', 'Version', 'Up', 'Free disk', 'CPU', 'Last sync offset', 'Show files', 'Copy']
      .map((c) => el('th', { scope: 'col' }, c)))),
    el('tbody', {}, rows));
  const problems = report.problems || [];
  $('re-problems').hidden = !problems.length;
  $('re-problems').textContent = problems.length ? 'On this board: ' + problems.join(' · ') : '';
}

function updateProgress(progress) {
  for (const p of progress.remotes || []) {
    const cell = document.querySelector(`#re-show td[data-remote="${CSS.escape(p.address)}"]`);
    if (!cell) continue;
    const bar = cell.querySelector('progress');
    bar.hidden = false;
    bar.value = p.bytes.total ? p.bytes.done / p.bytes.total : (p.state === 'done' ? 1 : 0);
    cell.querySelector('span').textContent = progressText(p);
  }
}

function watch() {
  if (watching) return;
  watching = setInterval(async () => {
    if ($('remotes').hidden) { clearInterval(watching); watching = null; return; }
    let p;
    try { p = await get('/ui/api/remotes/copy'); } catch { return; }
    updateProgress(p);
    if (p.state !== 'copying' && p.state !== 'comparing') {
      clearInterval(watching); watching = null;
      say(p.state === 'done' ? 'The copy is done.' : `The copy ended: ${p.state}.`, p.state === 'done' ? 'ok' : 'error');
      loadRemotes();
    }
  }, 1000);
}

export async function loadRemotes() {
  const t = $('re-show');
  if (!t.childElementCount) t.replaceChildren(h.el('caption', { class: 'muted' }, 'Checking the remotes…'));
  let report, progress;
  try { [report, progress] = await Promise.all([get('/ui/api/remotes/files'), get('/ui/api/remotes/copy')]); }
  catch (e) { t.replaceChildren(h.el('caption', { class: 'error' }, e.message)); return; }
  render(report, progress);
  if (progress.state === 'copying' || progress.state === 'comparing') watch();
}
