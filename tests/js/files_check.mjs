// The Files view and the earlier versions, in Debian's chromium at a
// phone's 390x844 and a laptop's 1366x900: three files dropped at once land
// in their folders (walk_uploads.mjs), a file sent to the wrong folder is
// refused with where it belongs, a file is renamed (and told which
// sequence still names it) and refused a folder that does not take it, and
// a playlist's earlier version shows when and from where it was made and
// the difference a restore would make, then is restored.  axe-core finds
// nothing serious in either view; screenshots of both at both widths.
// Run inside the board's network namespace by tests/system/test_files_page.py.
//   node files_check.mjs BASE_URL SCREENSHOT_DIR
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { axeFindings, check, failures, launch, openPage, step } from './checks.mjs';
import { run, wavBytes } from './walk_uploads.mjs';

const [base, shots] = process.argv.slice(2);
const T = 30000;
mkdirSync(shots, { recursive: true });

const browser = await launch();
const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1 });
const page = await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(String(e)));
// What the browser could not load or run goes to stderr, which the test
// shows when it fails: a view that never appears is explained by it.
page.on('console', (m) => { if (m.type() === 'error') console.error(`console: ${m.text()}`); });
page.on('requestfailed', (r) => console.error(`request failed: ${r.url()} ${r.failure()?.errorText || ''}`));
page.on('dialog', (d) => d.accept());
let size = '390x844';
const shot = async (name) => page.screenshot({ path: join(shots, `${name}-${size}.png`), fullPage: true });
async function axe(name, root) {
  const r = await axeFindings(page, root);
  check(`axe ${name} ${size}`, r.length === 0, r.join('; '));
}
const waitText = (sel, text) => page.waitForFunction(([s, t]) => (document.querySelector(s) || {}).textContent?.includes(t), [sel, text], { timeout: T });
const api = (method, path, body, headers = {}) => page.evaluate(async ([m, p, b, h]) => {
  const r = await fetch(p, { method: m, headers: { 'X-Lyrd-Page': '1', ...h }, body: b });
  return { status: r.status, etag: r.headers.get('ETag'), body: await r.text() };
}, [method, path, body, headers]);

// The page's script has run and its event stream stands: until then a
// change of view would go unnoticed.
await step('the page is live', async () => {
  await openPage(page, `${base}/ui/`, (t) =>
    page.waitForFunction(() => document.getElementById('conn')?.textContent === 'Live', null, { timeout: t }));
  await page.waitForSelector('nav a[href="#files"]', { timeout: T });
});
let names = {};

await step('drop three files', async () => { names = await run(page, { base, token: '', shot }); });

await step('a file in the wrong folder', async () => {
  await axe('files', 'files');
  await page.selectOption('#up-folder', 'sequences');
  await page.setInputFiles('#up-file', { name: 'wrong.wav', mimeType: 'audio/wav', buffer: Buffer.from(wavBytes(1)) });
  await page.click('#upload button[type=submit]');
  await waitText('#up-msg', 'Upload failed');
  const msg = await page.textContent('#up-msg');
  check('a WAV sent to sequences is refused with where it belongs', msg.includes('wrong.wav is not a sequence') && msg.includes('it belongs in music'), msg);
  // A type nothing claims waits for a folder instead of guessing one.
  await page.selectOption('#up-folder', '');
  await page.setInputFiles('#up-file', { name: 'notes.xyz', mimeType: '', buffer: Buffer.from('hello') });
  await page.click('#upload button[type=submit]');
  await waitText('#up-msg', 'choose its folder');
  check('an unknown type is not sent anywhere', true);
  await shot('files-refused');
});

await step('move and rename', async () => {
  const song = names.music;
  await page.click(`button[aria-label="Move or rename ${song}"]`, { timeout: T });
  await page.fill(`input[aria-label="New name for ${song}"]`, 'carol.wav');
  await page.click('.moveform button[type=submit]');
  await waitText('#up-msg', 'Renamed');
  let msg = await page.textContent('#up-msg');
  check('renamed, and told which sequence still names the old name', msg.startsWith(`Renamed ${song} to carol.wav`) && msg.includes(`sequence ${names.sequences}`), msg);
  await page.waitForSelector('button[aria-label="Move or rename carol.wav"]', { timeout: T });
  await page.click('button[aria-label="Move or rename carol.wav"]');
  await axe('files, moving', 'files');
  await page.selectOption('select[aria-label="Folder for carol.wav"]', 'sequences');
  await page.click('.moveform button[type=submit]');
  await waitText('#up-msg', 'nothing was moved');
  msg = await page.textContent('#up-msg');
  check('a move into a folder that does not take the file is refused', msg.includes('carol.wav is not a sequence'), msg);
  await shot('files-move');
  await page.click('.moveform button:not([type=submit])');
  // And a move the folder takes: the video into music is refused, the sequence into effects is not.
  await page.click(`button[aria-label="Move or rename ${names.sequences}"]`);
  await page.selectOption(`select[aria-label="Folder for ${names.sequences}"]`, 'effects');
  await page.click('.moveform button[type=submit]');
  await waitText('#up-msg', `Moved sequences/${names.sequences} to effects/${names.sequences}`);
  check('a sequence moved to effects', true);
});

await step('earlier versions and their difference', async () => {
  const doc = (d) => JSON.stringify({ desc: 'walk', mainPlaylist: [{ type: 'pause', duration: d }] });
  check('playlist made', (await api('PUT', '/ui/api/playlists/walk', doc(2), { 'If-None-Match': '*' })).status === 200);
  check('playlist changed', (await api('PUT', '/ui/api/playlists/walk', doc(7))).status === 200);
  await page.evaluate(() => { location.hash = '#playlists'; });
  await page.click('button[aria-label="Edit walk"]', { timeout: T });
  await page.click('#playlists .pl-more button:text("Earlier versions")', { timeout: T });
  await waitText('#pl-history', 'Made ');
  const item = await page.textContent('#pl-history li');
  check('the version says when it was made, from where, and its size', / from 127\.0\.0\.1 · \d+ B · replaced /.test(item), item);
  check('the file in use says who saved it', (await page.textContent('#pl-history')).includes('Now in use: made'));
  await page.click('#pl-history li button:text("Difference")');
  await waitText('#pl-history .diff', 'removes 1 line');
  const lines = await page.$$eval('#pl-history .diff-lines div', (ds) => ds.map((d) => [d.className, d.textContent]));
  check('the difference shows the line now and the line restored',
    lines.some(([c, t]) => c === 'del' && t.includes('"duration" : 7')) && lines.some(([c, t]) => c === 'add' && t.includes('"duration" : 2')), JSON.stringify(lines));
  await axe('versions', 'playlists');
  await shot('versions');
  await page.click('#pl-history li button:text("Restore")');
  await waitText('#pl-problems', 'Restored');
  const now = await api('GET', '/ui/api/playlists/walk');
  check('restored', now.body.includes('"duration" : 2'), now.body);
});

await step('laptop width', async () => {
  await page.setViewportSize({ width: 1366, height: 900 });
  size = '1366x900';
  await page.click('#playlists .pl-more button:text("Earlier versions")', { timeout: T });
  await waitText('#pl-history', 'Made ');
  await page.click('#pl-history li button:text("Difference")');
  await waitText('#pl-history .diff', 'Restoring');
  await shot('versions');
  await axe('versions', 'playlists');
  await page.evaluate(() => { location.hash = '#files'; });
  await page.waitForSelector('#files:not([hidden])', { timeout: T });
  await shot('files');
  await axe('files', 'files');
});

check('no script errors', pageErrors.length === 0, pageErrors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
