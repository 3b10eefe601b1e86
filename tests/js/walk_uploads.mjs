// A step of a newcomer's walk through the page: three files dropped on the
// Files view at once (a sequence, its song and a video) each land in their
// own folder, told from the file itself (the sequence by its header, the
// song and the video by their type), with a progress row per file.
//
//   import { run } from './walk_uploads.mjs';
//   await run(page, { base, token, shot: async (name) => ... });
//
// `page` shows the board's page (logged in when the board has a token);
// `token` is used only for the checks' own reads of the board.  Every
// finding is a CHECK line (checks.mjs); returns the names it dropped, by
// folder.
import { check } from './checks.mjs';

const T = 30000;

// A sequence the board can open: its fixed header, an "mf" record naming
// its media, then `frames` frames of `channels` channels.
export function sequenceBytes(channels, frames, stepMs, media) {
  const mf = new TextEncoder().encode(media + '\0');
  const headerSize = 24 + 4 + mf.length;
  const out = new Uint8Array(headerSize + channels * frames);
  const v = new DataView(out.buffer);
  out.set([76, 83, 69, 81], 0);  // "LSEQ"
  v.setUint16(4, 1, true); v.setUint16(6, 0, true);
  v.setUint32(8, headerSize, true); v.setUint32(12, channels, true); v.setUint32(16, frames, true);
  v.setUint16(20, stepMs, true); v.setUint16(22, 1, true);
  v.setUint16(24, 4 + mf.length, true); out.set([109, 102], 26);  // "mf"
  out.set(mf, 28);
  for (let i = headerSize; i < out.length; i++) out[i] = (i * 7) & 0xff;
  return out;
}

// A short mono 8 kHz tone as a WAV file.
export function wavBytes(seconds = 1) {
  const rate = 8000, n = rate * seconds;
  const out = new Uint8Array(44 + 2 * n);
  const v = new DataView(out.buffer);
  const text = (at, s) => [...s].forEach((c, i) => { out[at + i] = c.charCodeAt(0); });
  text(0, 'RIFF'); v.setUint32(4, 36 + 2 * n, true); text(8, 'WAVE');
  text(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  text(36, 'data'); v.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) v.setInt16(44 + 2 * i, Math.round(8000 * Math.sin(i * 2 * Math.PI * 440 / rate)), true);
  return out;
}

// The start of an MP4 ("ftyp" box); the board judges a video by its type.
export function videoBytes() {
  const out = new Uint8Array(4096);
  out.set([0, 0, 0, 24, 102, 116, 121, 112, 109, 112, 52, 50], 0);  // ....ftypmp42
  return out;
}

// Drops `files` ([{name, type, bytes}]) on the element as a person's drag would.
export async function drop(page, selector, files) {
  const payload = files.map((f) => ({ name: f.name, type: f.type, data: Buffer.from(f.bytes).toString('base64') }));
  const dt = await page.evaluateHandle((list) => {
    const t = new DataTransfer();
    for (const f of list) {
      const bin = atob(f.data);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      t.items.add(new File([bytes], f.name, { type: f.type }));
    }
    return t;
  }, payload);
  await page.dispatchEvent(selector, 'dragover', { dataTransfer: dt });
  await page.dispatchEvent(selector, 'drop', { dataTransfer: dt });
}

export async function boardFiles(page, token) {
  return page.evaluate(async (tok) => {
    const r = await fetch('/ui/api/files', { headers: tok ? { Authorization: `Bearer ${tok}` } : {} });
    return r.json();
  }, token || '');
}

export async function run(page, ctx) {
  const stamp = Date.now().toString(36);
  const names = { sequences: `drop-${stamp}.lseq`, music: `drop-${stamp}.wav`, videos: `drop-${stamp}.mp4` };
  await page.evaluate(() => { location.hash = '#files'; });
  await page.waitForSelector('#files:not([hidden])', { timeout: T });
  await page.waitForFunction(() => document.querySelector('#up-folder option[value=""]'), null, { timeout: T });
  await page.selectOption('#up-folder', '');  // each file's own folder
  // The sequence names its song; the names say nothing of the folders.
  await drop(page, '#fi-drop', [
    { name: names.sequences, type: '', bytes: sequenceBytes(48, 40, 50, names.music) },
    { name: names.music, type: 'audio/wav', bytes: wavBytes(1) },
    { name: names.videos, type: 'video/mp4', bytes: videoBytes() },
  ]);
  await page.waitForFunction(() => /^(Stored \d+ files|Nothing stored|Stored \d+ of)/.test(document.getElementById('up-msg').textContent)
    || /failed/.test(document.getElementById('up-msg').textContent), null, { timeout: T });
  const msg = await page.textContent('#up-msg');
  check('three dropped files stored', msg.startsWith('Stored 3 files'), msg);
  const rows = await page.$$eval('#up-list li', (lis) => lis.map((li) => ({
    name: li.querySelector('.what').textContent, folder: li.dataset.folder || '',
    progress: li.querySelector('progress').value, label: li.querySelector('progress').getAttribute('aria-label') })));
  for (const [folder, name] of Object.entries(names)) {
    const row = rows.find((r) => r.name === name);
    check(`dropped ${name}: its row says ${folder}, its progress full`, row && row.folder === folder && row.progress === 1
      && row.label === `Upload progress of ${name}`, JSON.stringify(row));
  }
  const listed = await boardFiles(page, ctx.token);
  for (const [folder, name] of Object.entries(names)) {
    const where = Object.keys(listed.folders).filter((f) => listed.folders[f].some((x) => x.name === name));
    check(`dropped ${name} is in ${folder} on the board`, where.length === 1 && where[0] === folder, where.join(','));
  }
  const seq = (listed.folders.sequences || []).find((x) => x.name === names.sequences);
  check('the dropped sequence opens and names its song', seq && seq.media === names.music && seq.lengthMs === 2000, JSON.stringify(seq));
  await page.waitForFunction((n) => document.getElementById('fi-list').textContent.includes(n), names.videos, { timeout: T });
  if (ctx.shot) await ctx.shot('files-dropped');
  return names;
}
