// The overlay models: their editor (config/model-overlays.json, see
// config.js) and, for the models in use, their state, a fill colour and a
// line of text.
import { get, command } from './api.js';
import { $, el, say } from './dom.js';
import { configEditor } from './config.js';

const STATES = ['Disabled', 'Enabled', 'Transparent', 'TransparentRGB'];

export async function loadModels() {
  configEditor('model-overlays.json').load();
  loadOverlays();
}

async function loadOverlays() {
  let models;
  try { models = await get('/overlays/models'); } catch (e) { $('ov-list').replaceChildren(el('p', { class: 'error' }, e.message)); return; }
  const fonts = await get('/overlays/fonts').catch(() => []);
  if (!models || !models.length) { $('ov-list').replaceChildren(el('p', { class: 'muted' }, 'No overlay models in use.')); return; }
  $('ov-list').replaceChildren(...models.map((m) => {
    const name = m.Name || m.name;
    const msg = el('p', { role: 'status' });
    const run = (cmd, args) => command(cmd, args).then((r) => say(msg, typeof r === 'string' ? r : 'Done', 'ok'))
      .catch((e) => say(msg, e.message, 'error'));
    const state = el('select', { 'aria-label': `State of ${name}`, onchange: (e) => run('Overlay Model State', [name, e.target.value]) },
      STATES.map((s) => el('option', { value: s }, s)));
    state.value = STATES[m.isActive] || 'Disabled';
    const color = el('input', { type: 'color', value: '#ff0000', 'aria-label': `Fill colour of ${name}` });
    const text = el('input', { type: 'text', placeholder: 'Text', 'aria-label': `Text for ${name}` });
    return el('article', { class: 'card' }, el('h4', {}, name),
      el('p', { class: 'muted' }, `${m.width}×${m.height}${m.effectRunning ? ' · effect ' + (m.effectName || '') : ''}`),
      el('div', { class: 'row' }, el('label', {}, 'State', state)),
      el('div', { class: 'row' }, color, el('button', { type: 'button', onclick: () => run('Overlay Model Fill', [name, 'Enabled', color.value]).then(() => { state.value = 'Enabled'; }) }, 'Fill'),
        el('button', { type: 'button', onclick: () => run('Overlay Model Clear', [name]) }, 'Clear')),
      el('div', { class: 'row' }, text, el('button', { type: 'button', onclick: () =>
        run('Overlay Model Text', [name, color.value, fonts[0] || 'DejaVuSans', String(Math.max(4, Math.min(18, m.height || 8))), 'false', 'Right to Left', '10', 'true', text.value]) }, 'Show text')),
      msg);
  }));
}

export function initModels() {
  document.addEventListener('models-changed', loadOverlays);
}
