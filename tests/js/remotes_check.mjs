// The Remotes view of a master in Debian's chromium: every remote with its
// health and files' state, "Copy show" for one remote with its progress to
// the end, and no serious accessibility finding.  One line per check:
// "CHECK <name> ok|FAIL <detail>".  Run inside the master's namespace by
// tests/system/test_show_copy.py:
//   node remotes_check.mjs BASE_URL SCREENSHOT REMOTE_ADDRESS REMOTE_COUNT
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const [base, screenshot, remote, count] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const axeSource = readFileSync(join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');
let failures = 0;
function check(name, ok, detail = '') {
  if (!ok) failures++;
  console.log(`CHECK ${name} ${ok ? 'ok' : 'FAIL'} ${detail}`.trim());
}
async function step(name, f) {
  try { await f(); } catch (e) { check(name, false, String(e.message || e).split('\n')[0]); }
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = await (await browser.newContext({ viewport: { width: 1200, height: 900 } })).newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(String(e)));
const T = 30000;

await step('remotes listed', async () => {
  await page.goto(base + '/ui/#remotes', { waitUntil: 'domcontentloaded', timeout: T });
  await page.waitForFunction((n) => document.querySelectorAll('#re-show tbody tr').length === n, +count, { timeout: T });
  const rows = await page.$$eval('#re-show tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  check('remotes listed', rows.length === +count, JSON.stringify(rows));
  check('version and free disk shown', rows.every((r) => r[2] !== '–' && /B$/.test(r[4])), JSON.stringify(rows.map((r) => [r[2], r[4]])));
  check('files state shown', rows.every((r) => /missing|Ready/.test(r[7])), JSON.stringify(rows.map((r) => r[7])));
});

await step('copy one remote', async () => {
  const row = page.locator('#re-show tbody tr', { has: page.locator(`td[data-remote="${remote}"]`) });
  await row.locator('button', { hasText: 'Copy show' }).click();
  await page.waitForFunction((a) => {
    const row = document.querySelector(`#re-show td[data-remote="${a}"]`)?.closest('tr');
    return row && /Ready/.test(row.children[7].textContent);
  }, remote, { timeout: T });
  check('copied and ready', true);
  check('copy message', /done|Copying/.test(await page.textContent('#re-msg')), await page.textContent('#re-msg'));
  await page.screenshot({ path: screenshot, fullPage: true });
});

await step('axe remotes', async () => {
  await page.addScriptTag({ content: axeSource });
  const r = await page.evaluate(async () => (await window.axe.run(document.getElementById('remotes'), { resultTypes: ['violations'] })).violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`));
  check('axe remotes', r.length === 0, r.join('; '));
});

check('no page errors', errors.length === 0, errors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
