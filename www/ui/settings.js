// The settings, in the groups www/settings.json names, with a search over
// names and descriptions; only changed values are sent, each checked by
// the daemon against its description.
import { get, post } from './api.js';
import { $, el, say, nextId } from './dom.js';

let schema = {}, current = {};

function checkValue(d, v) {
  if (v.length > 1024) return 'longer than 1024 characters';
  if (v.includes('=')) return "'=' cannot be stored in a setting";
  if (/^"|"$/.test(v)) return 'cannot start or end with a quote';
  if (d.type === 'checkbox' && v !== '0' && v !== '1') return 'must be 0 or 1';
  if (d.type === 'number') {
    if (!/^-?\d+(\.\d+)?$/.test(v)) return 'must be a number';
    if (d.min !== undefined && +v < +d.min) return 'must be at least ' + d.min;
    if (d.max !== undefined && +v > +d.max) return 'must be at most ' + d.max;
  }
  if (d.type === 'select' && !(Array.isArray(d.options) ? d.options : Object.values(d.options || {})).map(String).includes(v)) return 'must be one of the listed choices';
  return '';
}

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
  input.setAttribute('aria-describedby', id + '-d');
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

export function initSettings() {
  $('se-find').addEventListener('input', filter);
  $('se-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const values = {}; let bad = 0;
    for (const name of Object.keys(schema)) {
      const v = fieldValue(name), err = $('set-' + name + '-e');
      if (v === (current[name] ?? '')) { err.textContent = ''; continue; }
      const why = checkValue(schema[name], v);
      err.textContent = why ? `${name} ${why}` : '';
      if (why) { bad++; err.closest('details').open = true; } else values[name] = v;
    }
    if (bad) { say('se-msg', `Not saved: ${bad} value(s) need fixing (see the red notes).`, 'error'); return; }
    if (!Object.keys(values).length) { say('se-msg', 'Nothing changed.'); return; }
    try {
      const r = await post('/ui/api/settings', { values });
      Object.assign(current, values);
      // The ones that wait for a restart stay listed (with "Restart now") at the top until it happens.
      say('se-msg', r.restart && r.restart.length ? `Saved. ${r.restart.join(', ')} take effect when the board restarts: use "Restart now" above.` : 'Saved; in effect now.', 'ok');
    } catch (e) {
      for (const [n, why] of Object.entries((e.body && e.body.errors) || {})) {
        const x = $('set-' + n + '-e');
        if (x) { x.textContent = `${n} ${why}`; x.closest('details').open = true; }
      }
      say('se-msg', 'Not saved: ' + e.message, 'error');
    }
  });
}
