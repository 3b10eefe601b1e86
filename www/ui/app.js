// The board's web page: one module per view, fed by the live stream
// (api.js).  Plain DOM, no framework; every control is a labelled native
// element, so keyboards and screen readers work without extra code.
import { get, post, del, command, upload, restore, Live } from './api.js';
import { initSecurity } from './security.js';
import { $, el, fmtSize, fmtTime, fmtBoard, say } from './dom.js';
import { showList, initPlaylists, isEditing } from './playlists.js';
import { loadSchedule, initSchedule } from './schedule.js';
import { configEditor } from './config.js';
import { loadModels, initModels } from './models.js';
import { onPixels, previewVisible, initPreview } from './preview.js';
import { loadSettings, initSettings } from './settings.js';
import { initRemotes, loadRemotes } from './remotes.js';
import { renderBoardClock, initClock, loadClockCard } from './clock.js';
import { addLog, initLog, showLog } from './log.js';
import { zoneLabel } from './dom.js';

// ---- messages and connection state
function banner(text) { const b = $('banner'); b.textContent = text || ''; b.hidden = !text; }
async function act(target, f, okText) {
  try { const r = await f(); say(target, okText || (r && r.Message) || 'Done', 'ok'); return r; }
  catch (e) { say(target, e.message, 'error'); return null; }
}

function connState(s) {
  const c = $('conn');
  const text = { live: 'Live', retrying: 'Reconnecting…', polling: 'Polling (no live stream)', down: 'Board not answering' }[s];
  c.textContent = text; c.className = 'badge ' + (s === 'live' ? 'live' : s === 'down' ? 'down' : '');
  banner(s === 'down' ? 'The board does not answer: lyrd has stopped or the network is down. The page keeps trying and catches up by itself.' : '');
}

// ---- sections and navigation
const sections = ['now', 'playlists', 'schedule', 'files', 'outputs', 'models', 'preview', 'remotes', 'log', 'settings'];
const loaders = {};
let shown = '';
function show() {
  const id = sections.includes(location.hash.slice(1)) ? location.hash.slice(1) : 'now';
  // A new view starts at the top of the page, the views' bar in sight.
  if (shown && id !== shown) window.scrollTo(0, 0);
  shown = id;
  for (const s of sections) $(s).hidden = s !== id;
  for (const a of document.querySelectorAll('nav a')) {
    if (a.hash === '#' + id) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  if (loaders[id]) loaders[id]();
  watchLive();
}

// ---- now playing
let volumeBusy = 0;
// Entry kinds in the editor's words ("Sequence with media", not "both").
let kindLabels = {};
get('entries.json').then((d) => { kindLabels = Object.fromEntries((d.kinds || []).map((k) => [k.type, k.label])); }).catch(() => {});
const kindLabel = (type) => kindLabels[type] || type;
function renderStatus(s) {
  renderBoardClock(s);
  const cp = s.current_playlist || {};
  $('host').textContent = 'lyrd' + (s.mode_name ? ' · ' + s.mode_name : '');
  $('st-status').textContent = s.status_name || '–';
  $('st-playlist').textContent = cp.playlist || '–';
  $('st-entry').textContent = cp.playlist ? `${cp.index} of ${cp.count}${cp.type ? ': ' + kindLabel(cp.type) : ''}` : '–';
  $('st-sequence').textContent = s.current_sequence || '–';
  $('st-media').textContent = s.current_song || '–';
  const sch = s.scheduler || {};
  const cur = sch.currentPlaylist;
  // In the board's zone, named, whatever the phone's zone is.
  const until = cur && cur.actualEndTime ? fmtBoard(cur.actualEndTime, 'datetime') : '';
  $('st-sched').textContent = cur ? `${cur.playlistName}${until ? ' until ' + until : ''} (${sch.status})`
    : sch.enabled === 0 ? 'disabled' : (sch.status || '–');
  const np = s.next_playlist || {};
  const nextAt = (sch.nextPlaylist || {}).scheduledStartTime;
  $('st-next').textContent = np.playlist ? `${np.playlist}${nextAt ? ' — ' + fmtBoard(nextAt, 'datetime') : np.start_time ? ' — ' + np.start_time : ''}` : '–';
  const played = +s.seconds_played || 0, left = +s.seconds_remaining || 0;
  $('st-elapsed').textContent = s.time_elapsed || '00:00';
  $('st-remaining').textContent = s.time_remaining || '00:00';
  $('st-progress').value = played + left > 0 ? played / (played + left) : 0;
  if (Date.now() > volumeBusy && typeof s.volume === 'number') { $('volume').value = s.volume; $('vol-out').textContent = s.volume; }
  const h = s.health || {};
  $('st-health').textContent = h.reason || '–';
  $('st-health').className = h.ok === false ? 'error' : '';
  const c = s.clock || {};
  $('st-clock').textContent = c.trusted === false ? c.reason + (c.hold ? ' — scheduled shows are held' : '') : (c.trusted ? (c.sourceText || 'synchronised') : '–');
  // A yard without internet: the phone in hand has the right time.
  $('st-clock-set').hidden = c.trusted !== false;
  $('st-clock').className = c.trusted === false ? 'warn' : '';
  const w = s.warnings || [];
  $('st-warnings').hidden = !w.length; $('st-warnings').textContent = w.join(' · ');
  document.body.dataset.status = s.status_name || '';
}
function initNow() {
  $('st-clock-set').addEventListener('click', () => act('st-clock-msg', () => post('/lyrd/clock', { epochMS: Date.now() }), 'Clock set from this phone'));
  for (const b of document.querySelectorAll('#now [data-cmd]')) {
    b.addEventListener('click', async () => {
      try { await command(b.dataset.cmd); } catch (e) { banner(b.dataset.cmd + ': ' + e.message); setTimeout(() => banner(''), 5000); }
    });
  }
  let timer = null;
  $('volume').addEventListener('input', () => {
    const v = $('volume').value;
    $('vol-out').textContent = v;
    volumeBusy = Date.now() + 1500;
    clearTimeout(timer);
    timer = setTimeout(() => post(`/lyrd/volume/${v}`).catch((e) => banner('Volume: ' + e.message)), 120);
  });
}

// ---- playlists and schedule
loaders.playlists = () => { if (!isEditing()) showList(); };
loaders.schedule = () => { loadClockCard(); loadSchedule(); };

function table(t, rows, cols) {
  if (!rows.length) { t.replaceChildren(el('caption', { class: 'muted' }, 'None')); return; }
  cols = cols || [...new Set(rows.flatMap((r) => Object.keys(r)))];
  t.replaceChildren(el('thead', {}, el('tr', {}, cols.map((c) => el('th', { scope: 'col' }, c)))),
    el('tbody', {}, rows.map((r) => el('tr', {}, cols.map((c) => {
      const v = r[c];
      return el('td', { class: typeof v === 'number' ? 'num' : '' }, v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));
    })))));
}

// ---- files
const FOLDERS = ['sequences', 'music', 'videos', 'playlists', 'scripts', 'effects', 'images'];
// How a file's folder is told from the file, as the board judges it
// (GET /ui/api/files "kinds"): a header first, then the name's type.
let fileKinds = [];
const fileUrl = (folder, name) => `/ui/api/files/${folder}/${encodeURIComponent(name)}`;
loaders.files = async () => {
  let data;
  try { data = await get('/ui/api/files'); } catch (e) { say('up-msg', e.message, 'error'); return; }
  fileKinds = data.kinds || [];
  $('fi-space').textContent = `Free space: ${fmtSize(data.free)} · upload limit: ${data.uploadLimit ? fmtSize(data.uploadLimit) : 'none'}`;
  $('fi-list').replaceChildren(...Object.keys(data.folders).map((folder) => {
    const files = data.folders[folder];
    return el('details', { open: files.length > 0 && files.length < 30 },
      el('summary', {}, `${folder} (${files.length})`),
      files.length ? el('div', { class: 'scroll', tabindex: '0', role: 'region', 'aria-label': `Files in ${folder}` }, el('table', {},
        el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Name'), el('th', { scope: 'col' }, 'Size'), el('th', { scope: 'col' }, 'Date'), el('th', { scope: 'col' }, 'Actions'))),
        el('tbody', {}, files.map((f) => fileRow(folder, f))))) : el('p', { class: 'muted' }, 'Empty'));
  }));
};
function fileRow(folder, f) {
  const url = fileUrl(folder, f.name);
  const actions = el('td', {});
  const plain = () => actions.replaceChildren(
    el('a', { class: 'btn', href: url, download: f.name, 'aria-label': `Download ${f.name}` }, 'Download'), ' ',
    el('button', { type: 'button', 'aria-label': `Move or rename ${f.name}`, onclick: () => moveForm(folder, f.name, actions, plain) }, 'Move'), ' ',
    el('button', { type: 'button', class: 'danger', 'aria-label': `Delete ${f.name}`, onclick: async () => {
      if (!confirm(`Delete ${folder}/${f.name}?`)) return;
      await act('up-msg', () => del(url));
      loaders.files();
    } }, 'Delete'));
  plain();
  return el('tr', {}, el('td', {}, f.name), el('td', { class: 'num' }, fmtSize(f.size)), el('td', {}, fmtTime(f.mtime)), actions);
}
// Moves or renames in place of the row's buttons; the board refuses a
// folder that does not take the file and never writes over another file.
function moveForm(folder, name, cell, done) {
  const to = el('select', { 'aria-label': `Folder for ${name}` }, FOLDERS.map((x) => el('option', { selected: x === folder }, x)));
  const newName = el('input', { type: 'text', value: name, required: true, 'aria-label': `New name for ${name}`, autocomplete: 'off' });
  const form = el('form', { class: 'moveform' }, to, newName,
    el('button', { type: 'submit' }, 'Save'), el('button', { type: 'button', onclick: done }, 'Cancel'));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      const r = await post(`${fileUrl(folder, name)}/move`, { folder: to.value, name: newName.value.trim() });
      const refs = r.references || [];
      say('up-msg', r.Message + (refs.length ? `. Still named by the old name: ${refs.join(', ')}; change them to the new one.` : ''), refs.length ? 'warn' : 'ok');
      loaders.files();
    } catch (e) { say('up-msg', e.message, 'error'); newName.focus(); }
  });
  cell.replaceChildren(form);
  newName.focus();
}

// The folder a file goes to by itself; '' when nothing tells.
async function folderOf(file) {
  const head = new Uint8Array(await file.slice(0, 8).arrayBuffer());
  const ext = file.name.includes('.') ? file.name.split('.').pop().toLowerCase() : '';
  for (const k of fileKinds) {
    if (k.header && [...k.header].every((c, i) => head[i] === c.charCodeAt(0))) return k.folder;
  }
  for (const k of fileKinds) if ((k.extensions || []).includes(ext)) return k.folder;
  const type = (file.type || '').split('/')[0];
  return { audio: 'music', video: 'videos', image: 'images' }[type] || '';
}

// Uploads the files one after another (the board checks the space for
// each), each with its own row and progress, the total in #up-progress.
let uploading = Promise.resolve();
function uploadFiles(files) {
  files = [...files];
  if (!files.length) { say('up-msg', 'Choose or drop files first.', 'error'); return uploading; }
  const chosen = $('up-folder').value;
  const total = files.reduce((n, f) => n + f.size, 0) || 1;
  let sent = 0;
  const bar = $('up-progress'); bar.hidden = false; bar.value = 0;
  // The rows of earlier uploads that are done make way, the newest 50 kept.
  const list = $('up-list');
  while (list.childElementCount > 50 && list.firstElementChild.dataset.done) list.firstElementChild.remove();
  const rows = files.map((f) => {
    const progress = el('progress', { max: '1', value: '0', 'aria-label': `Upload progress of ${f.name}` });
    const state = el('span', { class: 'state muted' }, 'Waiting');
    const li = el('li', {}, el('span', { class: 'what' }, f.name), progress, state);
    $('up-list').append(li);
    return { f, progress, state, li };
  });
  say('up-msg', `Uploading ${files.length === 1 ? files[0].name : files.length + ' files'}…`);
  const run = async () => {
    const stored = [], failed = [];
    for (const r of rows) {
      const folder = chosen || await folderOf(r.f);
      if (!folder) {
        r.progress.hidden = true;
        r.state.textContent = 'Not sent: its type is not known. Choose its folder above and upload it again.';
        r.state.className = 'state error';
        failed.push(`${r.f.name}: choose its folder`);
        sent += r.f.size;
        r.li.dataset.done = '1';
        continue;
      }
      r.state.textContent = `Uploading to ${folder}…`;
      try {
        const a = await upload(folder, r.f, (p) => { r.progress.value = p; bar.value = (sent + p * r.f.size) / total; });
        r.progress.value = 1;
        r.state.textContent = `Stored in ${folder} (${fmtSize(a.size)})`;
        r.state.className = 'state ok';
        r.li.dataset.folder = folder;
        stored.push({ name: r.f.name, folder, size: a.size });
      } catch (e) {
        r.progress.hidden = true;  // refused or broken: nothing of it was kept
        r.state.textContent = e.message;
        r.state.className = 'state error';
        failed.push(`${r.f.name}: ${e.message}`);
      }
      sent += r.f.size;
      bar.value = sent / total;
      r.li.dataset.done = '1';
    }
    if (failed.length) {
      say('up-msg', (stored.length ? `Stored ${stored.length} of ${files.length}. ` : 'Nothing stored. ') + 'Upload failed: ' + failed.join(' · '), 'error');
    } else if (stored.length === 1) {
      say('up-msg', `Stored ${stored[0].name} in ${stored[0].folder} (${fmtSize(stored[0].size)})`, 'ok');
    } else {
      say('up-msg', `Stored ${stored.length} files: ` + stored.map((x) => `${x.name} in ${x.folder}`).join(', '), 'ok');
    }
    bar.value = 1;
    loaders.files();
  };
  uploading = uploading.then(run, run);
  return uploading;
}
function initFiles() {
  $('up-folder').replaceChildren(el('option', { value: '' }, 'By the file itself'), ...FOLDERS.map((f) => el('option', {}, f)));
  $('upload').addEventListener('submit', (ev) => {
    ev.preventDefault();
    uploadFiles($('up-file').files);
    $('up-file').value = '';
  });
  const zone = $('fi-drop');
  // A file dropped anywhere else would make the browser open it and leave the page.
  for (const t of ['dragover', 'drop']) window.addEventListener(t, (ev) => { if (ev.dataTransfer && [...ev.dataTransfer.types].includes('Files')) ev.preventDefault(); });
  zone.addEventListener('dragover', (ev) => { ev.preventDefault(); zone.classList.add('over'); });
  zone.addEventListener('dragleave', () => zone.classList.remove('over'));
  zone.addEventListener('drop', (ev) => {
    ev.preventDefault();
    zone.classList.remove('over');
    uploadFiles(ev.dataTransfer.files);
  });
}

// ---- remotes
loaders.remotes = async () => {
  loadRemotes();
  try {
    const s = await get('/lyrd/lockstepSystems');
    // Times in the board's zone, named (the phone may be in another).
    table($('re-systems'), (s.systems || []).map((x) => ({ host: x.hostname, address: x.address, mode: x.mode || x.lyrModeString, version: x.version, model: x.model,
      seen: x.lastSeen ? fmtBoard(x.lastSeen, 'full') : x.lastSeenStr || '' })));
  } catch (e) { $('re-systems').replaceChildren(el('caption', { class: 'error' }, e.message)); }
  try {
    const st = await get('/lyrd/lockstepStats');
    // lastReceiveTime is the board's wall clock: its column names the zone.
    table($('re-stats'), (st.systems || []).map((x) => {
      const o = {};
      for (const [k, v] of Object.entries(x)) if (typeof v !== 'object') o[k === 'lastReceiveTime' ? `${k} (${zoneLabel()})` : k] = v;
      return o;
    }));
  } catch (e) { $('re-stats').replaceChildren(el('caption', { class: 'error' }, e.message)); }
};

// ---- outputs, inputs, remaps, live channels, tester
let live;
loaders.outputs = async () => {
  try {
    const o = await get('/ui/api/outputs');
    $('ou-enabled').textContent = o.enabled ? 'enabled' : 'disabled';
    $('ou-ranges').textContent = o.ranges || 'none';
    table($('ou-devices'), (o.devices || []).map((d) => ({ device: d.device, type: d.type, protocol: d.protocol, state: d.open ? 'open' : (d.error || 'opening'), serial: d.serialNumber || '', frames: d.framesWritten })));
  } catch (e) { $('ou-ranges').textContent = e.message; }
  for (const f of ['co-universes.json', 'ci-universes.json', 'channelremap.json']) configEditor(f).load();
};
// What the live stream should carry for the view on show.
function watchLive() {
  if (!live) return;
  const outputs = !$('outputs').hidden;
  const a = Math.max(1, +$('ch-start').value || 1), b = Math.max(a, +$('ch-end').value || a);
  live.setChannels(outputs ? `${a}-${Math.min(b, a + 4095)}` : '');
  live.setPixels(previewVisible());
}
function renderChannels(v) {
  const g = $('ch-grid');
  if (g.childElementCount !== v.values.length || +g.dataset.start !== v.start) {
    g.dataset.start = v.start;
    g.replaceChildren(...v.values.map((_, i) => el('div', {}, el('b', {}, v.start + i), el('span'))));
  }
  v.values.forEach((x, i) => { g.children[i].lastChild.textContent = x; });
}
function initOutputs() {
  $('ou-enable').addEventListener('click', () => post('/lyrd/outputs', { command: 'enable' }).then(loaders.outputs));
  $('ou-disable').addEventListener('click', () => post('/lyrd/outputs', { command: 'disable' }).then(loaders.outputs));
  $('ch-form').addEventListener('submit', (e) => { e.preventDefault(); watchLive(); });
  $('test-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const c = $('t-color').value;
    act('t-msg', () => post('/lyrd/testing', { enabled: 1, mode: $('t-mode').value, channelSet: $('t-set').value,
      colorR: parseInt(c.slice(1, 3), 16), colorG: parseInt(c.slice(3, 5), 16), colorB: parseInt(c.slice(5, 7), 16), chaseValue: 255, chaseSize: 3, cycleMS: 1000 }), 'Test running');
  });
  $('t-stop').addEventListener('click', () => act('t-msg', () => post('/lyrd/testing', { enabled: 0 }), 'Test stopped'));
}

// ---- models and preview
loaders.models = () => loadModels();

// ---- log
loaders.log = showLog;

// ---- settings
loaders.settings = () => loadSettings();

// ---- backup and restore
function initBackup() {
  $('backup').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const q = ['sequences', 'media', 'effects', 'images', 'secrets'].filter((k) => $('bk-' + k).checked).map((k) => k + '=1');
    // A plain navigation: the browser saves the archive as it arrives.
    location.href = '/ui/api/backup' + (q.length ? '?' + q.join('&') : '');
  });
  $('restore').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const file = $('rs-file').files[0];
    if (!file) return;
    if (!confirm(`Replace this board's configuration by ${file.name}? The current one is kept in the backups folder.`)) return;
    const bar = $('rs-progress');
    bar.hidden = false; bar.value = 0;
    try {
      const r = await restore(file, (p) => { bar.value = p; });
      say('rs-msg', r.Message, 'ok');
    } catch (e) { say('rs-msg', 'Not restored, nothing changed: ' + e.message, 'error'); }
    bar.hidden = true;
  });
}

// ---- theme
function initTheme() {
  const saved = localStorage.getItem('lyrd-theme');
  if (saved) document.documentElement.dataset.theme = saved;
  $('theme').addEventListener('click', () => {
    const dark = document.documentElement.dataset.theme ? document.documentElement.dataset.theme === 'dark' : matchMedia('(prefers-color-scheme: dark)').matches;
    document.documentElement.dataset.theme = dark ? 'light' : 'dark';
    localStorage.setItem('lyrd-theme', document.documentElement.dataset.theme);
  });
}

initTheme(); initNow(); initPlaylists(); initSchedule(); initFiles(); initOutputs(); initModels(); initPreview(); initLog(); initSettings(); initBackup(); initClock();
initRemotes({ el, fmtSize });
$('re-reset').addEventListener('click', () => act('re-msg', async () => { await get('/lyrd/lockstepStats?reset=1'); await loaders.remotes(); }, 'Statistics reset'));
live = new Live({ status: renderStatus, log: addLog, channels: renderChannels, pixels: onPixels, state: connState });
window.addEventListener('hashchange', show);
document.addEventListener('visibilitychange', watchLive);
show();
initSecurity(() => { live.open(); show(); });
