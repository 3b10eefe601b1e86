// Editors of the configuration files: outputs (co-universes.json), inputs
// (ci-universes.json), channel remaps (channelremap.json) and overlay models
// (model-overlays.json).  Each is a list of cards, some with a list of rows
// (universes).  While editing, the daemon checks the document
// (POST .../check) and its errors and warnings (overlapping channels,
// universes sent twice) show at their fields before anything is saved.
import { get, post, getDoc, putDoc, requestFull } from './api.js';
import { $, el, icon, say, announce, clearErrors, setFieldError, pointerParts, debounce } from './dom.js';
import { buildForm, loadContext } from './forms.js';
import { showVersions } from './versions.js';
import { COLOUR_ORDERS, channelMap, controllerOutput, hasUniverses, modelFromOutput, nextChannel, nextUniverse, outputName, outputSummary, pixelsPerUniverse, sentRanges } from './pixelplan.js';

const num = (key, label, extra = {}) => ({ key, label, type: 'number', step: 1, ...extra });

// The output kinds and their fields come from the daemon's description
// (outputs.json, held against its table of kinds by a unit test): a card's
// fields are the common ones and those of its kind; "@type" limits a
// universe field to some kinds.
let outputKinds = null;
async function loadOutputKinds() {
  if (outputKinds) return;
  const d = await get('outputs.json');
  outputKinds = d.kinds;
  const spec = FILES['co-universes.json'];
  const withUniverses = d.kinds.filter((k) => k.universes).flatMap((k) => k.names);
  spec.itemFields = [
    // Shown when the output sends channels another one sends (see showProblems).
    { key: 'allowOverlap', label: 'Send these channels on purpose too (a mirror)', type: 'checkbox', when: { allowOverlap: [true] } },
    { key: 'type', label: 'Type', type: 'select', default: d.kinds[0].type, options: d.kinds.map((k) => ({ value: k.type, label: k.label })) },
    { key: 'enabled', label: 'Enabled', type: 'checkbox', default: true },
    { key: 'description', label: 'Name', type: 'text', help: 'What it is for people: "Matrix", "Left string".' },
    ...d.kinds.flatMap((k) => k.fields.map((f) => ({ ...f, when: { type: k.names } }))),
  ];
  spec.rows.fields = d.universeFields.map(({ kinds, ...f }) => (kinds ? { ...f, when: { '@type': kinds } } : f));
  spec.rows.when = { type: withUniverses };
}

function shortKind(type) {
  const t = String(type).toLowerCase();
  const kind = (outputKinds || []).find((k) => k.names.includes(t));
  return kind ? kind.short : type;
}
const outputLabel = (o) => `${shortKind(o.type)} output`;

// The outputs as the outputs editor has them (unsaved changes too), else as
// stored; the models likewise.
async function currentDoc(file) {
  const e = editors[file];
  if (e && e.doc) return e.doc;
  try { const r = await getDoc(`/ui/api/config/${file}`); return typeof r.data === 'string' ? {} : r.data; } catch { return {}; }
}

// The map of channels to outputs and models, as a table.
function mapTable(outputs, models) {
  const rows = channelMap(outputs, models, (i) => outputName(outputs, i, shortKind));
  if (!rows.length) return el('p', { class: 'muted' }, 'No channels are sent or shown yet.');
  return el('div', { class: 'scroll', tabindex: '0', role: 'region', 'aria-label': 'Channels to outputs and models' },
    el('table', { class: 'chmap' },
      el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Channels'), el('th', { scope: 'col' }, 'Sent by'), el('th', { scope: 'col' }, 'Models'))),
      el('tbody', {}, rows.map((r) => el('tr', { class: r.overlap ? 'overlap' : '' },
        el('td', {}, `${r.first}-${r.last}`),
        el('td', {}, r.outputs.length ? r.outputs.join(', ') + (r.overlap ? ' (twice)' : '') : 'no output'),
        el('td', {}, r.models.join(', ') || '–'))))));
}

// "Add a pixel controller": its kind, name, address, pixels and colour
// order; the channels and universes follow what is in use.
function controllerPanel(editor) {
  const kinds = (outputKinds || []).filter((k) => hasUniverses({ type: k.type }) || ['ddp', 'spi-pixels'].includes(k.type));
  const draft = editor.draft || (editor.draft = { type: kinds.length ? kinds[0].type : 'universes', name: '', address: '', pixels: 170, order: 'RGB', perUniverse: 170 });
  const universeKinds = kinds.filter((k) => k.universes).map((k) => k.type);
  const plan = el('p', { role: 'status', class: 'plan' });
  const update = () => {
    const doc = editor.doc;
    const o = controllerOutput(draft, doc);
    const after = { channelOutputs: [...doc.channelOutputs, o] };
    const pixels = Number(draft.pixels);
    plan.textContent = Number.isInteger(pixels) && pixels > 0 ? `It will take: ${outputSummary(after, after.channelOutputs.length - 1)}.` : 'Type how many pixels it drives.';
  };
  const form = buildForm([
    { key: 'type', label: 'Kind', type: 'select', options: kinds.map((k) => ({ value: k.type, label: k.label })) },
    { key: 'name', label: 'Name', type: 'text', help: 'For example Matrix or Left string.' },
    { key: 'address', label: 'Address', type: 'text', help: 'The controller\'s IP address; empty: multicast (E1.31) or the nodes that ask (Art-Net).', when: { type: universeKinds } },
    { key: 'address', label: 'Address', type: 'text', required: true, help: 'The controller\'s IP address.', when: { type: ['ddp'] } },
    { key: 'address', label: 'Device', type: 'text', required: true, help: 'For example /dev/spidev0.0.', when: { type: ['spi-pixels'] } },
    { key: 'pixels', label: 'Pixels', type: 'number', min: 1, step: 1, help: 'A 32×8 matrix has 256.' },
    { key: 'order', label: 'Colour order', type: 'select', options: COLOUR_ORDERS },
    { key: 'perUniverse', label: 'Pixels a universe', type: 'number', min: 1, max: 170, step: 1, when: { type: universeKinds },
      help: '170 RGB pixels fill 510 of a universe\'s 512 channels (RGBW: 128).' },
  ], draft, update);
  update();
  return el('fieldset', { class: 'card add-controller' }, el('legend', {}, 'Add a pixel controller'),
    el('p', { class: 'muted' }, 'The channels and universes follow the last channel in use.'), form.node, plan,
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'primary', onclick: () => {
      const pixels = Number(draft.pixels);
      if (!Number.isInteger(pixels) || pixels < 1) { plan.textContent = 'Type how many pixels it drives (a whole number).'; form.inputFor('pixels').focus(); return; }
      const o = controllerOutput(draft, editor.doc);
      editor.doc.channelOutputs.push(o);
      const i = editor.doc.channelOutputs.length - 1;
      editor.draft = { ...draft, name: '', address: hasUniverses(draft) ? draft.address : '' };
      editor.changed(); editor.render();
      announce(`Added ${outputName(editor.doc, i, shortKind)}: ${outputSummary(editor.doc, i)}. Not saved yet.`);
    } }, icon('+'), 'Add controller')));
}

// An output that sends channels another one sends: the sentence at its
// card, a way to move it after what is in use, and the mark for a mirror.
function overlapNote(editor, i, message, warning, withMove = !warning) {
  const doc = editor.doc;
  const to = nextChannel(doc, null, i);
  const move = () => {
    const o = doc.channelOutputs[i];
    const first = Math.min(...sentRanges(doc).filter((r) => r.output === i).map((r) => r.first));
    const by = to - first;
    if (hasUniverses(o)) for (const u of o.universes || []) u.startChannel = (Number(u.startChannel) || 1) + by;
    else o.startChannel = (Number(o.startChannel) || 1) + by;
    editor.changed(); editor.render();
    announce(`Moved to channel ${to}. Not saved yet.`);
  };
  return el('div', { class: `${warning ? 'warn warning-note' : 'error'} overlap-note` }, el('p', {}, message),
    withMove ? el('button', { type: 'button', onclick: move }, `Move it to channel ${to}`) : null);
}

const FILES = {
  'co-universes.json': {
    mount: 'cfg-outputs', listKey: 'channelOutputs', itemName: 'output', addLabel: 'Add output',
    itemFields: [],
    prepare: async () => { await loadOutputKinds(); outputModels = await currentDoc('model-overlays.json'); },
    rows: { key: 'universes', label: 'Universes', itemName: 'universe', fields: [], when: { type: [] }, test: true },
    // A new output starts after the channels and universes in use, with one universe.
    newItem: (doc) => ({ type: 'universes', enabled: true, interface: '', universes: [{ active: true, id: nextUniverse(doc), startChannel: nextChannel(doc),
      channelCount: 512, universeCount: 1, address: '', priority: 100 }] }),
    panel: controllerPanel,
    onKind: (item, doc, i) => {
      if (hasUniverses(item)) {
        if (!Array.isArray(item.universes) || !item.universes.length) {
          item.universes = [{ active: true, id: nextUniverse(doc), startChannel: nextChannel(doc, null, i), channelCount: 512, universeCount: 1, address: '' }];
          if (String(item.type).toLowerCase() === 'universes') item.universes[0].priority = 100;
        }
      } else if ('startChannel' in item) item.startChannel = nextChannel(doc, null, i);
    },
    summary: outputSummary,
    map: (doc) => mapTable(doc, (editors['model-overlays.json'] || {}).doc || outputModels),
    newRow: (item) => {
      const last = (item.universes || [])[item.universes.length - 1];
      return last ? { active: true, id: (+last.id || 0) + (+last.universeCount || 1), startChannel: (+last.startChannel || 1) + (+last.channelCount || 512) * (+last.universeCount || 1),
        channelCount: +last.channelCount || 512, universeCount: 1, address: last.address || '', priority: 100 }
        : { active: true, id: 1, startChannel: 1, channelCount: 512, universeCount: 1, address: '', priority: 100 };
    },
    describe: outputLabel,
  },
  'ci-universes.json': {
    mount: 'cfg-inputs', listKey: 'channelInputs', itemName: 'input group', addLabel: 'Add input group',
    itemFields: [
      { key: 'enabled', label: 'Enabled', type: 'checkbox', default: true },
      { key: 'interface', label: 'Interface', type: 'text', default: '', help: 'Where sACN multicast groups are joined; empty: the one the kernel picks.' },
    ],
    rows: { key: 'universes', label: 'Universes', itemName: 'universe', fields: [
      { key: 'active', label: 'Active', type: 'checkbox', default: true },
      { key: 'protocol', label: 'Protocol', type: 'select', default: 'sacn', options: [{ value: 'sacn', label: 'sACN (E1.31)' }, { value: 'artnet', label: 'Art-Net' }] },
      num('id', 'Id', { min: 0, max: 63999, default: 1 }),
      num('startChannel', 'Start channel', { min: 1, default: 1 }),
      num('channelCount', 'Channel count', { min: 1, max: 512, default: 512 }),
      num('universeCount', 'Universe count', { min: 1, default: 1 }),
    ] },
    newItem: () => ({ enabled: true, interface: '', universes: [] }),
    newRow: () => ({ active: true, protocol: 'sacn', id: 1, startChannel: 1, channelCount: 512, universeCount: 1 }),
    describe: () => 'Input group',
  },
  'channelremap.json': {
    mount: 'cfg-remaps', listKey: 'remaps', itemName: 'remap', addLabel: 'Add remap',
    itemFields: [
      { key: 'name', label: 'Name', type: 'text', default: '' },
      { key: 'active', label: 'Active', type: 'checkbox', default: true },
      num('source', 'Source', { min: 1, default: 1 }),
      num('destination', 'Destination', { min: 1, default: 513 }),
      num('count', 'Count', { min: 1, default: 512 }),
      num('loops', 'Loops', { min: 1, default: 1 }),
    ],
    newItem: () => ({ name: '', active: true, source: 1, destination: 513, count: 512, loops: 1 }),
    describe: (r) => `Remap ${r.name || ''}`.trim(),
  },
  'model-overlays.json': {
    mount: 'cfg-models', listKey: 'models', itemName: 'model', addLabel: 'Add model',
    itemFields: [
      { key: 'Name', label: 'Name', type: 'text', required: true },
      { key: 'Type', label: 'Type', type: 'select', default: 'Channel',
        options: [{ value: 'Channel', label: 'Channels' }, { value: 'Sub', label: 'Part of another model' }, { value: 'FB', label: 'Frame buffer' }] },
      num('StartChannel', 'Start channel', { min: 1, default: 1, when: { Type: ['Channel'] } }),
      num('ChannelCount', 'Channel count', { min: 1, default: 300, when: { Type: ['Channel'] } }),
      num('ChannelCountPerNode', 'Channel count per node', { min: 1, max: 16, default: 3, when: { Type: ['Channel'] } }),
      num('StringCount', 'String count', { min: 1, default: 1, when: { Type: ['Channel'] } }),
      num('StrandsPerString', 'Strands per string', { min: 1, default: 1, when: { Type: ['Channel'] } }),
      { key: 'Orientation', label: 'Orientation', type: 'select', default: 'horizontal', options: ['horizontal', 'vertical'], when: { Type: ['Channel'] } },
      { key: 'StartCorner', label: 'Start corner', type: 'select', default: 'TL', options: ['TL', 'TR', 'BL', 'BR'], when: { Type: ['Channel'] } },
      { key: 'Parent', label: 'Parent', type: 'model', when: { Type: ['Sub'] } },
      num('XOffset', 'X offset', { min: 0, default: 0, when: { Type: ['Sub'] } }),
      num('YOffset', 'Y offset', { min: 0, default: 0, when: { Type: ['Sub'] } }),
      num('Width', 'Width', { min: 1, when: { Type: ['Sub', 'FB'] } }),
      num('Height', 'Height', { min: 1, when: { Type: ['Sub', 'FB'] } }),
      { key: 'Device', label: 'Device', type: 'text', default: '', when: { Type: ['FB'] } },
    ],
    // A new model starts after the channels of the models there are.
    newItem: (doc) => ({ Name: `Model ${(doc.models || []).length + 1}`, Type: 'Channel', StartChannel: nextChannel(null, doc), ChannelCount: 300,
      ChannelCountPerNode: 3, StringCount: 1, StrandsPerString: 1, Orientation: 'horizontal', StartCorner: 'TL' }),
    prepare: async () => { await loadOutputKinds(); modelOutputs = await currentDoc('co-universes.json'); },
    cardExtra: modelSource,
    map: (doc) => mapTable(modelOutputs, doc),
    describe: (m) => `Model ${m.Name || ''}`.trim(),
    after: () => document.dispatchEvent(new CustomEvent('models-changed')),
  },
};

const editors = {};

// The outputs a model can take its channels from (read when the models
// editor loads).
let modelOutputs = {};
let outputModels = {};
function modelSource(editor, item) {
  const outs = (modelOutputs.channelOutputs || []).map((o, i) => [i, o]).filter(([i]) => modelFromOutput(modelOutputs, i));
  if (!outs.length || (item.Type && item.Type !== 'Channel')) return null;
  const id = `ms-${editor.forms.length}-${Math.random().toString(36).slice(2, 7)}`;
  const select = el('select', { id, onchange: () => {
    const i = Number(select.value);
    if (select.value === '') return;
    Object.assign(item, modelFromOutput(modelOutputs, i));
    const o = modelOutputs.channelOutputs[i];
    if (o.description && /^Model \d+$/.test(item.Name || '')) item.Name = o.description;
    editor.changed(); editor.render();
    announce(`The model takes channels ${item.StartChannel}-${item.StartChannel + item.ChannelCount - 1}. Not saved yet.`);
  } }, el('option', { value: '' }, '(type them below)'), outs.map(([i]) => el('option', { value: String(i) }, outputName(modelOutputs, i, shortKind))));
  // A model whose channels are an output's says which.
  const same = outs.find(([i]) => { const m = modelFromOutput(modelOutputs, i); return +item.StartChannel === m.StartChannel && +item.ChannelCount === m.ChannelCount; });
  if (same) select.value = String(same[0]);
  return el('div', { class: 'field' }, el('label', { for: id }, 'Take the channels of'), select);
}

// The channel tester on the channels of one universe.
async function testChannels(first, last, status) {
  const c = $('t-color').value;
  $('t-set').value = `${first}-${last}`;
  try {
    await post('/lyrd/testing', { enabled: 1, mode: $('t-mode').value, channelSet: `${first}-${last}`,
      colorR: parseInt(c.slice(1, 3), 16), colorG: parseInt(c.slice(3, 5), 16), colorB: parseInt(c.slice(5, 7), 16),
      chaseValue: 255, chaseSize: 3, cycleMS: 1000 });
    say(status, `Testing channels ${first}-${last} (${$('t-mode').value}); "Stop test" below ends it.`, 'ok');
  } catch (e) { say(status, e.message, 'error'); }
}

class DocEditor {
  constructor(file) {
    this.file = file;
    this.spec = FILES[file];
    this.root = $(this.spec.mount);
    this.check = debounce(() => this.runCheck(), 350);
  }

  async load() {
    await loadContext(get);
    if (this.spec.prepare) {
      try { await this.spec.prepare(); } catch (e) { this.root.replaceChildren(el('p', { class: 'error' }, e.message)); return; }
    }
    try {
      const r = await getDoc(`/ui/api/config/${this.file}`);
      this.etag = r.etag;
      this.doc = typeof r.data === 'string' ? {} : r.data;
      if (typeof r.data === 'string') this.notice = `${this.file} is not readable as JSON; it is shown empty.`;
    } catch (e) { this.root.replaceChildren(el('p', { class: 'error' }, e.message)); return; }
    if (!Array.isArray(this.doc[this.spec.listKey])) this.doc[this.spec.listKey] = [];
    this.dirty = false;
    this.render();
    if (this.notice) say(this.msg, this.notice, 'error');
    this.runCheck();
  }

  changed() {
    this.dirty = true;
    this.dirtyNote.textContent = 'Not saved yet';
    this.check();
    this.derived();
  }

  render() {
    const list = this.doc[this.spec.listKey];
    this.forms = [];
    this.msg = el('p', { role: 'status', 'data-msg': '' });
    this.dirtyNote = el('span', { class: 'muted' }, this.dirty ? 'Not saved yet' : '');
    const cards = el('div', { class: 'cfg-items' });
    list.forEach((item, i) => cards.append(this.card(item, i)));
    if (!list.length) cards.append(el('p', { class: 'muted' }, `No ${this.spec.itemName}s yet.`));
    this.history = el('div');
    this.mapBox = this.spec.map ? el('div', { class: 'chmap-box' }) : null;
    this.root.replaceChildren(this.spec.panel ? this.spec.panel(this) : '', cards,
      el('div', { class: 'buttons' },
        el('button', { type: 'button', onclick: () => { list.push(this.spec.newItem(this.doc)); this.changed(); this.render(); this.focusLast(); } }, icon('+'), this.spec.addLabel),
        el('button', { type: 'button', class: 'primary', onclick: () => this.save() }, 'Save'),
        el('button', { type: 'button', onclick: () => this.versions() }, 'Earlier versions'),
        this.dirtyNote),
      el('div', { class: 'problems', role: 'alert' }),
      this.msg, this.mapBox ? el('h4', {}, 'Channels') : '', this.mapBox, this.history);
    this.derived();
  }

  // What follows from the document: the channels each card takes, the map.
  derived() {
    if (this.spec.summary) this.forms.forEach((f, i) => { if (f.summary) f.summary.textContent = this.spec.summary(this.doc, i); });
    if (this.mapBox) {
      const box = this.mapBox;
      box.replaceChildren(this.spec.map(this.doc));
    }
  }

  focusLast() {
    const inputs = this.root.querySelectorAll('.cfg-item:last-of-type input, .cfg-item:last-of-type select');
    if (inputs.length) inputs[0].focus();
  }

  card(item, i) {
    const title = `${this.spec.describe(item)} ${i + 1}`;
    const form = buildForm(this.spec.itemFields, item, (field) => {
      if (field.key === 'type' && this.spec.onKind) {
        // A new kind starts after what is in use, as a new output does.
        this.spec.onKind(item, this.doc, i);
        this.changed(); this.render();
        const again = this.forms[i] && this.forms[i].form.inputFor('type');
        if (again) again.focus();
        return;
      }
      this.changed(); this.refreshRows(i);
    });
    const summary = this.spec.summary ? el('p', { class: 'summary' }) : null;
    const named = item.description ? `${title}: ${item.description}` : title;
    const card = el('fieldset', { class: 'cfg-item card', 'data-index': i },
      el('legend', {}, named), summary, this.spec.cardExtra ? this.spec.cardExtra(this, item) : null, form.node);
    const rows = el('div', { class: 'rows' });
    card.append(rows,
      el('div', { class: 'buttons' },
        this.spec.rows ? el('button', { type: 'button', 'aria-label': `Add ${this.spec.rows.itemName} to ${title}`, onclick: () => {
          item[this.spec.rows.key] = item[this.spec.rows.key] || [];
          item[this.spec.rows.key].push(this.spec.newRow(item));
          this.changed(); this.render();
          const added = this.root.querySelectorAll(`.cfg-item[data-index="${i}"] .row-item`);
          if (added.length) added[added.length - 1].querySelector('input, select').focus();
        } }, icon('+'), `Add ${this.spec.rows.itemName}`) : null,
        el('button', { type: 'button', class: 'danger', 'aria-label': `Remove ${title}`, onclick: () => {
          this.doc[this.spec.listKey].splice(i, 1); this.changed(); this.render(); announce(`${title} removed`);
        } }, 'Remove')));
    this.forms[i] = { form, rows: [], rowsBox: rows, item, summary };
    this.renderRows(i);
    return card;
  }

  // The rows of a card (universes), shown only for the kinds that have them.
  renderRows(i) {
    const spec = this.spec.rows;
    const f = this.forms[i];
    if (!spec) return;
    const item = f.item;
    const on = Object.entries(spec.when || {}).every(([k, vs]) => vs.includes(item[k]));
    f.rowsBox.hidden = !on;
    f.rows = [];
    if (!on) { f.rowsBox.replaceChildren(); return; }
    const list = Array.isArray(item[spec.key]) ? item[spec.key] : (item[spec.key] = []);
    const type = String(item.type || '').toLowerCase();
    const fields = spec.fields.map((x) => {
      if (!x.when || !x.when['@type']) return x;
      const { when, ...rest } = x;
      return when['@type'].includes(type) ? rest : null;
    }).filter(Boolean);
    f.rowsBox.replaceChildren(el('h4', {}, spec.label), ...list.map((row, j) => {
      const name = `${spec.itemName} ${j + 1}`;
      const form = buildForm(fields, row, () => this.changed());
      const status = el('p', { role: 'status' });
      f.rows[j] = form;
      return el('fieldset', { class: 'row-item', 'data-row': j }, el('legend', {}, name), form.node,
        el('div', { class: 'buttons' },
          spec.test ? el('button', { type: 'button', 'aria-label': `Test ${name}`, onclick: () => {
            const first = +row.startChannel || 1;
            testChannels(first, first + (+row.channelCount || 512) * (+row.universeCount || 1) - 1, status);
          } }, 'Test') : null,
          el('button', { type: 'button', class: 'danger', 'aria-label': `Remove ${name}`, onclick: () => { list.splice(j, 1); this.changed(); this.render(); } }, 'Remove')),
        status);
    }), list.length ? '' : el('p', { class: 'muted' }, `No ${spec.itemName}s.`));
  }

  refreshRows(i) {
    if (this.spec.rows) this.renderRows(i);
  }

  // Errors and warnings at their fields: /LIST/i/KEY or /LIST/i/ROWS/j/KEY.
  showProblems(problems, warnings) {
    clearErrors(this.root);
    this.forms.forEach((f) => {
      const ack = f.form.inputFor('allowOverlap');
      if (ack) { ack.closest('.field').hidden = f.item.allowOverlap !== true; ack.removeAttribute('aria-describedby'); }
    });
    const other = [];
    const place = (p, warning) => {
      const parts = pointerParts(p.path);
      const f = parts[0] === this.spec.listKey ? this.forms[+parts[1]] : null;
      let input = null;
      let box = f ? this.root.querySelector(`.cfg-item[data-index="${parts[1]}"]`) : null;
      if (f && parts[2] === 'allowOverlap') {
        // Channels another output sends: said on this card, with the mark that allows it.
        const ack = f.form.inputFor('allowOverlap');
        // One card may overlap several outputs: the sentences in the file's order, one way out.
        const said = box.querySelectorAll(':scope > .overlap-note');
        const note = overlapNote(this, +parts[1], p.message, warning, !warning && !said.length);
        (said.length ? said[said.length - 1] : box.querySelector(':scope > .summary') || box.querySelector('legend')).after(note);
        if (ack) {
          ack.closest('.field').hidden = false;
          note.id = note.id || `ov-${parts[1]}`;
          ack.setAttribute('aria-describedby', note.id);
          if (!warning) ack.setAttribute('aria-invalid', 'true');
        }
        return;
      }
      if (f && this.spec.rows && parts[2] === this.spec.rows.key && parts.length >= 4) {
        const row = f.rows[+parts[3]];
        box = this.root.querySelector(`.cfg-item[data-index="${parts[1]}"] .row-item[data-row="${parts[3]}"]`) || box;
        if (row && parts[4]) input = row.inputFor(parts[4]);
      } else if (f && parts[2]) input = f.form.inputFor(parts[2]);
      if (input && !warning) setFieldError(input, p.message);
      else if (input) input.closest('.field').append(el('p', { class: 'warn warning-note' }, p.message));
      else if (box) box.querySelector('legend').after(el('p', { class: warning ? 'warn warning-note' : 'error' }, p.message));
      else other.push(p);
    };
    for (const p of problems) place(p, false);
    for (const p of warnings) place(p, true);
    const box = this.root.querySelector('.problems');
    box.replaceChildren(
      problems.length ? el('p', { class: 'error' }, `${problems.length} ${problems.length === 1 ? 'problem' : 'problems'} to fix before saving (shown at the fields).`) : '',
      warnings.length ? el('p', { class: 'warn' }, `${warnings.length} ${warnings.length === 1 ? 'thing' : 'things'} to look at: they load as written.`) : '',
      ...other.map((p) => el('p', { class: 'error' }, `${p.path || this.file}: ${p.message}`)));
  }

  async runCheck() {
    try {
      const items = this.doc[this.spec.listKey].length;
      const r = await post(`/ui/api/config/${this.file}/check`, this.doc);
      this.showProblems(r.errors || [], r.warnings || []);
      // Counted, so a reader (a test) can tell the verdict on which document is in.
      this.root.dataset.checks = String((+this.root.dataset.checks || 0) + 1);
      this.root.dataset.checkedItems = String(items);
    } catch { /* the save says it again */ }
  }

  async save() {
    try {
      const r = await putDoc(`/ui/api/config/${this.file}`, this.doc, this.etag);
      this.etag = r.etag;
      this.dirty = false;
      this.dirtyNote.textContent = '';
      this.showProblems([], r.data.warnings || []);
      say(this.msg, r.data.restart ? 'Saved. Restart lyrd for it to take effect (inputs are opened at start).' : 'Saved and in use now.', r.data.restart ? 'warn' : 'ok');
      announce(this.msg.textContent);
      if (this.spec.after) this.spec.after();
    } catch (e) {
      if (e.status === 400 && e.body && e.body.errors) {
        this.showProblems(e.body.errors, e.body.warnings || []);
        say(this.msg, `Not saved: ${e.body.errors.length} ${e.body.errors.length === 1 ? 'problem' : 'problems'} to fix.`, 'error');
        const bad = this.root.querySelector('[aria-invalid="true"]');
        if (bad) bad.focus();
      } else say(this.msg, e.message, 'error');
    }
  }

  async versions() {
    try {
      await showVersions(this.history, { kind: 'config', name: this.file, restore: (v) => this.restoreVersion(v) });
    } catch (e) { this.history.replaceChildren(el('p', { class: 'error' }, e.message)); }
  }

  async restoreVersion(version) {
    try {
      await requestFull('POST', `/ui/api/history/config/${this.file}/${version}/restore`, '', this.etag ? { 'If-Match': this.etag } : {});
      await this.load();
      say(this.msg, 'Restored the earlier version.', 'ok');
    } catch (e) { say(this.msg, e.message, 'error'); }
  }
}

export function configEditor(file) {
  if (!editors[file]) editors[file] = new DocEditor(file);
  return editors[file];
}
