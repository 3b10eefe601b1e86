// The schedule editor: the entries of config/schedule.json as cards (the
// earlier one wins when two overlap), each with its form, and beside them
// the starts and ends the edited schedule would make over the next week,
// as the daemon's own scheduler expands them (POST /ui/api/schedule/preview).
import { get, post, command, getDoc, putDoc, requestFull } from './api.js';
import { $, el, icon, say, announce, clearErrors, setFieldError, pointerParts, moveItem, debounce, fmtBoard, zoneLabel } from './dom.js';
import { buildForm, loadContext, context } from './forms.js';
import { showVersions } from './versions.js';

const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Everyday', 'Weekdays', 'Weekends',
  'Mon/Wed/Fri', 'Tues-Thurs', 'Sun-Thurs', 'Fri/Sat', 'Odd Days', 'Even Days'];
const MASK_FLAG = 0x10000;
const STOPS = ['Graceful', 'Hard', 'Graceful Loop'];
const TIME_HELP = "HH:MM:SS in the board's time zone (shown at the top), or SunRise, SunSet, Dawn, Dusk (with the offset).";

// What an entry runs, as the form shows it: a playlist, a sequence or a command.
const whatOf = (e) => (e.playlist ? (e.sequence ? 'sequence' : 'playlist') : e.command !== undefined ? 'command' : 'playlist');

function fieldsFor() {
  return [
    { key: 'enabled', label: 'Enabled', type: 'checkbox', default: true },
    { key: 'what', label: 'Kind', type: 'select', default: 'playlist',
      options: [{ value: 'playlist', label: 'Playlist' }, { value: 'sequence', label: 'Sequence' }, { value: 'command', label: 'Command' }] },
    { key: 'playlist', label: 'Playlist', type: 'playlist', when: { what: ['playlist'] } },
    { key: 'sequenceFile', label: 'Sequence', type: 'file', folder: 'sequences', when: { what: ['sequence'] } },
    { key: 'command', label: 'Command', type: 'command', when: { what: ['command'] } },
    { key: 'args', label: 'Args', type: 'args', when: { what: ['command'] } },
    { key: 'dayChoice', label: 'Day', type: 'select', default: '7',
      options: [...DAYS.map((d, i) => ({ value: String(i), label: d })), { value: 'mask', label: 'Chosen days' }] },
    ...['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'].map((d, k) => (
      { key: 'mask' + k, label: d, type: 'checkbox', default: false, when: { dayChoice: ['mask'] } })),
    { key: 'startTime', label: 'Start time', type: 'time', default: '00:00:00', help: TIME_HELP, datalist: 'sun-times' },
    { key: 'startTimeOffset', label: 'Start time offset', type: 'number', step: 1, min: -1440, max: 1440, default: 0, unit: 'minutes' },
    { key: 'endTime', label: 'End time', type: 'time', default: '24:00:00', help: TIME_HELP + ' An end before the start is on the next day.', when: { what: ['playlist', 'sequence'] } },
    { key: 'endTimeOffset', label: 'End time offset', type: 'number', step: 1, min: -1440, max: 1440, default: 0, unit: 'minutes', when: { what: ['playlist', 'sequence'] } },
    { key: 'startDate', label: 'Start date', type: 'text', placeholder: 'YYYY-MM-DD', help: 'Empty: no limit. 0000-MM-DD is that day every year.' },
    { key: 'endDate', label: 'End date', type: 'text', placeholder: 'YYYY-MM-DD' },
    { key: 'repeat', label: 'Repeat', type: 'checkbox', default: false, help: 'Loop the playlist until the end time.', when: { what: ['playlist', 'sequence'] } },
    { key: 'stopType', label: 'Stop type', type: 'select', numeric: true, default: 0, options: STOPS.map((s, i) => ({ value: i, label: s })), when: { what: ['playlist', 'sequence'] } },
  ];
}

let state = null;  // {etag, entries: [{form model}], open: Set}

// The file's entry -> the form's model (day code split, what chosen).
function toModel(e) {
  const m = { ...e };
  m.what = whatOf(e);
  if (m.what === 'sequence') m.sequenceFile = e.playlist;
  const day = typeof e.day === 'string' ? DAYS.findIndex((d) => d.toLowerCase() === e.day.toLowerCase()) : e.day ?? 7;
  if (day >= 0 && day <= 15) m.dayChoice = String(day);
  else if (day & MASK_FLAG) {
    m.dayChoice = 'mask';
    for (let k = 0; k < 7; k++) m['mask' + k] = !!(day & (0x4000 >> k));
  } else m.dayChoice = String(e.day);
  if (typeof e.stopType === 'string') m.stopType = Math.max(0, STOPS.findIndex((s) => s.toLowerCase() === e.stopType.toLowerCase()));
  return m;
}

// The form's model -> the file's entry (keys the form does not know stay).
function toEntry(m) {
  const e = { ...m };
  for (const k of ['what', 'sequenceFile', 'dayChoice', 'mask0', 'mask1', 'mask2', 'mask3', 'mask4', 'mask5', 'mask6']) delete e[k];
  if (m.what === 'command') { delete e.playlist; delete e.sequence; e.args = e.args || []; } else {
    delete e.command; delete e.args;
    e.playlist = m.what === 'sequence' ? m.sequenceFile || '' : m.playlist || '';
    e.sequence = m.what === 'sequence';
  }
  if (m.dayChoice === 'mask') {
    let mask = MASK_FLAG;
    for (let k = 0; k < 7; k++) if (m['mask' + k]) mask |= 0x4000 >> k;
    e.day = mask;
  } else e.day = Number(m.dayChoice);
  for (const k of ['startDate', 'endDate']) if (!e[k]) delete e[k];
  return e;
}

const docOf = () => state.entries.map(toEntry);

function describe(m) {
  const e = toEntry(m);
  const what = m.what === 'command' ? `Command ${e.command || '?'}` : `${m.what === 'sequence' ? 'Sequence' : 'Playlist'} ${e.playlist || '?'}`;
  const days = m.dayChoice === 'mask' ? 'chosen days' : DAYS[e.day] || `day ${e.day}`;
  // The board's zone named: the phone reading it may be in another.
  const times = m.what === 'command' ? `at ${e.startTime || '00:00:00'}` : `${e.startTime || '00:00:00'}–${e.endTime || '24:00:00'}`;
  return `${what}, ${days}, ${times} (${zoneLabel()})${e.enabled === false ? ' (disabled)' : ''}`;
}

let loading = null;
export function loadSchedule() {
  loading = load();
  return loading;
}

async function load() {
  await loadContext(get);
  try {
    const r = await getDoc('/ui/api/schedule');
    const doc = typeof r.data === 'string' ? [] : r.data;
    state = { etag: r.etag, entries: (Array.isArray(doc) ? doc : []).map(toModel), open: new Set(), dirty: false };
    if (typeof r.data === 'string') say('sc-msg', 'The schedule file is not readable as JSON; it is shown empty.', 'error');
  } catch (e) { say('sc-msg', e.message, 'error'); return; }
  render();
  refreshPreview();
  loadStatus();
}

async function loadStatus() {
  try {
    const s = (await get('/lyrd/schedule')).schedule || {};
    $('sc-enabled').textContent = s.enabled === 0 ? 'The scheduler is disabled (setting DisableScheduler).' : 'The scheduler is enabled.';
  } catch (e) { say('sc-enabled', e.message, 'error'); }
}

function changed() {
  state.dirty = true;
  $('sc-dirty').textContent = 'Not saved yet';
  refreshPreviewSoon();
}

function render() {
  const list = $('sc-list');
  list.replaceChildren(...state.entries.map((m, i) => card(m, i)));
  if (!state.entries.length) list.append(el('li', { class: 'muted empty' }, 'No entries: add one with "New schedule entry".'));
  $('sc-dirty').textContent = state.dirty ? 'Not saved yet' : '';
}

function card(m, i) {
  const text = describe(m);
  const enabled = el('input', { type: 'checkbox', checked: m.enabled !== false, id: `sc-en-${i}` });
  enabled.addEventListener('change', () => { m.enabled = enabled.checked; changed(); render(); });
  const li = el('li', { class: 'entry card', 'data-index': i },
    el('div', { class: 'entry-row' },
      el('span', { class: 'prio', 'aria-hidden': 'true' }, String(i + 1)),
      el('span', { class: 'entry-text' }, text),
      el('span', { class: 'check' }, enabled, el('label', { for: `sc-en-${i}` }, 'On')),
      el('button', { type: 'button', class: 'small', 'aria-label': `Move up: ${text}`, disabled: i === 0, onclick: () => shift(i, -1) }, '▲'),
      el('button', { type: 'button', class: 'small', 'aria-label': `Move down: ${text}`, disabled: i === state.entries.length - 1, onclick: () => shift(i, 1) }, '▼'),
      el('button', { type: 'button', class: 'small', 'aria-expanded': state.open.has(m) ? 'true' : 'false', 'aria-label': `Edit ${text}`, onclick: () => toggle(m) }, 'Edit'),
      el('button', { type: 'button', class: 'small danger', 'aria-label': `Delete ${text}`, onclick: () => { state.entries.splice(i, 1); changed(); render(); announce('Entry deleted'); } }, 'Delete')));
  if (state.open.has(m)) {
    const form = buildForm(fieldsFor(), m, () => { changed(); li.querySelector('.entry-text').textContent = describe(m); });
    const box = el('div', { class: 'entry-form' }, form.node, el('button', { type: 'button', onclick: () => toggle(m) }, 'Done'));
    box.form = form;
    for (const input of box.querySelectorAll('input[placeholder="HH:MM:SS"]')) input.setAttribute('list', 'sun-times');
    li.append(box);
  }
  return li;
}

function toggle(m) {
  if (state.open.has(m)) state.open.delete(m); else state.open.add(m);
  render();
}

function shift(i, d) {
  const j = moveItem(state.entries, i, d);
  changed();
  render();
  const b = document.querySelector(`#sc-list li[data-index="${j}"] button[aria-label^="Move ${d < 0 ? 'up' : 'down'}"]`);
  if (b && !b.disabled) b.focus();
  announce(`Moved to priority ${j + 1}`);
}

async function newEntry() {
  if (loading) await loading;
  if (!state) return;
  // Off, in the evening: a stray Save must not start a show.  The builder
  // switches it on when its times are right.
  const m = toModel({ enabled: false, playlist: context.playlists[0] || '', day: 7,
    startTime: '18:00:00', endTime: '22:00:00', repeat: false, stopType: 0 });
  state.entries.push(m);
  state.open.add(m);
  changed();
  render();
  const sel = document.querySelector(`#sc-list li[data-index="${state.entries.length - 1}"] .entry-form input, #sc-list li[data-index="${state.entries.length - 1}"] .entry-form select`);
  if (sel) sel.focus();
  announce('Schedule entry added');
}

function showProblems(problems) {
  clearErrors($('sc-list'));
  const other = [];
  for (const p of problems) {
    const parts = pointerParts(p.path);
    const m = state.entries[+parts[0]];
    if (m && parts.length > 1 && !state.open.has(m)) { state.open.add(m); render(); }
    const li = document.querySelector(`#sc-list li[data-index="${parts[0]}"]`);
    const box = li && li.querySelector('.entry-form');
    const key = parts[1] === 'day' ? 'dayChoice' : parts[1] === 'playlist' && m && m.what === 'sequence' ? 'sequenceFile' : parts[1];
    const input = box && key ? box.form.inputFor(key) : null;
    if (input) setFieldError(input, p.message);
    else if (li) li.querySelector('.entry-row').after(el('p', { class: 'error' }, p.message));
    else other.push(p);
  }
  return other;
}

const refreshPreviewSoon = debounce(refreshPreview, 400);

async function refreshPreview() {
  const out = $('sc-preview');
  if (!state) return;
  try {
    const r = await post('/ui/api/schedule/preview', docOf());
    clearErrors($('sc-list'));
    $('sc-preview-msg').textContent = r.items.length ? '' : 'Nothing starts in the next 7 days.';
    out.replaceChildren(
      el('thead', {}, el('tr', {}, [`Start (${zoneLabel()})`, `End (${zoneLabel()})`, 'What', 'Entry'].map((c) => el('th', { scope: 'col' }, c)))),
      el('tbody', {}, r.items.map((it) => el('tr', {},
        el('td', {}, fmtBoard(it.start, 'full', false)), el('td', {}, it.command !== undefined ? '' : fmtBoard(it.end, 'full', false)),
        el('td', {}, it.command !== undefined ? `${it.command} ${(it.args || []).join(', ')}` : `${it.playlist}${it.repeat ? ' (repeat)' : ''}`),
        el('td', { class: 'num' }, String(it.position + 1))))));
  } catch (e) {
    out.replaceChildren();
    if (e.status === 400 && e.body && e.body.errors) {
      const other = showProblems(e.body.errors);
      say('sc-preview-msg', `No preview: ${e.body.errors.length} ${e.body.errors.length === 1 ? 'problem' : 'problems'} to fix first${other.length ? ': ' + other.map((p) => p.message).join('; ') : ' (shown at the entries)'}.`, 'error');
    } else say('sc-preview-msg', e.message, 'error');
  }
}

async function save() {
  if (loading) await loading;
  if (!state) return;
  clearErrors($('sc-list'));
  say('sc-msg', '');
  try {
    const r = await putDoc('/ui/api/schedule', docOf(), state.etag);
    state.etag = r.etag;
    state.dirty = false;
    render();
    say('sc-msg', 'Saved; the scheduler has reloaded it.', 'ok');
    announce('Schedule saved');
    setTimeout(loadStatus, 1200);
  } catch (e) {
    if (e.status === 400 && e.body && e.body.errors) {
      const other = showProblems(e.body.errors);
      say('sc-msg', `Not saved: ${e.body.errors.length} ${e.body.errors.length === 1 ? 'problem' : 'problems'} to fix${other.length ? ': ' + other.map((p) => p.message).join('; ') : ' (shown at the entries)'}.`, 'error');
      const bad = $('sc-list').querySelector('[aria-invalid="true"]');
      if (bad) bad.focus();
    } else say('sc-msg', e.message, 'error');
  }
}

async function versions() {
  const box = $('sc-history');
  const restore = async (version) => {
    try {
      await requestFull('POST', `/ui/api/history/schedule/schedule.json/${version}/restore`, '', state.etag ? { 'If-Match': state.etag } : {});
      await loadSchedule();
      say('sc-msg', 'Restored the earlier schedule.', 'ok');
    } catch (e) { say('sc-msg', e.message, 'error'); }
  };
  try {
    await showVersions(box, { kind: 'schedule', name: 'schedule.json', heading: 'h3', restore });
  } catch (e) { box.replaceChildren(el('p', { class: 'error' }, e.message)); }
}

export function initSchedule() {
  $('sc-new').addEventListener('click', newEntry);
  $('sc-save').addEventListener('click', save);
  $('sc-versions').addEventListener('click', versions);
  $('sc-reload').addEventListener('click', async () => {
    try { await post('/lyrd/schedule', { command: 'reload' }); say('sc-enabled', 'Schedule reload triggered', 'ok'); } catch (e) { say('sc-enabled', e.message, 'error'); }
  });
  $('sc-extend').addEventListener('click', async () => {
    try { const r = await command('Extend Schedule', [$('sc-extend-s').value]); say('sc-enabled', typeof r === 'string' ? r : (r && r.Message) || 'Done', 'ok'); } catch (e) { say('sc-enabled', e.message, 'error'); }
  });
}
