// The newcomer's walk: a new show builder with a phone in New York and a
// board in Berlin, from an empty media folder to a show scheduled "sunset
// to 22:00", in the order someone new to the board would go, by clicking
// (no channel number is ever typed, no shell after the daemon started).
// Run inside the board's network namespace by tests/system/test_newcomer.py,
// which makes the daemon log as fast as this script asks ("LOAD <lines a
// second>") and checks from outside what the walk prints for it:
//   SUN <latitude> <longitude>            the place the page saved
//   PREVIEW <start text>|<end text>       the page's 7-day preview, as shown
// One line per check ("CHECK <name> ok|FAIL <detail>"), then a table of the
// steps, then "CHECKS DONE <n> failed".
//   node newcomer_check.mjs BASE_URL SCREENSHOT_DIR FILES_DIR
// FILES_DIR holds show.lseq (its header names song.wav) and song.wav.
//
// Two steps come from modules of their own, run when they are there:
// walk_uploads.mjs (several files dropped at once) and walk_pixels.mjs
// (outputs and models in pixels, an overlap refused).  Each exports
// run(page, ctx) with ctx = { base, token, shot(name), files, check }.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as checks from './checks.mjs';
import { axeFindings, check, launch } from './checks.mjs';

const [base, shots, files] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const ZONE = 'Europe/Berlin';
const VIEWS = ['now', 'playlists', 'schedule', 'files', 'outputs', 'models', 'preview', 'remotes', 'log', 'settings'];
const SIZES = [[390, 844], [1366, 900]];
const KEEP = 2000;                 // the page's cap on log lines (www/ui/log.js)
const CLICK_TARGET_MS = 200;       // the figure: reported in the table
const CLICK_BOUND_MS = 5000;       // asserted: a page that froze misses it by far
const T = 15000;
mkdirSync(shots, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const browser = await launch();
// en-US pinned: the test reads the preview's dates back as text.
const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1,
  timezoneId: 'America/New_York', locale: 'en-US' });
const page = await context.newPage();
const consoleErrors = [];
page.on('pageerror', (e) => consoleErrors.push(String(e)));
page.on('dialog', (d) => d.accept());
page.on('console', (m) => { if (/Content Security Policy|Refused to (load|execute|apply|connect|frame)/.test(m.text())) consoleErrors.push(m.text()); });

const api = (method, path, body) => page.evaluate(async ([m, p, b]) => {
  const r = await fetch(p, { method: m, body: b === undefined ? undefined : JSON.stringify(b), headers: { 'X-Lyrd-Page': '1' } });
  return { status: r.status, body: await r.text() };
}, [method, path, body]);
const status = async () => JSON.parse((await api('GET', '/lyrd/status')).body);
async function visit(view) {
  await page.click(`nav a[href="#${view}"]`, { timeout: T });
  await page.waitForSelector(`#${view}:not([hidden])`, { timeout: T });
}
async function shot(name) { await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true }); }
const text = (sel) => page.locator(sel).first().textContent({ timeout: T });
const waitText = (sel, part, timeout = T) => page.waitForFunction(([s, p]) => {
  const e = document.querySelector(s);
  return e && e.textContent.includes(p);
}, [sel, part], { timeout });
async function axe(name) {
  const r = await axeFindings(page);
  check(`axe ${name}`, r.length === 0, r.join('; '));
}

// Times of day shown without the board's zone beside them: in the same
// line, the column's heading, or the label of the region holding them.
// Durations (the entry's elapsed and remaining time) are not times of day.
function unlabelledTimes() {
  return page.evaluate((zone) => {
    const TIME = /\b([01]?\d|2[0-4]):[0-5]\d(:[0-5]\d)?\b/;
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const e = n.parentElement;
      if (!e || !TIME.test(n.data) || e.closest('option, script, style, .progress-row') || !e.checkVisibility()) continue;
      const line = e.closest('p, dd, li, summary, td, th, caption, label, h2, h3, h4, .badge, .entry-row, div');
      if (line && line.textContent.includes(zone)) continue;
      const cell = e.closest('td');
      if (cell) {
        const head = cell.closest('table').querySelectorAll('thead th')[cell.cellIndex];
        if (head && head.textContent.includes(zone)) continue;
      }
      const region = e.closest('[aria-label]');
      if (region && region.getAttribute('aria-label').includes(zone)) continue;
      out.push(`${e.closest('[id]') ? '#' + e.closest('[id]').id : e.tagName}: ${n.data.trim().slice(0, 60)}`);
    }
    return out;
  }, ZONE);
}

// ---- the table at the end: each step, what became of it
const steps = [];
async function step(name, f) {
  const before = checks.failures;
  let note = '';
  try { note = (await f()) || ''; } catch (e) { check(name, false, String(e.message || e).split('\n')[0]); }
  steps.push({ name, result: checks.failures === before ? 'passed' : 'FAILED', note });
}
// A step whose clicks live in a module of its own (the Files and Outputs
// walks), shared with that view's own browser test.
async function moduleStep(name, file) {
  const path = join(here, file);
  await step(name, async () => {
    const mod = await import(pathToFileURL(path).href);
    const ctx = { base, token: '', files, check, shot: (n) => shot(`${n}-390x844`) };
    await mod.run(page, ctx);
    return file;
  });
}

await step('an empty board opens', async () => {
  await page.goto(base + '/', { waitUntil: 'domcontentloaded', timeout: T });
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: T });
  await page.waitForFunction(() => document.getElementById('st-status').textContent === 'idle', null, { timeout: T });
  const f = JSON.parse((await api('GET', '/ui/api/files')).body);
  const held = Object.entries(f.folders).filter(([, l]) => l.length).map(([k]) => k);
  check('the media folders start empty', held.length === 0, held.join(' '));
  await visit('playlists');
  await waitText('#pl-list', 'No playlists yet');
  await shot('empty-board-390x844');
});

let uptime = 0;
await step('time zone and place, in effect without a restart', async () => {
  await visit('schedule');
  // Sun-timed shows need the place: the card is open by itself while it is missing.
  await page.waitForFunction(() => document.getElementById('clock-box').open, null, { timeout: T });
  await waitText('#ck-sun', 'Location not set');
  await page.fill('#ck-zone', ZONE);
  await page.click('#clock-card button[type=submit]');
  await waitText('#ck-msg', 'in effect now');
  await waitText('#board-clock', ZONE);
  // The zone's own city is offered as the place: one tap.
  await page.waitForSelector('#ck-zone-place:not([hidden])', { timeout: T });
  check('the zone\'s city is offered', (await text('#ck-zone-place')).includes('Berlin'), await text('#ck-zone-place'));
  await page.click('#ck-zone-place');
  await page.click('#clock-card button[type=submit]');
  await waitText('#ck-sun', 'Sunrise');
  const sun = await text('#ck-sun');
  check('sunrise and sunset shown in the board\'s zone', sun.includes(`(${ZONE})`), sun);
  const s = await status();
  uptime = +s.uptimeTotalSeconds;
  check('the place is in effect', s.board.location.set === true && s.board.timeZone === ZONE, JSON.stringify(s.board).slice(0, 200));
  check('nothing waits for a restart', (s.restartNeeded || []).length === 0 && await page.locator('#restart-bar').isHidden(), JSON.stringify(s.restartNeeded));
  console.log(`SUN ${await page.inputValue('#ck-lat')} ${await page.inputValue('#ck-lon')}`);
  await shot('clock-and-place-390x844');
  await axe('clock and place');
  return sun;
});

async function uploadOne(folder, name) {
  // The folder picker, where the form still has one; the file list is the proof.
  if (await page.locator('#up-folder').isVisible().catch(() => false)) await page.selectOption('#up-folder', folder);
  await page.setInputFiles('#up-file', join(files, name));
  const submit = page.locator('#upload button[type=submit]');
  if (await submit.count()) await submit.click();
  await waitText('#fi-list', name, 30000);
}
await moduleStep('three files dropped at once land in their folders', 'walk_uploads.mjs');
await step('the show\'s song and sequence uploaded', async () => {
  await visit('files');
  await uploadOne('sequences', 'show.lseq');
  await uploadOne('music', 'song.wav');
  const f = JSON.parse((await api('GET', '/ui/api/files')).body).folders;
  check('each in its folder', f.sequences.some((x) => x.name === 'show.lseq') && f.music.some((x) => x.name === 'song.wav'),
    JSON.stringify(f).slice(0, 200));
  await shot('files-uploaded-390x844');
});
await moduleStep('a 32x8 matrix and two 170-pixel strings, an overlap refused', 'walk_pixels.mjs');

await step('a playlist pairing the sequence with its song', async () => {
  await visit('playlists');
  await page.getByRole('button', { name: 'New playlist' }).click();
  const ed = page.locator('#pl-editor');
  await ed.getByLabel('Name', { exact: true }).fill('yard');
  const main = ed.locator('section[data-section="mainPlaylist"]');
  await main.getByRole('button', { name: 'Add entry' }).click();
  const first = main.locator('li.entry').nth(0);
  await first.getByLabel('Kind', { exact: true }).selectOption('both');
  await first.getByLabel('Sequence name', { exact: true }).selectOption('show.lseq');
  check('the song paired from the sequence', (await first.getByLabel('Media name', { exact: true }).inputValue()) === 'song.wav');
  await ed.getByRole('button', { name: 'Save', exact: true }).click();
  await waitText('#pl-problems', 'Saved yard');
  await shot('playlist-built-390x844');
  await axe('playlist editor');
  await ed.getByRole('button', { name: 'Close' }).click();
  await waitText('#pl-list', 'yard');
});

await step('scheduled "sunset to 22:00", placed at Berlin\'s sunset', async () => {
  await visit('schedule');
  await page.getByRole('button', { name: 'New schedule entry' }).click();
  const entry = page.locator('#sc-list li.entry').first();
  check('the playlist is chosen', (await entry.getByLabel('Playlist', { exact: true }).inputValue()) === 'yard');
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await entry.getByLabel('Enabled', { exact: true }).check();
  await entry.getByLabel('Start time', { exact: true }).fill('SunSet');
  await entry.getByLabel('End time', { exact: true }).fill('22:00:00');
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await waitText('#sc-msg', 'Saved');
  await page.waitForFunction(() => document.querySelectorAll('#sc-preview tbody tr').length > 0, null, { timeout: T });
  const head = await text('#sc-preview thead');
  check('the preview names the board\'s zone', head.includes(ZONE), head);
  const rows = await page.$$eval('#sc-preview tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
  for (const r of rows) console.log(`PREVIEW ${r[0]}|${r[1]}`);
  check('the preview lists a week of evenings', rows.length >= 6 && rows.every((r) => r[1].includes('22:00:00')), `${rows.length} rows`);
  // The page's first start is the board's own first start, to the minute.
  // The scheduler takes up the saved file on its own thread: a moment later.
  let items = [];
  for (const until = Date.now() + T; !items.length && Date.now() < until; await sleep(300)) {
    items = JSON.parse((await api('GET', '/lyrd/schedule')).body).schedule.items || [];
  }
  const fmt = new Intl.DateTimeFormat('en-US', { timeZone: ZONE, weekday: 'short', year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  // The board expands the whole week, days gone by included; the preview
  // lists what has not ended yet.
  const boardNow = (await status()).board.now;
  const coming = items.filter((it) => it.endTime > boardNow).sort((a, b) => a.startTime - b.startTime);
  const boardFirst = coming.length ? fmt.format(new Date(coming[0].startTime * 1000)) : '(none)';
  check('page and board agree on the next start', rows.length > 0 && rows.some((r) => r[0] === boardFirst), `page ${rows[0] && rows[0][0]}, board ${boardFirst}`);
  const left = await unlabelledTimes();
  check('every time in the schedule view names the zone', left.length === 0, left.join('; '));
  await shot('schedule-sunset-390x844');
  await axe('schedule');
  // Now playing says when the show comes next, with the zone.
  await visit('now');
  await waitText('#st-next', 'yard');
  const next = await text('#st-next');
  check('the next show\'s time in Now playing', /\d\d:\d\d/.test(next) && next.includes(`(${ZONE})`), next);
  return rows[0] ? `first ${rows[0][0]} (${ZONE})` : '';
});

await step('a show without sound is a warning and degraded health', async () => {
  await visit('playlists');
  await page.getByRole('button', { name: 'Play once: yard' }).click();
  await page.waitForSelector('#now:not([hidden])', { timeout: T });
  await page.waitForSelector('#st-warnings:not([hidden])', { timeout: 30000 });
  await waitText('#st-warnings', 'No sound', 30000);
  const warning = await text('#st-warnings');
  check('the warning names the song', warning.includes('song.wav'), warning);
  const h = await api('GET', '/healthz');
  check('/healthz says degraded', h.status === 503 && h.body.startsWith('degraded'), `${h.status} ${h.body.slice(0, 120)}`);
  check('the page\'s health says so', (await text('#st-health')).length > 1 && await page.locator('#st-health.error').count() === 1, await text('#st-health'));
  const left = await unlabelledTimes();
  check('every time in Now playing names the zone', left.length === 0, left.join('; '));
  await shot('now-without-sound-390x844');
  await axe('now playing without sound');
  await page.getByRole('button', { name: '■ Stop now' }).click();
  await page.waitForFunction(() => document.getElementById('st-status').textContent === 'idle', null, { timeout: T });
  return `${h.status} ${h.body.split('\n')[0].slice(0, 60)}`;
});

await step('a setting that needs a restart, applied with "Restart now"', async () => {
  await visit('settings');
  await page.waitForSelector('#se-fields details', { timeout: T });
  await page.fill('#se-find', 'hostname');
  await page.fill('#set-HostName', 'yard-board');
  await page.click('#se-form button[type=submit]');
  await waitText('#se-msg', 'Saved');
  await page.waitForSelector('#restart-bar:not([hidden])', { timeout: T });
  check('the restart bar names the setting', (await text('#restart-what')).includes('HostName'), await text('#restart-what'));
  await shot('restart-waiting-390x844');
  await Promise.all([page.waitForNavigation({ timeout: 90000 }), page.click('#restart-now')]);
  await page.waitForSelector('#settings:not([hidden])', { timeout: T });
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: 30000 });
  const after = JSON.parse((await api('GET', '/ui/api/settings')).body).values.HostName;
  check('the restart applied it', after === 'yard-board', after);
  const s = await status();
  check('the board ran again, zone and place kept', +s.uptimeTotalSeconds < uptime + 600 && s.board.timeZone === ZONE &&
    s.board.location.set === true && (s.restartNeeded || []).length === 0, JSON.stringify(s.board).slice(0, 160));
  check('nothing waits for a restart any more', await page.locator('#restart-bar').isHidden());
});

// ---- the Log view under 1,000 lines a second
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable');
const browserCdp = await browser.newBrowserCDPSession();
async function heapMb() {
  const m = (await cdp.send('Performance.getMetrics')).metrics.find((x) => x.name === 'JSHeapUsedSize');
  return m ? m.value / 1048576 : 0;
}
// The page's renderer: the busiest one (a spare renderer idles).
async function rendererRssMb() {
  const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
  const r = processInfo.filter((p) => p.type === 'renderer').sort((a, b) => b.cpuTime - a.cpuTime)[0];
  try { return +/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${r.id}/status`, 'utf8'))[1] / 1024; } catch { return 0; }
}
// From the click's input event to the frame after its handlers, by the page's clock.
async function timedClick(selector) {
  await page.evaluate(() => { window.__clickMs = -1; });
  await page.click(selector, { timeout: 60000 });
  return (await page.waitForFunction(() => window.__clickMs >= 0 && window.__clickMs, null, { timeout: 60000 })).jsonValue();
}
let logFigures = null;
await step('the Log view at 1,000 lines a second', async () => {
  await visit('log');
  await page.evaluate(() => {
    document.addEventListener('click', (e) => {
      const t = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => { window.__clickMs = performance.now() - t; }, 0));
    }, true);
  });
  console.log('LOAD 1000');
  await sleep(2000);
  const n0 = +(await page.getAttribute('#lo-text', 'data-received')) || 0, t0 = Date.now();
  const clicks = [], rss = [];
  let maxLines = 0;
  for (let i = 0; i < 8; i++) {
    await sleep(1000);
    rss.push({ at: Date.now(), mb: await rendererRssMb() });
    // Follow off, then on again: the second click lays out up to the cap's lines.
    clicks.push(await timedClick('#lo-follow'));
    if (!(await page.isChecked('#lo-follow'))) clicks.push(await timedClick('#lo-follow'));
    maxLines = Math.max(maxLines, await page.$eval('#lo-text', (b) => b.childElementCount));
  }
  const secs = (Date.now() - t0) / 1000;
  const n1 = +(await page.getAttribute('#lo-text', 'data-received')) || 0;
  const heap = await heapMb();
  console.log('LOAD 0');
  clicks.sort((a, b) => a - b);
  // Growth over the second half: the first seconds fill the page up to its cap.
  const mid = rss[rss.length >> 1], last = rss[rss.length - 1];
  logFigures = { perSecond: Math.round((n1 - n0) / secs), clickMedian: clicks[Math.floor(clicks.length / 2)], clickMax: clicks[clicks.length - 1],
    rss: last.mb, rssGrowth: (last.mb - mid.mb) / Math.max(1, (last.at - mid.at) / 1000), heap, lines: maxLines, secs };
  const rss1 = last.mb;
  check('the lines reach the page', n1 > n0, `${n0} -> ${n1}`);
  check('the page keeps at most its cap of lines', maxLines > 0 && maxLines <= KEEP, String(maxLines));
  check('the page answers every click', logFigures.clickMax < CLICK_BOUND_MS, `${logFigures.clickMax.toFixed(0)} ms`);
  check('the renderer\'s memory is bounded', heap < 200 && rss1 < 1000, `heap ${heap.toFixed(1)} MB, rss ${rss1.toFixed(0)} MB`);
  const left = await unlabelledTimes();
  check('the log\'s times name the zone', left.length === 0, left.slice(0, 3).join('; '));
  return `${logFigures.perSecond} lines/s reached the page`;
});

for (const [w, h] of SIZES) {
  await step(`every view at ${w}x${h}, clean for axe-core`, async () => {
    await page.setViewportSize({ width: w, height: h });
    for (const v of VIEWS) {
      await visit(v);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(shots, `${v}-${w}x${h}.png`), fullPage: true });
      await axe(`${v} at ${w}x${h}`);
      const left = await unlabelledTimes();
      check(`every time in ${v} at ${w}x${h} names the zone`, left.length === 0, left.slice(0, 4).join('; '));
    }
  });
}

check('no script errors', consoleErrors.length === 0, consoleErrors.join('; '));
await browser.close();

// The table of the walk.
const pad = (s, n) => String(s).padEnd(n);
console.log('WALK ' + pad('step', 62) + pad('result', 15) + 'note');
for (const s of steps) console.log('WALK ' + pad(s.name, 62) + pad(s.result, 15) + s.note);
if (logFigures) {
  const f = logFigures;
  console.log(`WALK log: click answered in ${f.clickMedian.toFixed(0)} ms (median), ${f.clickMax.toFixed(0)} ms (slowest); ` +
    `target ${CLICK_TARGET_MS} ms ${f.clickMax <= CLICK_TARGET_MS ? 'met' : 'missed'}`);
  console.log(`WALK log: renderer ${f.rss.toFixed(0)} MB resident after ${f.secs.toFixed(0)} s (${f.rssGrowth >= 0 ? '+' : ''}${f.rssGrowth.toFixed(2)} MB/s over the second half), ` +
    `JS heap ${f.heap.toFixed(1)} MB, ${f.lines} line elements (cap ${KEEP})`);
}
console.log(`CHECKS DONE ${checks.failures} failed`);
process.exit(checks.failures ? 1 : 0);
