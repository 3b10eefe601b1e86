// The page on a phone: the Log view under a busy log, every view one tap
// away and clean for axe-core at 390x844 and 1366x900 (screenshots of each),
// the playlist editor's bar, entry kinds in the user's words, and the
// token: shown once with a copy button, the login's cooldown counted down.
// Run inside the daemon's network namespace by
// tests/system/test_webpage_phone.py, which makes the daemon log as fast as
// this script asks: it prints "LOAD <lines a second>" and the test's sender
// follows.  Figures are printed as "RESULT <name> <value>" and judged by
// nobody here; only what holds on a busy machine is a CHECK.
//   node pagelog_check.mjs BASE_URL SCREENSHOT_DIR [SECONDS_PER_RATE]
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { axeFindings, check, failures, launch, step } from './checks.mjs';

const [base, shots, secondsArg] = process.argv.slice(2);
const SECONDS = +secondsArg || 8;
const KEEP = 2000;                 // the page's cap on log lines (www/ui/log.js)
const CLICK_BUDGET_MS = 200;       // reported against, not asserted
const CLICK_BOUND_MS = 5000;       // asserted: a frozen page misses it by far
const VIEWS = ['now', 'playlists', 'schedule', 'files', 'outputs', 'models', 'preview', 'remotes', 'log', 'settings'];
const T = 15000;
mkdirSync(shots, { recursive: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const result = (name, value) => console.log(`RESULT ${name} ${value}`);
function load(rate) { console.log(`LOAD ${rate}`); }

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1 });
await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
const page = await context.newPage();
const consoleErrors = [];
page.on('pageerror', (e) => consoleErrors.push(String(e)));
page.on('dialog', (d) => d.accept());
page.on('console', (m) => { if (/Content Security Policy|Refused to (load|execute|apply|connect|frame)/.test(m.text())) consoleErrors.push(m.text()); });

const api = (method, path, body) => page.evaluate(async ([m, p, b]) => {
  const r = await fetch(p, { method: m, body: b === undefined ? undefined : JSON.stringify(b) });
  return { status: r.status, retryAfter: r.headers.get('Retry-After'), body: await r.text() };
}, [method, path, body]);
async function visit(view) {
  await page.click(`nav a[href="#${view}"]`, { timeout: T });
  await page.waitForSelector(`#${view}:not([hidden])`, { timeout: T });
}
async function axe(name, root) {
  const r = await axeFindings(page, root);
  check(`axe ${name}`, r.length === 0, r.join('; '));
}

// ---- the renderer's own figures
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable');
const browserCdp = await browser.newBrowserCDPSession();
async function metrics() {
  const m = {};
  for (const { name, value } of (await cdp.send('Performance.getMetrics')).metrics) m[name] = value;
  return m;
}
// The page's renderer: the busiest renderer process (a spare one idles).
async function renderer() {
  const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
  const r = processInfo.filter((p) => p.type === 'renderer').sort((a, b) => b.cpuTime - a.cpuTime)[0];
  let rss = 0;
  try { rss = +/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${r.id}/status`, 'utf8'))[1] / 1024; } catch { rss = 0; }
  return { pid: r.id, cpu: r.cpuTime, rssMb: rss };
}
const lineCount = () => page.evaluate(() => document.getElementById('lo-text').childElementCount);
const received = () => page.evaluate(() => +document.getElementById('lo-text').dataset.received || 0);

// A click's time from the input event to the frame after its handlers,
// by the page's own clock; -1 while none came.
async function timedClick(selector) {
  const t0 = Date.now();
  await page.evaluate(() => { window.__clickMs = -1; });
  await page.click(selector, { timeout: 60000 });
  const ms = await page.waitForFunction(() => window.__clickMs >= 0 && window.__clickMs, null, { timeout: 60000 })
    .then((h) => h.jsonValue());
  return { ms, wall: Date.now() - t0 };
}

await step('open the log', async () => {
  await page.goto(base + '/ui/#log', { waitUntil: 'domcontentloaded', timeout: T });
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: T });
  await page.waitForSelector('#log:not([hidden])', { timeout: T });
  await page.evaluate(() => {
    document.addEventListener('click', (e) => {
      const t = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => { window.__clickMs = performance.now() - t; }, 0));
    }, true);
  });
});

for (const rate of [100, 1000]) {
  await step(`log at ${rate} lines a second`, async () => {
    load(rate);
    await sleep(2000);
    const m0 = await metrics(), p0 = await renderer(), n0 = await received(), t0 = Date.now();
    let maxLines = 0, maxClick = 0, maxWall = 0;
    const slices = Math.max(2, Math.round(SECONDS / 2));
    for (let i = 0; i < slices; i++) {
      await sleep(1000);
      maxLines = Math.max(maxLines, await lineCount());
      // Follow off and on again: the second click rebuilds up to KEEP lines.
      const c = await timedClick('#lo-follow');
      maxClick = Math.max(maxClick, c.ms); maxWall = Math.max(maxWall, c.wall);
      await sleep(500);
      if (!(await page.isChecked('#lo-follow'))) {
        const d = await timedClick('#lo-follow');
        maxClick = Math.max(maxClick, d.ms); maxWall = Math.max(maxWall, d.wall);
      }
      maxLines = Math.max(maxLines, await lineCount());
    }
    const m1 = await metrics(), p1 = await renderer(), n1 = await received(), secs = (Date.now() - t0) / 1000;
    const got = (n1 - n0) / secs;
    result(`log${rate}_lines_per_s_received`, got.toFixed(0));
    result(`log${rate}_main_thread_busy_pct`, (100 * (m1.TaskDuration - m0.TaskDuration) / secs).toFixed(1));
    result(`log${rate}_layout_ms_per_s`, (1000 * (m1.LayoutDuration - m0.LayoutDuration) / secs).toFixed(1));
    result(`log${rate}_renderer_cpu_pct`, (100 * (p1.cpu - p0.cpu) / secs).toFixed(1));
    result(`log${rate}_renderer_rss_mb`, p1.rssMb.toFixed(1));
    result(`log${rate}_renderer_rss_growth_mb_per_s`, ((p1.rssMb - p0.rssMb) / secs).toFixed(2));
    result(`log${rate}_js_heap_mb`, (m1.JSHeapUsedSize / 1048576).toFixed(1));
    result(`log${rate}_dom_nodes`, m1.Nodes);
    result(`log${rate}_line_elements_max`, maxLines);
    result(`log${rate}_click_to_frame_max_ms`, maxClick.toFixed(0));
    result(`log${rate}_click_wall_max_ms`, maxWall);
    console.log(`MARK log at ${rate}/s: ${got.toFixed(0)} lines/s reached the page; a click answered within ${maxClick.toFixed(0)} ms (budget ${CLICK_BUDGET_MS} ms)`);
    check(`lines arrive at ${rate}/s`, n1 > n0, `${n0} -> ${n1}`);
    check(`line elements stay under the cap at ${rate}/s`, maxLines > 0 && maxLines <= KEEP, String(maxLines));
    check(`the page answers a click at ${rate}/s`, maxClick < CLICK_BOUND_MS, `${maxClick.toFixed(0)} ms`);
    check(`the page's memory is bounded at ${rate}/s`, m1.JSHeapUsedSize < 200 * 1048576, `${(m1.JSHeapUsedSize / 1048576).toFixed(1)} MB`);
  });
}

await step('log pause and filters', async () => {
  // Scrolling up to read pauses Follow; newer lines wait behind a button.
  load(100);
  await page.evaluate(() => { const b = document.getElementById('lo-text'); b.scrollTop = 0; b.dispatchEvent(new Event('scroll')); });
  await page.waitForFunction(() => !document.getElementById('lo-follow').checked, null, { timeout: T });
  await page.waitForSelector('#lo-newest:not([hidden])', { timeout: T });
  check('scrolling up pauses Follow and counts the newer lines', /Show \d+ newer line/.test(await page.textContent('#lo-newest')), await page.textContent('#lo-newest'));
  await page.click('#lo-newest');
  check('Show newer lines follows again', await page.isChecked('#lo-follow') && await page.isHidden('#lo-newest'));
  load(0);
  await sleep(1000);
  await page.selectOption('#lo-level', '1');
  const errors = await page.$$eval('#lo-text .ll', (ls) => ls.map((l) => l.className));
  check('level filter: errors only', errors.length > 0 && errors.every((c) => c === 'll error'), `${errors.length} lines, ${[...new Set(errors)].join(',')}`);
  await page.selectOption('#lo-level', '5');
  const subs = await page.$$eval('#lo-sub option', (o) => o.map((x) => x.value));
  check('subsystems offered as the lines name them', subs.includes('Command') && subs.includes('General'), subs.join(','));
  await page.selectOption('#lo-sub', 'Command');
  const texts = await page.$$eval('#lo-text .ll', (ls) => ls.map((l) => l.textContent));
  check('subsystem filter', texts.length > 0 && texts.every((t) => t.includes('[Command]')), `${texts.length} lines`);
  await page.fill('#lo-filter', 'no sequence is running');
  await page.waitForFunction(() => [...document.querySelectorAll('#lo-text .ll')].every((l) => l.textContent.includes('no sequence is running')), null, { timeout: T });
  const debug = await page.$$eval('#lo-text .ll', (ls) => ls.map((l) => l.className));
  check('text filter, debug lines kept by "Everything"', debug.length > 0 && debug.every((c) => c === 'll debug'), `${debug.length}`);
  await page.screenshot({ path: join(shots, 'log-filtered-390x844.png') });
  await axe('log filtered');
  await page.fill('#lo-filter', '');
  await page.selectOption('#lo-sub', '');
});

await step('a playlist for the editor and the status words', async () => {
  const r = await api('PUT', '/ui/api/playlists/porch', { name: 'porch', repeat: false, loopCount: 0, random: 0, leadIn: [],
    mainPlaylist: [{ type: 'pause', duration: 600, enabled: true, playOnce: false }], leadOut: [] });
  check('playlist saved', r.status === 200, r.body.slice(0, 200));
  await api('POST', '/command', { command: 'Start Playlist', args: ['porch', 'false'] });
});

for (const [w, h] of [[390, 844], [1366, 900]]) {
  await step(`every view at ${w}x${h}`, async () => {
    await page.setViewportSize({ width: w, height: h });
    await visit('now');
    await page.evaluate(() => window.scrollTo(0, 0));
    // One tap: every view's link is on the first screen, none scrolled away.
    const off = await page.$$eval('nav a', (as, [vw, vh]) => as.filter((a) => {
      const r = a.getBoundingClientRect();
      return !(r.width > 0 && r.left >= 0 && r.right <= vw && r.top >= 0 && r.bottom <= vh);
    }).map((a) => a.hash), [w, h]);
    check(`every view one tap away at ${w}x${h}`, off.length === 0, off.join(' '));
    const navHeight = await page.$eval('nav', (n) => n.getBoundingClientRect().height);
    result(`nav_height_px_${w}`, navHeight.toFixed(0));
    for (const v of VIEWS) {
      await visit(v);
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(shots, `${v}-${w}x${h}.png`), fullPage: true });
      await axe(`${v} at ${w}x${h}`);
    }
  });
}

await step('status in the user\'s words', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await visit('now');
  await page.waitForFunction(() => document.getElementById('st-entry').textContent.includes('1 of 1'), null, { timeout: T });
  const entry = await page.textContent('#st-entry');
  check('entry kind in the editor\'s words', entry === '1 of 1: Pause', entry);
  await api('POST', '/command', { command: 'Stop Now' });
});

await step('playlist editor bar', async () => {
  await visit('playlists');
  await page.getByRole('button', { name: 'Edit porch' }).click();
  await page.waitForSelector('#pl-editor .editbar', { timeout: T });
  const bar = await page.$eval('#pl-editor .editbar', (b) => ({ h: b.getBoundingClientRect().height,
    names: [...b.querySelectorAll('button')].map((x) => x.textContent) }));
  result('editor_bar_height_px_390', bar.h.toFixed(0));
  check('editor bar is one slim row', bar.h <= 80, `${bar.h.toFixed(0)} px: ${bar.names.join(', ')}`);
  check('Delete is not beside Close', bar.names.some((n) => n.includes('Close')) && !bar.names.some((n) => n.includes('Delete')), bar.names.join(', '));
  check('Delete still there, apart', await page.locator('#pl-editor .pl-more .apart button.danger').count() === 1);
  await page.locator('#pl-editor').getByRole('button', { name: 'Add entry' }).nth(1).click();
  await page.locator('#pl-editor li.entry').last().getByLabel('Kind', { exact: true }).selectOption('media');
  const video = await page.locator('#pl-editor li.entry').last().getByLabel('Video output', { exact: true })
    .locator('option:checked').textContent();
  check('video output in words', !video.includes('--') && video.includes('video output'), video);
  await page.screenshot({ path: join(shots, 'playlist-editor-390x844.png') });
  await axe('playlist editor');
  await page.locator('#pl-editor .editbar').getByRole('button', { name: 'Close' }).click();
});

let token = '';
await step('token shown once with a copy button', async () => {
  await visit('settings');
  await page.click('#set-token');
  await page.waitForSelector('#token-dialog[open]', { timeout: T });
  token = await page.inputValue('#new-token');
  check('a 32-character token is offered', token.length === 32, token.length);
  const fits = await page.$eval('#new-token', (i) => i.scrollWidth <= i.clientWidth && i.getBoundingClientRect().right <= window.innerWidth);
  check('the token fits its field on a phone', fits);
  await page.click('#token-copy');
  await page.waitForFunction(() => document.getElementById('token-copied').textContent === 'Copied.', null, { timeout: T });
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  check('Copy puts the token on the clipboard', clip === token);
  check('a plain warning that it is shown once', (await page.textContent('#token-warning')).includes('never shows it again'));
  await page.screenshot({ path: join(shots, 'token-390x844.png') });
  await axe('token dialog');
  await page.click('#token-form button[type=submit]');
  await page.waitForSelector('#logout:not([hidden])', { timeout: T });
  check('the page logged in with the new token', true);
});

await step('the login counts the cooldown down', async () => {
  await page.click('#logout');
  await page.waitForSelector('#login[open]', { timeout: T });
  await page.fill('#login-token', 'not-the-token');
  await page.click('#login-form button[type=submit]');
  await page.waitForFunction(() => /Try again in \d s/.test(document.getElementById('login-msg').textContent), null, { timeout: T });
  const msg = await page.textContent('#login-msg');
  check('wrong token: the seconds are shown', /That token is not right\. Try again in [1-3] s\./.test(msg), msg);
  check('the button waits out the cooldown', await page.isDisabled('#login-form button[type=submit]'));
  await page.screenshot({ path: join(shots, 'login-countdown-390x844.png') });
  await axe('login countdown');
  await page.fill('#login-token', token);
  await page.waitForFunction(() => document.getElementById('login-msg').textContent.includes('try again now'), null, { timeout: T });
  await page.click('#login-form button[type=submit]');
  await page.waitForSelector('#login:not([open])', { state: 'attached', timeout: T });
  await page.waitForSelector('#logout:not([hidden])', { timeout: T });
  check('the right token after the countdown logs in', true);
  // The answers behind it: 401 then 429, both with the seconds.
  const a = await api('POST', '/ui/api/login', { token: 'wrong-again' });
  const b = await api('POST', '/ui/api/login', { token });
  const ja = JSON.parse(a.body), jb = JSON.parse(b.body);
  check('401 names the cooldown', a.status === 401 && ja.retryAfter === 3 && a.retryAfter === '3', a.body);
  check('429 names the seconds left', b.status === 429 && jb.retryAfter >= 1 && jb.retryAfter <= 3 &&
    b.retryAfter === String(jb.retryAfter) && jb.Message.includes(`try again in ${jb.retryAfter} s`), b.body);
});

load(0);
check('no script errors', consoleErrors.length === 0, consoleErrors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
