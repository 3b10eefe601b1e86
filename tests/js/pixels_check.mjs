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
  await page.goto(base + '/ui/', { waitUntil: 'domcontentloaded', timeout: 60000 });
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: 60000 });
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
// A plain new output, and one switched to another kind, start after what is
// in use: nothing to complain about before anything is typed.
await step('a new output starts after what is in use', async () => {
  const out = '#cfg-outputs';
  const checks = await phone.evaluate((s) => +document.querySelector(s).dataset.checks || 0, out);
  await phone.locator(out).getByRole('button', { name: 'Add output' }).click();
  const card = phone.locator(`${out} .cfg-item[data-index="3"]`);
  await phone.waitForFunction((s) => document.querySelector(s).textContent.includes('Channels 1789-2300, universe 5'), `${out} .cfg-item[data-index="3"] .summary`, { timeout: 15000 });
  // The daemon's verdict on the new output (the check runs after typing stops).
  await phone.waitForFunction(([s, n]) => (+document.querySelector(s).dataset.checks || 0) > n && document.querySelector(s).dataset.checkedItems === '4', [out, checks], { timeout: 15000 });
  const said = await card.locator('.error, .overlap-note').allTextContents();
  check('a new output has nothing to fix yet', said.length === 0, said.join(' | '));
  await card.getByLabel('Type', { exact: true }).selectOption('ddp');
  await phone.waitForFunction((s) => document.querySelector(s).textContent.startsWith('Channels 1789-2298'), `${out} .cfg-item[data-index="3"] .summary`, { timeout: 15000 });
  const focused = await phone.evaluate(() => document.activeElement && document.activeElement.closest('.field') && document.activeElement.closest('.field').dataset.key);
  check('the kind keeps the focus when it changes', focused === 'type', String(focused));
  await card.getByLabel('Type', { exact: true }).selectOption('universes');
  const summary = await card.locator('.summary').textContent();
  check('and back to universes, after what is in use', summary.startsWith('Channels 1789-2300, universe 5'), summary);
});
const desktop = await openPage(1366, 900);
await views(desktop, 'desktop');
check('no script errors', errors.length === 0, errors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
