// The playlists: a list to start, copy, rename and delete them, and an
// editor of their sections and entries.  The entry forms come from the
// daemon's description of the entry kinds (entries.json); what a saved
// playlist may hold is the daemon's word (PUT answers 400 with the
// problems, shown where they are).
import { get, del, command, getDoc, putDoc, requestFull } from './api.js';
import { $, el, icon, say, announce, clearErrors, setFieldError, pointerParts, moveItem, nextId } from './dom.js';
import { buildForm, loadContext } from './forms.js';
import { showVersions } from './versions.js';

const SECTIONS = [['leadIn', 'Lead-in'], ['mainPlaylist', 'Main section'], ['leadOut', 'Lead-out']];
const TOP_FIELDS = [
  { key: 'desc', label: 'Description', type: 'text', default: '' },
  { key: 'repeat', label: 'Repeat', type: 'checkbox', default: false, help: 'Loop the main section.' },
  { key: 'loopCount', label: 'Loop count', type: 'number', min: 0, step: 1, default: 0, help: '0 loops without end.', when: { repeat: [true] } },
  { key: 'random', label: 'Random', type: 'select', numeric: true, default: 0,
    options: [{ value: 0, label: 'In order' }, { value: 1, label: 'Shuffle at the start' }, { value: 2, label: 'Shuffle every loop' }] },
];

let kinds = null;   // the description of the entry kinds
let editor = null;  // {name, etag, doc, isNew, dirty, open: Set of entries being edited}

async function description() {
  if (!kinds) kinds = await get('entries.json');
  return kinds;
}
const kindOf = (type) => kinds.kinds.find((k) => k.type === type);

function summary(entry) {
  const k = kindOf(entry.type);
  if (!k) return `${entry.type || 'unknown kind'}`;
  const unit = (key) => ((k.fields.find((f) => f.key === key) || {}).unit === 'seconds' ? ' s' : '');
  const parts = (k.summary || []).filter((key) => entry[key] !== undefined && entry[key] !== '').map((key) => `${entry[key]}${unit(key)}`);
  return `${k.label}${parts.length ? ': ' : ''}${parts.join(' + ')}${entry.enabled === false ? ' (disabled)' : ''}`;
}

// ---- the list

export async function showList() {
  const list = $('pl-list');
  $('pl-editor').hidden = true;
  list.hidden = false;
  $('pl-tools').hidden = false;
  let data;
  try { data = await get('/ui/api/playlists'); } catch (e) { list.replaceChildren(el('p', { class: 'error' }, e.message)); return; }
  if (!data.playlists.length) { list.replaceChildren(el('p', { class: 'muted' }, 'No playlists yet: make one with "New playlist".')); return; }
  list.replaceChildren(...data.playlists.map((p) => {
    const msg = el('p', { role: 'status' });
    const run = (repeat) => command('Start Playlist', [p.name, repeat ? 'true' : 'false'])
      .then(() => { say(msg, 'Started', 'ok'); location.hash = '#now'; }).catch((e) => say(msg, e.message, 'error'));
    return el('article', { class: 'card' }, el('h3', {}, p.name),
      el('p', { class: 'muted' }, p.error ? `Not readable: ${p.error}` : `${p.entries} ${p.entries === 1 ? 'entry' : 'entries'}${p.desc ? ' · ' + p.desc : ''}`),
      el('div', { class: 'buttons' },
        el('button', { type: 'button', class: 'primary', onclick: () => run(false), 'aria-label': `Play once: ${p.name}` }, icon('▶'), 'Play once'),
        el('button', { type: 'button', onclick: () => run(true), 'aria-label': `Repeat: ${p.name}` }, icon('↻'), 'Repeat'),
        el('button', { type: 'button', onclick: () => openEditor(p.name), 'aria-label': `Edit ${p.name}` }, icon('✎'), 'Edit')),
      msg);
  }));
}

// ---- the editor

export async function openEditor(name) {
  await description();
  await loadContext(get);
  if (name === null) {
    editor = { name: '', etag: null, isNew: true, doc: { name: '', repeat: false, loopCount: 0, random: 0, leadIn: [], mainPlaylist: [], leadOut: [] } };
  } else {
    try {
      const r = await getDoc(`/ui/api/playlists/${encodeURIComponent(name)}`);
      let doc = r.data;
      if (typeof doc === 'string') { say('pl-msg', `${name} is not readable as JSON; it is shown empty`, 'error'); doc = {}; }
      editor = { name, etag: r.etag, isNew: false, doc };
    } catch (e) { say('pl-msg', e.message, 'error'); return; }
  }
  for (const [key] of SECTIONS) if (!Array.isArray(editor.doc[key])) editor.doc[key] = [];
  editor.open = new Set();
  editor.dirty = false;
  render();
  const first = $('pl-editor').querySelector('input, select, button');
  if (first) first.focus();
}

function changed() {
  editor.dirty = true;
  $('pl-dirty').textContent = 'Not saved yet';
}

function render() {
  const box = $('pl-editor');
  $('pl-list').hidden = true;
  $('pl-tools').hidden = true;
  box.hidden = false;
  const title = editor.isNew ? 'New playlist' : `Playlist ${editor.name}`;
  const top = [];
  if (editor.isNew) {
    const id = nextId('f');
    const input = el('input', { id, type: 'text', value: editor.name, autocomplete: 'off', required: true });
    input.addEventListener('input', () => { editor.name = input.value.trim(); changed(); });
    top.push(el('div', { class: 'field', 'data-key': 'name' }, el('label', { for: id }, 'Name'), input));
  }
  const form = buildForm(TOP_FIELDS, editor.doc, changed);
  editor.topForm = form;
  editor.nameInput = top[0] ? top[0].querySelector('input') : null;
  box.replaceChildren(
    el('h3', { id: 'pl-title', tabindex: '-1' }, title),
    el('div', { class: 'form' }, top, form.node),
    ...SECTIONS.map(([key, label]) => sectionBox(key, label)),
    // What is used while editing stays in one slim bar at the bottom of a
    // phone's screen; the rest waits below the entries, and Delete stands
    // apart, far from Close and Save.
    el('div', { class: 'buttons pl-more' },
      editor.isNew ? null : el('button', { type: 'button', onclick: versions }, 'Earlier versions'),
      editor.isNew ? null : el('button', { type: 'button', onclick: rename }, 'Rename'),
      el('button', { type: 'button', onclick: copy }, 'Copy'),
      editor.isNew ? null : el('span', { class: 'apart' },
        el('button', { type: 'button', class: 'danger', onclick: remove, 'aria-label': `Delete ${editor.name}` }, 'Delete'))),
    el('div', { class: 'sticky buttons editbar' },
      el('button', { type: 'button', class: 'primary', onclick: save }, 'Save'),
      el('button', { type: 'button', onclick: play }, icon('▶'), 'Play'),
      el('button', { type: 'button', onclick: () => command('Stop Now').catch(() => {}) }, icon('■'), 'Stop'),
      el('button', { type: 'button', onclick: close }, 'Close'),
      el('span', { id: 'pl-dirty', class: 'muted' }, editor.dirty ? 'Not saved yet' : '')),
    el('div', { id: 'pl-problems', role: 'alert' }),
    el('div', { id: 'pl-history' }));
}

function sectionBox(key, label) {
  const entries = editor.doc[key];
  const headId = nextId('h');
  const ol = el('ol', { class: 'entries', 'data-section': key, 'aria-labelledby': headId });
  entries.forEach((entry, i) => ol.append(entryRow(key, i)));
  if (!entries.length) ol.append(el('li', { class: 'muted empty' }, 'No entries'));
  return el('section', { class: 'plsection', 'data-section': key },
    el('h4', { id: headId }, label),
    ol,
    el('button', { type: 'button', onclick: () => addEntry(key), 'aria-describedby': headId }, icon('+'), 'Add entry'));
}

function entryRow(section, i) {
  const entry = editor.doc[section][i];
  const text = summary(entry);
  const handle = el('button', { type: 'button', class: 'handle', 'aria-label': `Move ${text}: arrow keys up and down` }, '⠿');
  handle.addEventListener('keydown', (ev) => {
    if (ev.key !== 'ArrowUp' && ev.key !== 'ArrowDown') return;
    ev.preventDefault();
    move(section, i, section, i + (ev.key === 'ArrowUp' ? -1 : 1), true);
  });
  handle.addEventListener('pointerdown', (ev) => drag(ev, section, i));
  const li = el('li', { class: 'entry', 'data-index': i },
    el('div', { class: 'entry-row' }, handle, el('span', { class: 'entry-text' }, text),
      el('button', { type: 'button', class: 'small', 'aria-label': `Move up: ${text}`, onclick: () => move(section, i, section, i - 1, false), disabled: i === 0 }, '▲'),
      el('button', { type: 'button', class: 'small', 'aria-label': `Move down: ${text}`, onclick: () => move(section, i, section, i + 1, false), disabled: i === editor.doc[section].length - 1 }, '▼'),
      el('button', { type: 'button', class: 'small', 'aria-expanded': editor.open.has(entry) ? 'true' : 'false', 'aria-label': `Edit ${text}`, onclick: () => toggle(entry) }, 'Edit'),
      el('button', { type: 'button', class: 'small danger', 'aria-label': `Remove ${text}`, onclick: () => { editor.doc[section].splice(i, 1); changed(); render(); announce(`Removed ${text}`); } }, 'Remove')));
  if (editor.open.has(entry)) li.append(entryForm(section, i));
  return li;
}

function toggle(entry) {
  if (editor.open.has(entry)) editor.open.delete(entry); else editor.open.add(entry);
  render();
}

// Kind and the kind's fields; a new kind keeps the common keys only.
function entryForm(section, i) {
  const entry = editor.doc[section][i];
  const id = nextId('k');
  const kindSelect = el('select', { id }, kinds.kinds.map((k) => el('option', { value: k.type }, k.label)));
  if (!kindOf(entry.type)) kindSelect.prepend(el('option', { value: entry.type }, `${entry.type} (unknown)`));
  kindSelect.value = entry.type;
  const fields = [...(kindOf(entry.type) || { fields: [] }).fields, ...kinds.common];
  const form = buildForm(fields, entry, () => { changed(); const t = entryFormBox.closest('li').querySelector('.entry-text'); if (t) t.textContent = summary(entry); });
  kindSelect.addEventListener('change', () => {
    const keep = {};
    for (const f of kinds.common) if (entry[f.key] !== undefined) keep[f.key] = entry[f.key];
    for (const k of Object.keys(entry)) delete entry[k];
    Object.assign(entry, keep, { type: kindSelect.value });
    changed();
    render();
    const again = document.querySelector(`ol[data-section="${section}"] li[data-index="${i}"] .entry-form select`);
    if (again) again.focus();
  });
  const k = kindOf(entry.type);
  const entryFormBox = el('div', { class: 'entry-form' },
    el('div', { class: 'field', 'data-key': 'type' }, el('label', { for: id }, 'Kind'), kindSelect),
    k && k.help ? el('p', { class: 'help' }, k.help) : null,
    form.node,
    el('button', { type: 'button', onclick: () => toggle(entry) }, 'Done'));
  entryFormBox.form = form;
  return entryFormBox;
}

function addEntry(section) {
  const entry = { type: kinds.kinds[0].type };
  for (const f of kinds.common) entry[f.key] = f.default;
  editor.doc[section].push(entry);
  editor.open.add(entry);
  changed();
  render();
  const rows = document.querySelectorAll(`#pl-editor ol[data-section="${section}"] li.entry`);
  const sel = rows[rows.length - 1].querySelector('.entry-form select');
  if (sel) sel.focus();
  announce('Entry added; choose its kind and fill in its fields');
}

function move(fromSection, i, toSection, j, keepFocus) {
  const from = editor.doc[fromSection];
  if (fromSection === toSection) {
    if (j < 0 || j >= from.length) return;
    moveItem(from, i, j - i);
  } else {
    const to = editor.doc[toSection];
    to.splice(Math.max(0, Math.min(to.length, j)), 0, from.splice(i, 1)[0]);
  }
  changed();
  render();
  const row = document.querySelector(`#pl-editor ol[data-section="${toSection}"] li[data-index="${Math.max(0, Math.min(editor.doc[toSection].length - 1, j))}"]`);
  if (row && keepFocus) row.querySelector('.handle').focus();
  announce(`Moved to position ${j + 1}`);
}

// Drag by the handle with a mouse, a pen or a finger: the entry lands
// where it is let go, also in another section.
function drag(ev, section, i) {
  if (ev.button !== 0) return;
  const handle = ev.currentTarget;
  const li = handle.closest('li');
  handle.setPointerCapture(ev.pointerId);
  li.classList.add('dragging');
  let target = null;
  const over = (e) => {
    for (const x of document.querySelectorAll('#pl-editor .drop-before, #pl-editor .drop-end')) x.classList.remove('drop-before', 'drop-end');
    const under = document.elementFromPoint(e.clientX, e.clientY);
    const ol = under && under.closest('#pl-editor ol.entries');
    if (!ol) { target = null; return; }
    const rows = [...ol.querySelectorAll(':scope > li.entry')];
    let index = rows.findIndex((r) => { const b = r.getBoundingClientRect(); return e.clientY < b.top + b.height / 2; });
    if (index < 0) { index = rows.length; ol.classList.add('drop-end'); } else rows[index].classList.add('drop-before');
    target = { section: ol.dataset.section, index };
  };
  const up = () => {
    handle.removeEventListener('pointermove', over);
    handle.removeEventListener('pointerup', up);
    handle.removeEventListener('pointercancel', up);
    li.classList.remove('dragging');
    if (!target) { render(); return; }
    let j = target.index;
    if (target.section === section && j > i) j--;  // the entry itself leaves its place first
    move(section, i, target.section, j, true);
  };
  handle.addEventListener('pointermove', over);
  handle.addEventListener('pointerup', up);
  handle.addEventListener('pointercancel', up);
}

function problemsAt(problems) {
  const box = $('pl-problems');
  clearErrors($('pl-editor'));
  const other = [];
  for (const p of problems) {
    const parts = pointerParts(p.path);
    const sec = SECTIONS.find(([k]) => k === parts[0]);
    if (sec && parts.length >= 2) {
      const entry = editor.doc[sec[0]][+parts[1]];
      if (entry && !editor.open.has(entry) && parts.length > 2) { editor.open.add(entry); render(); }
      const li = document.querySelector(`#pl-editor ol[data-section="${sec[0]}"] li[data-index="${parts[1]}"]`);
      const formBox = li && li.querySelector('.entry-form');
      const input = formBox && parts[2] ? formBox.form.inputFor(parts[2]) : null;
      if (input) { setFieldError(input, p.message); continue; }
      if (li) { li.querySelector('.entry-row').after(el('p', { class: 'error' }, p.message)); continue; }
    } else if (parts.length === 1 && editor.topForm.inputFor(parts[0])) {
      setFieldError(editor.topForm.inputFor(parts[0]), p.message);
      continue;
    }
    other.push(p);
  }
  box.replaceChildren(problems.length ? el('p', { class: 'error' },
    `Not saved: ${problems.length} ${problems.length === 1 ? 'problem' : 'problems'} to fix (shown at ${problems.length === 1 ? 'its field' : 'their fields'}).`) : '',
  ...other.map((p) => el('p', { class: 'error' }, `${p.path || 'Playlist'}: ${p.message}`)));
  const firstBad = $('pl-editor').querySelector('[aria-invalid="true"]');
  if (firstBad) firstBad.focus();
}

async function save() {
  const box = $('pl-problems');
  clearErrors($('pl-editor'));
  box.replaceChildren();
  if (editor.isNew && !editor.name) {
    setFieldError(editor.nameInput, 'Give the playlist a name');
    editor.nameInput.focus();
    return false;
  }
  editor.doc.name = editor.name;
  try {
    const r = await putDoc(`/ui/api/playlists/${encodeURIComponent(editor.name)}`, editor.doc, editor.etag);
    editor.etag = r.etag;
    editor.isNew = false;
    editor.dirty = false;
    render();
    say('pl-problems', `Saved ${editor.name}.`, 'ok');
    announce(`Saved ${editor.name}`);
    return true;
  } catch (e) {
    if (e.status === 400 && e.body && e.body.errors) problemsAt(e.body.errors);
    else if (e.status === 400 && editor.nameInput) setFieldError(editor.nameInput, e.message);
    else box.replaceChildren(el('p', { class: 'error' }, e.message),
      e.status === 409 && !editor.isNew ? el('button', { type: 'button', onclick: () => openEditor(editor.name) }, 'Load the saved version') : null);
    return false;
  }
}

async function play() {
  if ((editor.dirty || editor.isNew) && !(await save())) return;
  try {
    await command('Start Playlist', [editor.name, editor.doc.repeat ? 'true' : 'false']);
    say('pl-problems', `Playing ${editor.name}.`, 'ok');
  } catch (e) { say('pl-problems', e.message, 'error'); }
}

async function versions() {
  const box = $('pl-history');
  try {
    await showVersions(box, { kind: 'playlists', name: editor.name, restore,
      empty: 'None kept yet: a version is kept each time the playlist is saved over.' });
  } catch (e) { box.replaceChildren(el('p', { class: 'error' }, e.message)); }
}

async function restore(version) {
  try {
    await requestFull('POST', `/ui/api/history/playlists/${encodeURIComponent(editor.name)}/${version}/restore`, '',
      editor.etag ? { 'If-Match': editor.etag } : {});
    await openEditor(editor.name);
    say('pl-problems', 'Restored the earlier version.', 'ok');
    announce('Restored the earlier version');
  } catch (e) { say('pl-problems', e.message, 'error'); }
}

function askName(text, initial) {
  const answer = prompt(text, initial);
  return answer === null ? null : answer.trim();
}

async function rename() {
  const to = askName(`New name for ${editor.name}:`, editor.name);
  if (!to || to === editor.name) return;
  try {
    const r = await requestFull('POST', `/ui/api/playlists/${encodeURIComponent(editor.name)}/rename`, { to }, editor.etag ? { 'If-Match': editor.etag } : {});
    const refs = r.data.references || [];
    await openEditor(to);
    say('pl-problems', `Renamed to ${to}.${refs.length ? ' Still named by the old name: ' + refs.join(', ') + '.' : ''}`, refs.length ? 'warn' : 'ok');
  } catch (e) { say('pl-problems', e.message, 'error'); }
}

async function copy() {
  const to = askName('Name of the copy:', `${editor.name || 'playlist'} copy`);
  if (!to) return;
  const doc = JSON.parse(JSON.stringify(editor.doc));
  doc.name = to;
  try {
    await putDoc(`/ui/api/playlists/${encodeURIComponent(to)}`, doc, null);
    await openEditor(to);
    say('pl-problems', `Copied to ${to}.`, 'ok');
  } catch (e) {
    if (e.status === 400 && e.body && e.body.errors) problemsAt(e.body.errors); else say('pl-problems', e.message, 'error');
  }
}

async function remove() {
  if (!confirm(`Delete the playlist ${editor.name}? It can be restored from its earlier versions.`)) return;
  try {
    const r = await del(`/ui/api/playlists/${encodeURIComponent(editor.name)}`);
    editor = null;
    await showList();
    const refs = r.references || [];
    say('pl-msg', `${r.Message}${refs.length ? '. Still named by: ' + refs.join(', ') : ''}`, refs.length ? 'warn' : 'ok');
  } catch (e) { say('pl-problems', e.message, 'error'); }
}

function close() {
  if (editor && editor.dirty && !confirm('Close without saving?')) return;
  editor = null;
  showList();
}

export function initPlaylists() {
  $('pl-new').addEventListener('click', () => openEditor(null));
}

export function isEditing() { return !!editor; }
