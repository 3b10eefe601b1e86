// The live preview: every overlay model's pixels, as the outputs send them,
// drawn from the event stream's "pixels" events (about twenty a second
// while they change).  The stream carries them only while this view is
// shown and the page is visible.
import { $, el } from './dom.js';

const canvases = new Map();  // model name -> {canvas, ctx, image}
let pending = null;
let drawn = 0;

function decode(b64, rgba) {
  const bin = atob(b64);
  for (let i = 0, j = 0; i + 2 < bin.length; i += 3, j += 4) {
    rgba[j] = bin.charCodeAt(i);
    rgba[j + 1] = bin.charCodeAt(i + 1);
    rgba[j + 2] = bin.charCodeAt(i + 2);
    rgba[j + 3] = 255;
  }
}

function canvasFor(m) {
  let c = canvases.get(m.name);
  if (c && c.canvas.width === m.width && c.canvas.height === m.height) return c;
  const canvas = el('canvas', { width: m.width, height: m.height, role: 'img', 'data-model': m.name,
    'aria-label': `Live pixels of ${m.name}, ${m.width} by ${m.height}` });
  const ctx = canvas.getContext('2d');
  c = { canvas, ctx, image: ctx.createImageData(m.width, m.height) };
  canvases.set(m.name, c);
  return c;
}

// Draws the newest frame once per display frame, however many arrived.
function draw() {
  const frame = pending;
  pending = null;
  if (!frame) return;
  const box = $('pv-models');
  const names = frame.models.map((m) => m.name);
  for (const name of [...canvases.keys()]) if (!names.includes(name)) canvases.delete(name);
  const figures = [];
  for (const m of frame.models) {
    const c = canvasFor(m);
    decode(m.rgb, c.image.data);
    c.ctx.putImageData(c.image, 0, 0);
    let fig = c.canvas.closest('figure');
    if (!fig) fig = el('figure', { class: 'pv' }, c.canvas, el('figcaption', {}, `${m.name} (${m.width} × ${m.height})`));
    figures.push(fig);
  }
  if (box.children.length !== figures.length || figures.some((f, i) => box.children[i] !== f)) box.replaceChildren(...figures);
  $('pv-empty').hidden = frame.models.length > 0;
  drawn++;
  box.dataset.frames = String(drawn);
}

export function onPixels(frame) {
  const first = !pending;
  pending = frame;
  if (first) requestAnimationFrame(draw);
}

export function previewVisible() {
  return !$('preview').hidden && document.visibilityState === 'visible';
}

export function initPreview() {
  $('pv-empty').append(' ', el('a', { href: '#models' }, 'Make one in Models.'));
}
