// The settings, in the groups www/settings.json names, with a search over
// names and descriptions; only changed values are sent.  The page does not
// judge values itself: the daemon checks each against its description and
// answers 400 with a reason per setting, shown beside the setting, so that
// there is one set of rules and the page can never accept what the board
// refuses (nor refuse what it accepts).
import { get, post } from './api.js';
import { $, el, say, nextId } from './dom.js';

let schema = {}, current = {};

function fieldValue(name) {
  const i = $('set-' + name);
  return i.type === 'checkbox' ? (i.checked ? '1' : '0') : i.value;
}

function field(name, d, secret) {
  const id = 'set-' + name, v = current[name] ?? '';
  let input;
  if (d.type === 'checkbox') input = el('input', { id, type: 'checkbox', checked: v === '1' });
  else if (d.type === 'select') {
    const opts = Array.isArray(d.options) ? d.options.map((o) => [o, o]) : Object.entries(d.options || {}).map(([k, o]) => [o, k]);
    input = el('select', { id }, (opts.some(([o]) => String(o) === v) ? [] : [el('option', { value: v }, v === '' ? '(not set)' : v)]),
      opts.map(([o, label]) => el('option', { value: o }, label)));
    input.value = v;
  } else if (secret) {
    input = el('input', { id, type: 'password', autocomplete: 'off', value: v });
  } else input = el('input', { id, type: 'text', inputmode: d.type === 'number' ? 'decimal' : undefined, value: v, autocomplete: 'off' });
  input.setAttribute('aria-describedby', `${id}-d ${id}-e`);
  return el('div', { class: 'field', 'data-name': (name + ' ' + (d.description || '')).toLowerCase() },
    el('label', { for: id }, name, ' ', d.restart ? el('span', { class: 'tag' }, 'restart') : null),
    input,
    el('p', { id: id + '-d' }, d.description || '', d.default !== undefined ? ` Default: ${d.default === '' ? '(empty)' : d.default}.` : ''),
    el('p', { class: 'error', id: id + '-e', role: 'alert' }));
}

export async function loadSettings() {
  let s;
  try { s = await get('/ui/api/settings'); } catch (e) { say('se-msg', e.message, 'error'); return; }
  schema = s.settings; current = s.values;
  const groups = Array.isArray(s.groups) ? s.groups : [];
  const placed = new Set();
  const boxes = groups.map((g) => {
    const names = (g.settings || []).filter((n) => schema[n] && !placed.has(n));
    names.forEach((n) => placed.add(n));
    return [g.name, g.description, names];
  });
  const rest = Object.keys(schema).filter((n) => !placed.has(n));
  if (rest.length) boxes.push(['Other', '', rest]);
  $('se-fields').replaceChildren(...boxes.filter(([, , names]) => names.length).map(([name, desc, names]) => {
    const head = nextId('g');
    return el('details', { class: 'group', 'data-group': name },
      el('summary', { id: head }, `${name} (${names.length})`),
      desc ? el('p', { class: 'muted' }, desc) : null,
      names.map((n) => field(n, schema[n], (s.secret || []).includes(n))));
  }));
  filter();
}

function filter() {
  const q = $('se-find').value.trim().toLowerCase();
  let shown = 0;
  for (const g of document.querySelectorAll('#se-fields details')) {
    let inGroup = 0;
    for (const f of g.querySelectorAll('.field')) {
      const hit = !q || f.dataset.name.includes(q);
      f.hidden = !hit;
      inGroup += hit ? 1 : 0;
    }
    g.hidden = inGroup === 0;
    if (q) g.open = inGroup > 0;
    shown += inGroup;
  }
  $('se-count').textContent = q ? `${shown} ${shown === 1 ? 'setting matches' : 'settings match'}` : '';
}

// The daemon's reason under the setting it is about ("" clears it).
function showError(name, text) {
  const note = $('set-' + name + '-e');
  if (!note) return;
  note.textContent = text;
  const input = $('set-' + name);
  if (text) {
    // Shown even when the search hid it: a refused value must be seen.
    const group = note.closest('details');
    note.closest('.field').hidden = false;
    group.hidden = false;
    group.open = true;
    input.setAttribute('aria-invalid', 'true');
  } else input.removeAttribute('aria-invalid');
}

export function initSettings() {
  $('se-find').addEventListener('input', filter);
  $('se-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = {};
    for (const name of Object.keys(schema)) {
      showError(name, '');
      const v = fieldValue(name);
      if (v !== (current[name] ?? '')) values[name] = v;
    }
    if (!Object.keys(values).length) { say('se-msg', 'Nothing changed.'); return; }
    try {
      const r = await post('/ui/api/settings', { values });
      Object.assign(current, values);
      // The ones that wait for a restart stay listed (with "Restart now") at the top until it happens.
      say('se-msg', r.restart && r.restart.length ? `Saved. ${r.restart.join(', ')} take effect when the board restarts: use "Restart now" above.` : 'Saved; in effect now.', 'ok');
    } catch (e) {
      // The daemon names each value it refused and why.
      const errors = Object.entries((e.body && e.body.errors) || {});
      for (const [n, why] of errors) showError(n, `${n}: ${why}`);
      say('se-msg', errors.length ? `Not saved: ${errors.length} value(s) need fixing (see the red notes).` : 'Not saved: ' + e.message, 'error');
    }
  });
}
