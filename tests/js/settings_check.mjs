// The Settings view saving bad values, in Debian's chromium: the page sends
// what was typed and shows, beside each setting, the reason the daemon gave
// (the same words its API answers), nothing is stored, the values it
// refused are shown even when the search hid them, and after fixing them
// the save goes through.  A restart setting changed and changed back
// leaves nothing waiting for a restart.  One line per check:
// "CHECK <name> ok|FAIL <detail>".  Run inside the daemon's network
// namespace by tests/system/test_settings_page.py:
//   node settings_check.mjs BASE_URL SETTINGS_FILE SCREENSHOT
import { existsSync, readFileSync } from 'node:fs';
import { axeFindings, check, failures, launch, step } from './checks.mjs';

const [base, settingsFile, screenshot] = process.argv.slice(2);
const browser = await launch();
const page = await (await browser.newContext({ viewport: { width: 390, height: 844 } })).newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
const T = 30000;
const saves = [];
page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/ui/api/settings')) saves.push(r.postDataJSON()); });

const fileText = () => (existsSync(settingsFile) ? readFileSync(settingsFile, 'utf8') : '');
const values = () => page.evaluate(async () => (await (await fetch('/ui/api/settings')).json()).values);
// What the daemon itself answers for one value (refused, so nothing changes).
const serverReason = (name, value) => page.evaluate(async ([n, v]) => {
  const r = await fetch('/ui/api/settings', { method: 'POST', headers: { 'X-Lyrd-Page': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify({ values: { [n]: v } }) });
  return { status: r.status, why: ((await r.json()).errors || {})[n] };
}, [name, value]);
const note = (name) => page.locator(`#set-${name}-e`).textContent({ timeout: T });
const waitMsg = (part) => page.waitForFunction((p) => document.getElementById('se-msg').textContent.includes(p), part, { timeout: T });
// Sets a field whether or not the search shows it (a hidden one cannot be typed into).
const setField = (name, v) => page.evaluate(([n, x]) => { document.getElementById('set-' + n).value = x; }, [name, v]);
async function save() {
  await page.evaluate(() => { document.getElementById('se-msg').textContent = ''; });
  await page.click('#se-form button[type=submit]');
}

// Values the daemon refuses; the first three are rules the page never knew
// (a place in range, a zone of the board's database, a token's least length).
const BAD = { Latitude: '95', TimeZone: 'Mars/Olympus', APIToken: 'short', uploadSizeLimitMB: 'lots' };
let before = {};

await step('open', async () => {
  await page.goto(base + '/ui/#settings', { waitUntil: 'domcontentloaded', timeout: T });
  await page.waitForSelector('#se-fields details', { timeout: T });
  before = await values();
});

await step('bad values', async () => {
  const file = fileText();
  // The search shows only HostDescription: the refused ones are hidden when the answer comes.
  await page.fill('#se-find', 'hostdescription');
  await page.waitForFunction(() => document.getElementById('se-count').textContent.includes('match'), null, { timeout: T });
  await page.fill('#set-HostDescription', 'Porch');
  for (const [n, v] of Object.entries(BAD)) await setField(n, v);
  await save();
  await waitMsg('Not saved');
  const sent = saves.at(-1) || {};
  check('the page sends what was typed', Object.entries(BAD).every(([n, v]) => sent.values && sent.values[n] === v) &&
    sent.values.HostDescription === 'Porch', JSON.stringify(sent));
  check('the count of refused values', (await page.textContent('#se-msg')).includes(`${Object.keys(BAD).length} value(s) need fixing`),
    await page.textContent('#se-msg'));
  for (const [n, v] of Object.entries(BAD)) {
    const server = await serverReason(n, v);
    const shown = await note(n);
    check(`${n}: the daemon's reason beside it`, server.status === 400 && !!server.why && shown === `${n}: ${server.why}`,
      `shown "${shown}", daemon ${server.status} "${server.why}"`);
    check(`${n}: shown though the search hid it`, await page.locator(`#set-${n}`).isVisible() &&
      (await page.getAttribute(`#set-${n}`, 'aria-invalid')) === 'true');
  }
  check('the good value was not saved either', (await values()).HostDescription === before.HostDescription);
  check('the settings file is untouched', fileText() === file);
  await page.screenshot({ path: screenshot, fullPage: true });
  const found = await axeFindings(page, 'settings');
  check('axe settings with refused values', found.length === 0, found.join('; '));
});

await step('fixed and saved', async () => {
  for (const n of Object.keys(BAD)) await setField(n, before[n] ?? '');
  await save();
  await waitMsg('Saved');
  check('saved once fixed', (await values()).HostDescription === 'Porch');
  check('the reasons are gone', (await Promise.all(Object.keys(BAD).map(note))).every((t) => t === '') &&
    (await page.locator('#se-fields [aria-invalid]').count()) === 0);
  check('the file holds the new value', fileText().includes('HostDescription = "Porch"'), fileText());
});

await step('restart setting changed back', async () => {
  const name = before.HostName;
  await page.fill('#se-find', 'hostname');
  await page.fill('#set-HostName', 'porch-board');
  await save();
  await waitMsg('take effect when the board restarts');
  await page.waitForSelector('#restart-bar:not([hidden])', { timeout: T });
  check('the restart bar names it', (await page.textContent('#restart-what')).includes('HostName'));
  await page.fill('#set-HostName', name);
  await save();
  await waitMsg('Saved; in effect now');
  // The bar follows the board's status: it goes when nothing waits.
  await page.waitForSelector('#restart-bar[hidden]', { state: 'attached', timeout: T });
  const status = await page.evaluate(async () => (await (await fetch('/lyrd/status')).json()).restartNeeded);
  check('nothing waits for a restart', Array.isArray(status) && status.length === 0, JSON.stringify(status));
});

check('no page errors', errors.length === 0, errors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
