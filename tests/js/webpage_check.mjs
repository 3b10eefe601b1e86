// Drives the board's web page in Debian's chromium (never a downloaded
// browser) and reports one line per check: "CHECK <name> ok|FAIL <detail>".
// Run inside the daemon's network namespace by tests/system/test_webpage.py,
// against a daemon with an empty media directory: the show is built by
// clicking only (uploads, outputs, a model, a playlist, a schedule), then
// seen starting on time and in the live preview.
//   node webpage_check.mjs BASE_URL SCREENSHOT_DIR FILES_DIR RECEIVER_IP DAEMON_PID
// FILES_DIR holds yard.lseq (solid colours, its "mf" header names yard.wav),
// yard.wav and big.lseq (larger than 1 MB).
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { axeFindings, check, failures, launch, step } from './checks.mjs';

const [base, shots, files, receiver, daemonPid] = process.argv.slice(2);
// The sequence's colours (yard.lseq), one after the other.
const PALETTE = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]];
const VIEWS = ['now', 'playlists', 'schedule', 'files', 'outputs', 'models', 'preview', 'remotes', 'log', 'settings'];
mkdirSync(shots, { recursive: true });

const browser = await launch();
// The phone is in New York, the board (its TimeZone setting) in Berlin:
// every time the page shows must be the board's, named.
const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1, timezoneId: 'America/New_York' });
const page = await context.newPage();
const consoleErrors = [];
page.on('pageerror', (e) => consoleErrors.push(String(e)));
page.on('dialog', (d) => d.accept());
// Anything the page's content security policy refuses is a fault of the page.
page.on('console', (m) => { if (/Content Security Policy|Refused to (load|execute|apply|connect|frame)/.test(m.text())) consoleErrors.push(m.text()); });
const T = 10000;

async function axe(name) {
  const r = await axeFindings(page);
  check(`axe ${name}`, r.length === 0, r.join('; '));
}
async function visit(view) {
  await page.click(`nav a[href="#${view}"]`);
  await page.waitForSelector(`#${view}:not([hidden])`, { timeout: T });
}
async function shot(name) { await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true }); }
const text = (sel) => page.locator(sel).first().textContent({ timeout: T });
const waitText = (sel, part, timeout = T) => page.waitForFunction(([s, p]) => {
  const e = document.querySelector(s);
  return e && e.textContent.includes(p);
}, [sel, part], { timeout });
// The message shown under a field (aria-describedby), by the field's label.
const fieldMessage = (scope, label) => page.locator(scope).getByLabel(label, { exact: true }).first().evaluate((i) =>
  (i.getAttribute('aria-describedby') || '').split(' ').map((id) => document.getElementById(id)).filter((e) => e && e.classList.contains('error')).map((e) => e.textContent).join(' '));
const api = (method, path, body, headers = {}) => page.evaluate(async ([m, p, b, h]) => {
  const r = await fetch(p, { method: m, body: b === undefined ? undefined : JSON.stringify(b), headers: h });
  return { status: r.status, etag: r.headers.get('ETag'), body: await r.text() };
}, [method, path, body, headers]);

await step('open', async () => {
  await page.goto(base + '/', { waitUntil: 'domcontentloaded', timeout: T });
  check('redirect to /ui/', page.url().endsWith('/ui/'), page.url());
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: T });
  await page.waitForFunction(() => document.getElementById('st-status').textContent === 'idle', null, { timeout: T });
  await page.evaluate(() => { window.__sameDocument = true; });
  const manifest = await api('GET', '/ui/manifest.webmanifest');
  const icons = JSON.parse(manifest.body).icons || [];
  check('installable: manifest with icons', manifest.status === 200 && icons.some((i) => i.sizes === '512x512'), manifest.body.slice(0, 80));
  await shot('now-phone');
  await axe('now');
});

await step('upload', async () => {
  await visit('files');
  for (const [folder, name] of [['sequences', 'yard.lseq'], ['music', 'yard.wav']]) {
    await page.selectOption('#up-folder', folder);
    await page.setInputFiles('#up-file', join(files, name));
    await page.click('#upload button[type=submit]');
    await page.waitForFunction((n) => document.getElementById('up-msg').textContent.startsWith('Stored ' + n), name, { timeout: 30000 });
  }
  check('progress bar full', (await page.locator('#up-progress').evaluate((e) => e.value)) === 1);
  await waitText('#fi-list', 'yard.wav');
  await shot('files-phone');
  await axe('files');
});

await step('broken and refused uploads', async () => {
  await page.route('**/ui/api/files/sequences/**', (r) => r.abort('connectionreset'));
  await page.selectOption('#up-folder', 'sequences');
  await page.setInputFiles('#up-file', { name: 'broken.lseq', mimeType: 'application/octet-stream', buffer: Buffer.alloc(200000, 7) });
  await page.click('#upload button[type=submit]');
  await waitText('#up-msg', 'broke off');
  check('broken upload message', true);
  await page.unroute('**/ui/api/files/sequences/**');
  await api('POST', '/ui/api/settings', { values: { uploadSizeLimitMB: '1' } });
  await page.setInputFiles('#up-file', join(files, 'big.lseq'));
  await page.click('#upload button[type=submit]');
  await waitText('#up-msg', 'over the upload limit');
  check('refused upload message', true);
  await api('POST', '/ui/api/settings', { values: { uploadSizeLimitMB: '2048' } });
});

await step('outputs', async () => {
  await visit('outputs');
  const out = '#cfg-outputs';
  await page.locator(out).getByRole('button', { name: 'Add output' }).click();
  await page.locator(out).getByRole('button', { name: /^Add universe/ }).click();
  const uni = page.locator(`${out} .row-item`).first();
  await uni.getByLabel('Channel count', { exact: true }).fill('600');
  await page.waitForFunction(() => [...document.querySelectorAll('#cfg-outputs .error')].some((e) => e.textContent.includes('channelCount out of 1-512')), null, { timeout: T });
  check('out-of-range value shown before saving', (await fieldMessage(`${out} .row-item`, 'Channel count')).includes('out of 1-512'));
  await page.locator(out).getByRole('button', { name: 'Save' }).click();
  await waitText(`${out} [data-msg]`, 'Not saved');
  check('bad output saves nothing', (await api('GET', '/ui/api/config/co-universes.json')).etag === '"none"');
  await uni.getByLabel('Channel count', { exact: true }).fill('64');
  await uni.getByLabel('Address', { exact: true }).fill(receiver);
  await page.locator(out).getByRole('button', { name: 'Save' }).click();
  await waitText(`${out} [data-msg]`, 'Saved and in use now');
  await shot('outputs-phone');
  await axe('outputs');
  await uni.getByRole('button', { name: 'Test universe 1' }).click();
  await waitText(`${out} .row-item [role=status]`, 'Testing channels 1-64');
  await page.waitForFunction(() => [...document.querySelectorAll('#ch-grid span')].some((s) => s.textContent === '255'), null, { timeout: T });
  check('universe test runs the tester on its channels', true);
  await page.click('#t-stop');
  await waitText('#t-msg', 'Test stopped');
  console.log('MARK test-stopped');
});

await step('models', async () => {
  await visit('models');
  const box = '#cfg-models';
  await page.locator(box).getByRole('button', { name: 'Add model' }).click();
  const card = page.locator(`${box} .cfg-item`).first();
  await card.getByLabel('Name', { exact: true }).fill('Star');
  await card.getByLabel('Channel count', { exact: true }).fill('63');
  await card.getByLabel('String count', { exact: true }).fill('3');
  await card.getByLabel('Channel count per node', { exact: true }).fill('20');
  await page.locator(box).getByRole('button', { name: 'Save' }).click();
  await waitText(`${box} [data-msg]`, 'Not saved');
  check('bad model value next to its field', (await fieldMessage(box, 'Channel count per node')).includes('1 to 16'), await fieldMessage(box, 'Channel count per node'));
  await card.getByLabel('Channel count per node', { exact: true }).fill('3');
  await page.locator(box).getByRole('button', { name: 'Save' }).click();
  await waitText(`${box} [data-msg]`, 'Saved and in use now');
  await waitText('#ov-list', 'Star');
  await shot('models-phone');
  await axe('models');
});

let savedEtag = '';
await step('playlist built by clicking', async () => {
  await visit('playlists');
  await page.getByRole('button', { name: 'New playlist' }).click();
  const ed = page.locator('#pl-editor');
  await ed.getByLabel('Name', { exact: true }).fill('yard');
  const main = ed.locator('section[data-section="mainPlaylist"]');
  await main.getByRole('button', { name: 'Add entry' }).click();
  const first = main.locator('li.entry').nth(0);
  await first.getByLabel('Kind', { exact: true }).selectOption('both');
  await first.getByLabel('Sequence name', { exact: true }).selectOption('yard.lseq');
  check('sequence length and media shown', (await first.getByLabel('Sequence name', { exact: true }).locator('option:checked').textContent()).includes('media yard.wav'));
  check('media paired from the sequence', (await first.getByLabel('Media name', { exact: true }).inputValue()) === 'yard.wav');
  await main.getByRole('button', { name: 'Add entry' }).click();
  const second = main.locator('li.entry').nth(1);
  await second.getByLabel('Kind', { exact: true }).selectOption('pause');
  await second.getByLabel('Duration', { exact: true }).fill('-5');
  // A command from the daemon's list, its argument as the command describes it.
  const leadIn = ed.locator('section[data-section="leadIn"]');
  await leadIn.getByRole('button', { name: 'Add entry' }).click();
  const cmd = leadIn.locator('li.entry').first();
  await cmd.getByLabel('Kind', { exact: true }).selectOption('command');
  await cmd.getByLabel('Command', { exact: true }).selectOption('Volume Set');
  await cmd.getByLabel('Volume', { exact: true }).fill('35');
  await cmd.getByRole('button', { name: 'Done' }).click();
  await ed.getByRole('button', { name: 'Save', exact: true }).click();
  await waitText('#pl-problems', 'Not saved');
  check('bad entry value next to its field', (await fieldMessage('#pl-editor', 'Duration')).includes('negative duration'), await fieldMessage('#pl-editor', 'Duration'));
  check('bad playlist saves nothing', (await api('GET', '/ui/api/playlists/yard')).status === 404);
  await shot('playlist-error-phone');
  await ed.getByLabel('Duration', { exact: true }).fill('2');
  // Reorder: drag the pause above the paired entry, then back with the keyboard.
  for (const e of [first, second]) await e.getByRole('button', { name: 'Done' }).click();
  await main.scrollIntoViewIfNeeded();
  const handle = second.locator('button.handle');
  const hb = await handle.boundingBox(), fb = await first.boundingBox();
  await page.mouse.move(hb.x + hb.width / 2, hb.y + hb.height / 2);
  await page.mouse.down();
  await page.mouse.move(fb.x + 20, fb.y + 5, { steps: 6 });
  await page.mouse.up();
  check('drag reorders', (await main.locator('li.entry .entry-text').first().textContent()).startsWith('Pause'));
  await main.locator('li.entry').first().locator('button.handle').focus();
  await page.keyboard.press('ArrowDown');
  check('keyboard reorders', (await main.locator('li.entry .entry-text').first().textContent()).startsWith('Sequence with media'));
  await ed.getByRole('button', { name: 'Save', exact: true }).click();
  await waitText('#pl-problems', 'Saved yard');
  const saved = await api('GET', '/ui/api/playlists/yard');
  savedEtag = saved.etag;
  const doc = JSON.parse(saved.body);
  check('playlist on the board as built', doc.mainPlaylist.length === 2 && doc.mainPlaylist[0].type === 'both' &&
    doc.mainPlaylist[0].mediaName === 'yard.wav' && doc.mainPlaylist[1].duration === 2 &&
    doc.leadIn[0].command === 'Volume Set' && doc.leadIn[0].args[0] === '35', saved.body.slice(0, 200));
  await shot('playlists-phone');
  await axe('playlist editor');
});

await step('play from the editor', async () => {
  await page.locator('#pl-editor').getByRole('button', { name: 'Play' }).click();
  await waitText('#pl-problems', 'Playing yard');
  await page.locator('#pl-editor').getByRole('button', { name: 'Stop' }).click();
  await page.waitForFunction(() => document.getElementById('st-status').textContent === 'idle', null, { timeout: T });
  check('play and stop from the editor', true);
});

await step('stale edit and restore', async () => {
  const ed = page.locator('#pl-editor');
  // Another phone saves first.
  const theirs = JSON.parse((await api('GET', '/ui/api/playlists/yard')).body);
  theirs.desc = 'their version';
  const other = await api('PUT', '/ui/api/playlists/yard', theirs, { 'If-Match': savedEtag });
  check('the other phone saved', other.status === 200, other.body);
  await ed.getByLabel('Description', { exact: true }).fill('my version');
  await ed.getByRole('button', { name: 'Save', exact: true }).click();
  await waitText('#pl-problems', 'changed elsewhere');
  check('stale edit gets the 409 message', (await text('#pl-problems')).includes('Nothing was saved'));
  check('their version kept', JSON.parse((await api('GET', '/ui/api/playlists/yard')).body).desc === 'their version');
  await ed.getByRole('button', { name: 'Load the saved version' }).click();
  await page.waitForFunction(() => document.querySelector('#pl-editor input[type=text]') && [...document.querySelectorAll('#pl-editor input')].some((i) => i.value === 'their version'), null, { timeout: T });
  await ed.getByRole('button', { name: 'Earlier versions' }).click();
  await ed.getByRole('button', { name: /^Restore the version of/ }).first().click();
  await waitText('#pl-problems', 'Restored');
  const now = JSON.parse((await api('GET', '/ui/api/playlists/yard')).body);
  check('restore brings the old playlist back', !now.desc && now.mainPlaylist.length === 2 && now.leadIn.length === 1, JSON.stringify(now).slice(0, 120));
  await ed.getByRole('button', { name: 'Close' }).click();
  await waitText('#pl-list', 'yard');
});

let scheduledAt = 0;
await step('schedule', async () => {
  await visit('schedule');
  await page.getByRole('button', { name: 'New schedule entry' }).click();
  const entry = page.locator('#sc-list li.entry').first();
  check('playlist chosen', (await entry.getByLabel('Playlist', { exact: true }).inputValue()) === 'yard');
  await entry.getByLabel('Start time', { exact: true }).fill('25:00:00');
  await page.waitForFunction(() => document.getElementById('sc-preview-msg').textContent.includes('problem'), null, { timeout: T });
  check('bad time shown next to its field before saving', (await fieldMessage('#sc-list', 'Start time')).includes('HH:MM:SS'), await fieldMessage('#sc-list', 'Start time'));
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await waitText('#sc-msg', 'Not saved');
  check('bad schedule saves nothing', (await api('GET', '/ui/api/schedule')).etag === '"none"');
  await shot('schedule-error-phone');
  // A new entry starts off, in the evening: a stray Save starts nothing.
  check('new entry is off', !(await entry.getByLabel('Enabled', { exact: true }).isChecked()));
  // The refused save put the focus on the bad start time, whose list of sun
  // times Chromium may hold open: a click elsewhere first closes that list.
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await entry.getByLabel('Enabled', { exact: true }).check();
  // Seconds ahead, in the board's zone (not the phone's): the schedule takes times to the second.
  const zone = JSON.parse((await api('GET', '/lyrd/status')).body).board.timeZone;
  check('board zone is the setting', zone === 'Europe/Berlin', zone);
  check('header names the board zone', (await text('#board-clock')).includes(zone), await text('#board-clock'));
  const at = await page.evaluate((z) => {
    const t = new Date(Date.now() + 9000);
    const f = (d) => new Intl.DateTimeFormat('en-GB', { timeZone: z, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(d);
    return { ms: t.getTime() - t.getMilliseconds(), start: f(t), end: f(new Date(t.getTime() + 3600000)) };
  }, zone);
  await entry.getByLabel('End time', { exact: true }).fill(at.end);
  await entry.getByLabel('Start time', { exact: true }).fill(at.start);
  await page.waitForFunction((s) => document.getElementById('sc-preview').textContent.includes(s), at.start, { timeout: T });
  check('preview shows the coming start', true);
  check('preview names the board zone', (await text('#sc-preview thead')).includes(zone), await text('#sc-preview thead'));
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await waitText('#sc-msg', 'Saved');
  scheduledAt = at.ms;
  await shot('schedule-phone');
  await axe('schedule');
  await visit('now');
  await page.waitForFunction(() => document.getElementById('st-status').textContent === 'playing' &&
    document.getElementById('st-playlist').textContent === 'yard', null, { timeout: 30000 });
  const late = Date.now() - scheduledAt;
  console.log(`MARK started ${late} ms after its scheduled second`);
  check('show starts on time', late > -1000 && late < 5000, `${late} ms`);
  const bySchedule = await page.waitForFunction(() => document.getElementById('st-sched').textContent.includes('(playing)'),
    null, { timeout: T }).then(() => true, () => false);
  check('started by the scheduler', bySchedule, await text('#st-sched'));
  check('status playing without reload', await page.evaluate(() => window.__sameDocument === true));
  check('end time in the board zone', (await text('#st-sched')).includes(`(${zone})`), await text('#st-sched'));
  await shot('now-playing-phone');
});

await step('preview', async () => {
  await visit('preview');
  await page.waitForSelector('#pv-models canvas[data-model="Star"]', { timeout: T });
  const seen = new Set();
  const start = await page.evaluate(() => +document.getElementById('pv-models').dataset.frames || 0);
  for (let i = 0; i < 20 && seen.size < 2; i++) {
    const px = await page.evaluate(() => {
      const c = document.querySelector('#pv-models canvas[data-model="Star"]');
      return [...c.getContext('2d').getImageData(0, 0, 1, 1).data.slice(0, 3)];
    });
    const k = PALETTE.findIndex((p) => p.every((v, j) => v === px[j]));
    if (k >= 0) seen.add(k);
    await page.waitForTimeout(250);
  }
  check('preview shows the sequence colours', seen.size >= 2, `colours ${[...seen].join(',')}`);
  await page.waitForFunction((s) => (+document.getElementById('pv-models').dataset.frames || 0) >= s + 4, start, { timeout: T });
  check('preview keeps drawing', true);
  await shot('preview-phone');
  await axe('preview');
});

await step('other views', async () => {
  await visit('log');
  await waitText('#lo-text', 'yard');
  await shot('log-phone');
  await axe('log');
  await visit('remotes');
  await page.waitForSelector('#re-systems tbody tr, #re-systems caption', { timeout: T });
  await shot('remotes-phone');
  await axe('remotes');
});

await step('volume', async () => {
  await visit('now');
  const box = await page.locator('#volume').boundingBox();
  await page.mouse.move(box.x + 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  const shown = +(await page.locator('#volume').inputValue());
  let got = -1;
  for (let i = 0; i < 50 && got !== shown; i++) {
    got = await page.evaluate(async () => (await (await fetch('/lyrd/volume')).json()).volume);
    await page.waitForTimeout(100);
  }
  check('volume drag reaches the daemon', got === shown && shown > 10 && shown < 50, `slider ${shown} daemon ${got}`);
});

await step('settings', async () => {
  await visit('settings');
  await page.waitForSelector('#se-fields details', { timeout: T });
  check('settings grouped', (await page.locator('#se-fields details').count()) >= 5);
  await page.fill('#se-find', 'description');
  await page.waitForFunction(() => document.getElementById('se-count').textContent.includes('match'), null, { timeout: T });
  check('search opens the matching group', await page.locator('#set-HostDescription').isVisible());
  await page.fill('#set-HostDescription', 'Front yard');
  await page.fill('#se-find', 'hostname');
  await page.fill('#set-HostName', 'yard-board');
  await page.fill('#se-find', 'upload');
  await page.fill('#set-uploadSizeLimitMB', 'lots');
  await page.click('#se-form button[type=submit]');
  await waitText('#se-msg', 'need fixing');
  check('bad setting message', (await page.locator('#set-uploadSizeLimitMB-e').textContent()).includes('must be a number'));
  await shot('settings-phone');
  await page.fill('#set-uploadSizeLimitMB', '2048');
  await page.click('#se-form button[type=submit]');
  await waitText('#se-msg', 'Saved');
  check('setting saved with restart word', (await text('#se-msg')).includes('HostName take effect when the board restarts'), await text('#se-msg'));
  check('live setting not listed for restart', !(await text('#se-msg')).includes('HostDescription'), await text('#se-msg'));
  await page.waitForSelector('#restart-bar:not([hidden])', { timeout: T });
  check('restart bar names the setting', (await text('#restart-what')).includes('HostName'), await text('#restart-what'));
  // Restart now: the board runs itself again and the page comes back to this view.
  await Promise.all([page.waitForNavigation({ timeout: 90000 }), page.click('#restart-now')]);
  await page.waitForSelector('#settings:not([hidden])', { timeout: T });
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: 30000 });
  const after = JSON.parse((await api('GET', '/ui/api/settings')).body).values.HostName;
  check('restart applied the setting', after === 'yard-board', after);
  check('nothing waits for a restart', await page.locator('#restart-bar').isHidden());
  await page.waitForSelector('#se-fields details', { timeout: T });
  check('open board said so', (await text('#se-access')).startsWith('open to everyone') && await page.locator('#open-notice').isVisible());
  await page.fill('#se-find', '');
  await axe('settings');
});

await step('dark and desktop', async () => {
  await page.click('#theme');
  await visit('now');
  await shot('now-dark-phone');
  await axe('now dark');
  await page.setViewportSize({ width: 1280, height: 800 });
  for (const v of VIEWS) {
    await visit(v);
    await page.waitForTimeout(300);
    await shot(`${v}-desktop`);
  }
  await axe('preview dark desktop');
  await page.click('#theme');
});

await step('vanished daemon', async () => {
  process.kill(+daemonPid, 'SIGTERM');
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Board not answering' &&
    !document.getElementById('banner').hidden, null, { timeout: 20000 });
  check('vanished daemon message', true, await text('#banner'));
  await shot('daemon-gone');
});

check('no script errors', consoleErrors.length === 0, consoleErrors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
