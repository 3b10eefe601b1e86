// Channels worked out from pixels: which channels each output of
// co-universes.json sends, where the next controller goes, the universes a
// pixel count needs, and the map of channels to outputs and models.  Pure
// functions over the documents (no page, no network), so they are tested
// on their own (tests/js/pixelplan_check.mjs) and the outputs and models
// editors share one reading of the files.  The daemon's check
// (CheckChannelOutputs) stays the judge of what is saved; this reading
// only has to agree with it on the channels an output sends.

export const COLOUR_ORDERS = ['RGB', 'RBG', 'GRB', 'GBR', 'BRG', 'BGR', 'RGBW', 'GRBW'];
const UNIVERSE_KINDS = ['universes', 'e1.31', 'e131', 'artnet', 'art-net'];

const int = (v, d) => {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
  return Number.isInteger(n) ? n : d;
};
const on = (v) => !(v === false || v === 0 || v === '0' || v === 'false');

export function channelsPerPixel(order) {
  return /W/i.test(String(order || '')) ? 4 : 3;
}

// 170 RGB pixels fill 510 of a universe's 512 channels; RGBW pixels 128.
export function pixelsPerUniverse(order) {
  return Math.floor(512 / channelsPerPixel(order));
}

export const hasUniverses = (o) => UNIVERSE_KINDS.includes(String(o && o.type || '').toLowerCase());

// [{first, last, output, row, what}] (1-based, inclusive) of the enabled
// outputs, as the daemon reads them; values it would refuse send nothing.
export function sentRanges(doc) {
  const out = [];
  ((doc && doc.channelOutputs) || []).forEach((o, i) => {
    if (!o || typeof o !== 'object' || !on(o.enabled === undefined ? true : o.enabled)) return;
    const type = String(o.type || '').toLowerCase();
    const push = (start, count, row, what) => {
      if (start >= 1 && count >= 1) out.push({ first: start, last: start + count - 1, output: i, row, what });
    };
    if (hasUniverses(o)) {
      (Array.isArray(o.universes) ? o.universes : []).forEach((u, j) => {
        if (!u || !on(u.active === undefined ? true : u.active)) return;
        const count = int(u.channelCount, 512), repeat = int(u.universeCount, 1), id = int(u.id, 1);
        if (count < 1 || count > 512 || repeat < 1) return;
        push(int(u.startChannel, 0), count * repeat, j, repeat > 1 ? `universes ${id}-${id + repeat - 1}` : `universe ${id}`);
      });
    } else if (type === 'ddp') push(int(o.startChannel, 1), int(o.channelCount, 0), null, 'DDP');
    else if (type === 'spi-pixels') push(int(o.startChannel, 1), int(o.pixelCount, 0) * channelsPerPixel(o.colorOrder), null, 'pixels');
    else if (type === 'serial-dmx') push(int(o.startChannel, 1), int(o.channelCount, 512), null, 'DMX');
  });
  return out;
}

// The first channel after every channel in use (by outputs; by models too
// when given); `skip` leaves one output out (the one being moved).
export function nextChannel(outputs, models, skip = -1) {
  let last = 0;
  for (const r of sentRanges(outputs)) if (r.output !== skip) last = Math.max(last, r.last);
  for (const m of modelRanges(models)) last = Math.max(last, m.last);
  return last + 1;
}

// The universe after the highest one the universe outputs send.
export function nextUniverse(outputs) {
  let next = 1;
  for (const o of (outputs && outputs.channelOutputs) || []) {
    if (!hasUniverses(o)) continue;
    for (const u of Array.isArray(o.universes) ? o.universes : []) next = Math.max(next, int(u.id, 1) + Math.max(1, int(u.universeCount, 1)));
  }
  return next;
}

// The universes of `pixels` pixels from `start`, first id `id`: full
// universes as one repeated row, the rest in a shorter one, so no channel
// of a pixel is split across two universes.
export function universeRows(pixels, order, perUniverse, start, id, extra = {}) {
  const cpp = channelsPerPixel(order);
  const per = Math.max(1, Math.min(int(perUniverse, 0) || pixelsPerUniverse(order), pixelsPerUniverse(order)));
  const rows = [];
  const full = Math.floor(pixels / per), rest = pixels - full * per;
  if (full) rows.push({ active: true, id, startChannel: start, channelCount: per * cpp, universeCount: full, ...extra });
  if (rest) rows.push({ active: true, id: id + full, startChannel: start + full * per * cpp, channelCount: rest * cpp, universeCount: 1, ...extra });
  return rows;
}

// A new output for a pixel controller, placed after what is in use.
//   c: {type, name, address, pixels, order, perUniverse}
export function controllerOutput(c, outputs, models) {
  const pixels = int(c.pixels, 0);
  const order = COLOUR_ORDERS.includes(c.order) ? c.order : 'RGB';
  const start = nextChannel(outputs, models);
  const base = { type: c.type, enabled: true };
  if (c.name) base.description = c.name;
  if (c.type === 'spi-pixels') {
    return { ...base, device: c.address, protocol: c.protocol || 'ws2811', pixelCount: pixels, startChannel: start, colorOrder: order };
  }
  // What the controller drives, for the page to show (the daemon sends the
  // channels as the sequence has them; the controller applies its order).
  base.pixels = { count: pixels, colorOrder: order };
  if (c.type === 'ddp') return { ...base, address: c.address, startChannel: start, channelCount: pixels * channelsPerPixel(order) };
  const extra = { address: c.address || '' };
  if (c.type === 'universes') extra.priority = 100;
  return { ...base, interface: '', universes: universeRows(pixels, order, c.perUniverse, start, nextUniverse(outputs), extra) };
}

// "Channels 1-768, universes 1-2": what an output takes, for its card.
export function outputSummary(doc, i) {
  const rs = sentRanges(doc).filter((r) => r.output === i);
  if (!rs.length) return 'Sends no channels yet.';
  const first = Math.min(...rs.map((r) => r.first)), last = Math.max(...rs.map((r) => r.last));
  const o = doc.channelOutputs[i];
  const parts = [`Channels ${first}-${last}`];
  if (hasUniverses(o)) {
    const ids = [];
    for (const u of o.universes) {
      if (!u || typeof u !== 'object' || !on(u.active === undefined ? true : u.active)) continue;
      for (let k = 0; k < Math.max(1, int(u.universeCount, 1)); k++) ids.push(int(u.id, 1) + k);
    }
    if (ids.length) parts.push(ids.length === 1 ? `universe ${ids[0]}` : `universes ${Math.min(...ids)}-${Math.max(...ids)}`);
  }
  const px = pixelsOf(o);
  if (px.count) parts.push(`${px.count} pixels ${px.order}`);
  return parts.join(', ');
}

// The pixels an output drives: its own keys (a pixel string on SPI) or what
// the controller form recorded.
export function pixelsOf(o) {
  const p = o && typeof o.pixels === 'object' && o.pixels ? o.pixels : {};
  if (String(o && o.type).toLowerCase() === 'spi-pixels') return { count: int(o.pixelCount, 0), order: o.colorOrder || 'RGB' };
  return { count: int(p.count, 0), order: COLOUR_ORDERS.includes(p.colorOrder) ? p.colorOrder : 'RGB' };
}

// A person's name for output i, as its card says it.
export function outputName(doc, i, shortOf = (t) => t) {
  const o = doc.channelOutputs[i];
  const kind = `${shortOf(String(o.type || ''))} output ${i + 1}`;
  return o.description ? `${o.description} (${kind})` : kind;
}

// The channels of the "Channel" models: [{first, last, name}].
export function modelRanges(models) {
  const out = [];
  for (const m of (models && models.models) || []) {
    if (!m || (m.Type && m.Type !== 'Channel')) continue;
    const start = int(m.StartChannel, 1), count = int(m.ChannelCount, 0);
    if (start >= 1 && count >= 1) out.push({ first: start, last: start + count - 1, name: String(m.Name || '') });
  }
  return out;
}

// What a model taking its channels from output i is given.
export function modelFromOutput(doc, i) {
  const rs = sentRanges(doc).filter((r) => r.output === i);
  if (!rs.length) return null;
  const o = doc.channelOutputs[i];
  const first = Math.min(...rs.map((r) => r.first)), last = Math.max(...rs.map((r) => r.last));
  const px = pixelsOf(o);
  const cpp = channelsPerPixel(px.order);
  const pixels = px.count;
  return { StartChannel: first, ChannelCount: pixels ? Math.min(pixels * cpp, last - first + 1) : last - first + 1, ChannelCountPerNode: cpp };
}

// The map: the channels cut where any output or model starts or ends, each
// piece with who sends it and which models show it.  Gaps are left out.
export function channelMap(outputs, models, nameOf = (i) => `output ${i + 1}`) {
  const sent = sentRanges(outputs), shown = modelRanges(models);
  const cuts = new Set();
  for (const r of [...sent, ...shown]) { cuts.add(r.first); cuts.add(r.last + 1); }
  const points = [...cuts].sort((a, b) => a - b);
  const rows = [];
  for (let k = 0; k + 1 < points.length; k++) {
    const first = points[k], last = points[k + 1] - 1;
    const by = [...new Set(sent.filter((r) => r.first <= first && r.last >= last).map((r) => r.output))];
    const ms = shown.filter((m) => m.first <= first && m.last >= last).map((m) => m.name);
    if (!by.length && !ms.length) continue;
    const prev = rows[rows.length - 1];
    const outs = by.map(nameOf);
    // Pieces that differ only in where a universe ends are one row.
    if (prev && prev.last + 1 === first && prev.outputs.join('|') === outs.join('|') && prev.models.join('|') === ms.join('|')) prev.last = last;
    else rows.push({ first, last, outputs: outs, models: ms, overlap: by.length > 1 });
  }
  return rows;
}
