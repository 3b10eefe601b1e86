// The Remotes view of a master in Debian's chromium: every remote with its
// health and files' state, "Copy show" for one remote with its progress to
// the end, and no serious accessibility finding.  One line per check:
// "CHECK <name> ok|FAIL <detail>".  Run inside the master's namespace by
// tests/system/test_show_copy.py:
//   node remotes_check.mjs BASE_URL SCREENSHOT REMOTE_ADDRESS REMOTE_COUNT
import { axeFindings, check, failures, launch, step } from './checks.mjs';

const [base, screenshot, remote, count] = process.argv.slice(2);
const browser = await launch();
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
  const r = await axeFindings(page, 'remotes');
  check('axe remotes', r.length === 0, r.join('; '));
});

check('no page errors', errors.length === 0, errors.join('; '));
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
