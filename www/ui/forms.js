// Forms made from descriptions of fields (www/ui/entries.json for the
// playlist entries; the tables of config.js and schedule.js): every field
// writes its value into the edited object as it changes, fields with a
// "when" show only while it holds, and the daemon's messages are shown under
// the field they are about.
import { el, nextId, fmtDuration } from './dom.js';

// What pickers choose from; filled by loadContext().
export const context = { files: {}, playlists: [], models: [], commands: [] };

export async function loadContext(get) {
  const [files, playlists, models, commands] = await Promise.all([
    get('/ui/api/files').catch(() => ({ folders: {} })),
    get('/ui/api/playlists').catch(() => ({ playlists: [] })),
    get('/overlays/models').catch(() => []),
    get('/commands').catch(() => []),
  ]);
  context.files = files.folders || {};
  context.files.media = [...(context.files.music || []), ...(context.files.videos || [])].sort((a, b) => a.name.localeCompare(b.name));
  context.playlists = (playlists.playlists || []).map((p) => p.name);
  context.models = (models || []).map((m) => m.Name || m.name);
  context.commands = (Array.isArray(commands) ? commands : commands.commands || []).filter((c) => !c.hidden);
  return context;
}

export function applies(field, obj) {
  for (const [key, values] of Object.entries(field.when || {})) {
    const v = obj[key] === undefined ? defaultOf(field.siblings, key) : obj[key];
    if (!values.includes(v)) return false;
  }
  return true;
}
function defaultOf(fields, key) {
  const f = (fields || []).find((x) => x.key === key);
  return f ? f.default : undefined;
}

function fileLabel(folder, f) {
  if (folder !== 'sequences' || f.lengthMs === undefined) return f.name;
  return `${f.name} (${fmtDuration(f.lengthMs)}${f.media ? ', media ' + f.media : ''})`;
}

function choices(field) {
  if (field.type === 'file') return (context.files[field.folder] || []).map((f) => [f.name, fileLabel(field.folder, f)]);
  if (field.type === 'playlist') return context.playlists.map((p) => [p, p]);
  if (field.type === 'model') return context.models.map((m) => [m, m]);
  if (field.type === 'command') return context.commands.map((c) => [c.name, c.name]);
  return (field.options || []).map((o) => (typeof o === 'object' ? [String(o.value), o.label] : [String(o), o === '' ? '(none)' : String(o)]));
}

// A select that also keeps a value not (or no longer) among the choices.
function selectFor(field, value, id) {
  const opts = choices(field);
  const v = value === undefined ? '' : String(value);
  const s = el('select', { id });
  if (!opts.some(([o]) => o === v)) s.append(el('option', { value: v }, v === '' ? '(choose)' : `${v} (not on the board)`));
  for (const [o, label] of opts) s.append(el('option', { value: o }, label));
  s.value = v;
  return s;
}

// One field bound to obj[field.key].
function makeField(field, obj, onChange) {
  const id = nextId('f');
  const value = obj[field.key] === undefined ? field.default : obj[field.key];
  let input;
  const kind = field.type || 'text';
  if (kind === 'checkbox') {
    input = el('input', { id, type: 'checkbox', checked: value === true || value === 1 || value === '1' || value === 'true' });
  } else if (['select', 'file', 'playlist', 'model', 'command'].includes(kind)) {
    input = selectFor(field, value, id);
  } else {
    input = el('input', {
      id, type: kind === 'number' ? 'number' : 'text', value: value === undefined ? '' : String(value),
      inputmode: field.inputmode || (kind === 'number' ? 'decimal' : undefined),
      min: field.min, max: field.max, step: field.step, placeholder: kind === 'time' ? 'HH:MM:SS' : field.placeholder,
      autocomplete: 'off', spellcheck: 'false',
    });
  }
  const help = field.help || field.unit ? el('p', { class: 'help', id: id + '-h' }, [field.unit ? `In ${field.unit}. ` : '', field.help || '']) : null;
  if (help) input.setAttribute('aria-describedby', help.id);
  const row = el('div', { class: 'field' + (kind === 'checkbox' ? ' check' : ''), 'data-key': field.key },
    kind === 'checkbox' ? [input, el('label', { for: id }, field.label)] : [el('label', { for: id }, field.label), input], help);
  const read = () => {
    if (kind === 'checkbox') return input.checked;
    const v = input.value;
    if (kind === 'number' || field.numeric) {
      if (v === '') return undefined;
      const n = Number(v);
      return Number.isFinite(n) ? n : v;
    }
    if (v === '' && field.default === undefined && !field.required) return undefined;
    return v;
  };
  const write = () => {
    const v = read();
    if (v === undefined) delete obj[field.key]; else obj[field.key] = v;
  };
  input.addEventListener(kind === 'checkbox' || input.tagName === 'SELECT' ? 'change' : 'input', () => { write(); onChange(field); });
  return { field, row, input, write };
}

// The arguments of the chosen command: one input per argument the
// command describes, labelled by its description.
function makeArgs(field, obj, commandKey, onChange) {
  const box = el('fieldset', { class: 'args', 'data-key': field.key }, el('legend', {}, field.label));
  const render = () => {
    const cmd = context.commands.find((c) => c.name === obj[commandKey]);
    const args = Array.isArray(obj[field.key]) ? obj[field.key].map(String) : [];
    box.replaceChildren(el('legend', {}, field.label));
    const described = cmd ? cmd.args || [] : [];
    const count = Math.max(described.length, args.length);
    if (!count) box.append(el('p', { class: 'muted' }, cmd ? 'This command takes no arguments.' : 'Choose a command first.'));
    for (let i = 0; i < count; i++) {
      const a = described[i] || { name: `Argument ${i + 1}`, type: 'string' };
      const id = nextId('a');
      const v = args[i] !== undefined ? args[i] : a.default !== undefined ? String(a.default) : '';
      let input;
      if (a.type === 'bool') input = el('select', { id }, ['true', 'false'].map((o) => el('option', { value: o }, o)));
      else if (Array.isArray(a.contents) && a.contents.length) input = el('select', { id }, a.contents.map((o) => el('option', { value: o }, o)));
      else if (a.type === 'color') input = el('input', { id, type: 'color' });
      else input = el('input', { id, type: a.type === 'int' ? 'number' : 'text', min: a.min, max: a.max, autocomplete: 'off' });
      input.value = v;
      if (input.tagName === 'SELECT' && input.value !== v) input.value = input.options[0].value;
      const store = () => {
        const list = Array.isArray(obj[field.key]) ? obj[field.key].map(String) : [];
        while (list.length < i) list.push('');
        list[i] = input.value;
        obj[field.key] = list;
        onChange(field);
      };
      if (args[i] === undefined) store();
      input.addEventListener('change', store);
      input.addEventListener('input', store);
      box.append(el('div', { class: 'field', 'data-key': `${field.key}/${i}` }, el('label', { for: id }, a.description || a.name), input));
    }
  };
  render();
  return { field, row: box, input: box, write: () => {}, render };
}

// Builds the form of `fields` over obj.  onChange(field) after every edit.
// Returns {node, inputFor(key), refresh()}.
export function buildForm(fields, obj, onChange = () => {}) {
  const node = el('div', { class: 'form' });
  const made = [];
  const withSiblings = fields.map((f) => ({ ...f, siblings: fields }));
  const commandKey = (withSiblings.find((f) => f.type === 'command') || {}).key;
  // Two fields may share a key under different conditions (a "protocol"
  // whose choices depend on the type): the one that applies owns the value,
  // and takes it over from its own input when it comes into view.
  const shared = (m) => made.some((o) => o !== m && o.field.key === m.field.key);
  const refresh = () => {
    const states = made.map((m) => ({ m, on: applies(m.field, obj), was: !m.row.hidden }));
    const live = new Set(states.filter((x) => x.on).map((x) => x.m.field.key));
    for (const { m, on, was } of states) {
      m.row.hidden = !on;
      if (!on) {
        if (!live.has(m.field.key)) delete obj[m.field.key];
      } else if (m.field.type !== 'args' && shared(m) && !was) {
        // A value the other field left that this one does not offer goes back to the default.
        if (m.input.tagName === 'SELECT' && m.field.options && !choices(m.field).some(([o]) => o === m.input.value))
          m.input.value = String(m.field.default === undefined ? '' : m.field.default);
        m.write();
      } else if (m.field.type !== 'args' && obj[m.field.key] === undefined && m.field.default !== undefined) {
        m.write();
      }
    }
  };
  const changed = (field) => {
    if (field.type === 'command') { const a = made.find((m) => m.field.type === 'args'); if (a) { obj[a.field.key] = []; a.render(); } }
    if (field.media && field.type === 'file') pairMedia(field, obj, made);
    if (withSiblings.some((f) => f.when && f.when[field.key])) refresh();
    onChange(field);
  };
  for (const f of withSiblings) {
    const m = f.type === 'args' ? makeArgs(f, obj, commandKey, changed) : makeField(f, obj, changed);
    made.push(m);
    node.append(m.row);
  }
  refresh();
  return {
    node,
    inputFor: (key) => { const m = made.find((x) => x.field.key === key); return m ? m.input : null; },
    refresh,
  };
}

// Picking a sequence fills in the media its "mf" header names, when the
// board has that file.
function pairMedia(field, obj, made) {
  const seq = (context.files.sequences || []).find((f) => f.name === obj[field.key]);
  if (!seq || !seq.media) return;
  const target = made.find((m) => m.field.key === field.media);
  if (!target || !(context.files.media || []).some((f) => f.name === seq.media)) return;
  target.input.value = seq.media;
  target.write();
}
