// The pixels walk (walk_pixels.mjs) on a phone (390×844), then the views it
// changes at desktop width, each checked by axe-core and photographed.
// Run inside the daemon's network namespace by
// tests/system/test_webpage_pixels.py, against a board with no outputs.
//   node pixels_check.mjs BASE_URL SCREENSHOT_DIR
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { axeFindings, check, failures, launch, step } from './checks.mjs';
import { run } from './walk_pixels.mjs';

const [base, shots] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const browser = await launch();
const errors = [];

async function openPage(width, height) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(base + '/ui/', { waitUntil: 'domcontentloaded', timeout: 15000 });
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: 15000 });
  return page;
}

async function views(page, width) {
  for (const view of ['outputs', 'models']) {
    await step(`${view} at ${width}`, async () => {
      await page.evaluate((v) => { location.hash = `#${v}`; }, view);
      await page.waitForSelector(`#${view}:not([hidden]) .chmap`, { timeout: 15000 });
      const found = await axeFindings(page, view);
      check(`axe ${view} at ${width}`, found.length === 0, found.join('; '));
      await page.screenshot({ path: join(shots, `${view}-${width}.png`), fullPage: true });
    });
  }
}

const phone = await openPage(390, 844);
await run(phone, {
  base, token: '',
  shot: async (name) => {
    await phone.screenshot({ path: join(shots, `${name}-phone.png`), fullPage: true });
    // The parts a person looks at, at the size they see them.
    if (name === 'pixels-overlap') await phone.locator('#cfg-outputs .cfg-item[data-index="2"]').screenshot({ path: join(shots, 'overlap-card-phone.png') });
    if (name === 'pixels-outputs') await phone.locator('#cfg-outputs .add-controller').screenshot({ path: join(shots, 'add-controller-phone.png') });
    if (name === 'pixels-models') await phone.locator('#cfg-models .chmap-box').screenshot({ path: join(shots, 'channel-map-phone.png') });
  },
  axe: async (name) => { const found = await axeFindings(phone, 'outputs'); check(`axe ${name}`, found.length === 0, found.join('; ')); },
});
await views(phone, 'phone');
// A mirror on purpose: the mark on the output that repeats the channels
// lets the save through, and the sentence stays as a warning.
await step('a mirror marked is saved', async () => {
  // The view's editors load again when it opens: wait for the new form.
  await phone.evaluate(() => { document.querySelector('#cfg-outputs .add-controller').dataset.old = '1'; location.hash = '#outputs'; });
  await phone.waitForSelector('#cfg-outputs .add-controller:not([data-old])', { timeout: 15000 });
  const card = phone.locator('#cfg-outputs .cfg-item[data-index="1"]');
  await card.locator('.row-item').first().getByLabel('Start channel', { exact: true }).fill('1');
  await phone.waitForSelector('#cfg-outputs .cfg-item[data-index="1"] .overlap-note.error', { timeout: 15000 });
  await card.getByLabel('Send these channels on purpose too (a mirror)').check();
  await phone.waitForSelector('#cfg-outputs .cfg-item[data-index="1"] .overlap-note.warn', { timeout: 15000 });
  await phone.locator('#cfg-outputs').getByRole('button', { name: 'Save', exact: true }).click();
  await phone.waitForFunction(() => document.querySelector('#cfg-outputs [data-msg]').textContent.includes('Saved'), null, { timeout: 15000 });
  const saved = await phone.evaluate(async () => (await (await fetch('/ui/api/config/co-universes.json', { cache: 'no-store' })).json()).channelOutputs[1]);
  check('a mirror marked is saved', saved.allowOverlap === true && saved.universes[0].startChannel === 1, JSON.stringify(saved));
  const note = await card.locator('.overlap-note').first().textContent();
  check('and still said', note.startsWith('Channels 1-510 are also sent by output 1'), note);
});
const desktop = await openPage(1366, 900);
await views(desktop, 'desktop');
check('no script errors', errors.length === 0, errors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
