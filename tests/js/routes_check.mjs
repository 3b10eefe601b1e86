// Drives Chromium against a board (tests/system/test_routes.py): with a
// token, the board's own page logs in first, so its SameSite=Strict
// session cookie goes along with every request of a page on the board's
// address at another port.  Then the other page (routes/evil.js) tries its
// GETs; the volume must be as it was.  Then the board's own page still sets
// it.  One line per check: "CHECK <name> ok|FAIL <detail>".
//   node routes_check.mjs EVIL_PAGE_URL BOARD_URL TOKEN_OR_EMPTY VOLUME_BEFORE
import { chromium } from 'playwright-core';
import { openPage } from './checks.mjs';

const [evilUrl, board, token, before] = process.argv.slice(2);
let failures = 0;
function check(name, ok, detail = '') {
  if (!ok) failures++;
  console.log(`CHECK ${name} ${ok ? 'ok' : 'FAIL'} ${detail}`.trim());
}
const T = 20000;
const volume = async () => (await (await fetch(`${board}/lyrd/volume`)).json()).volume;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-popup-blocking'],
});
const context = await browser.newContext();
try {
  const page = await context.newPage();
  page.on('requestfailed', (r) => console.error(`request failed: ${r.url()} ${r.failure()?.errorText || ''}`));
  if (!token) await page.goto(board + '/ui/', { timeout: T });
  if (token) {
    // On a loaded machine the page's script can take a while to run.
    await openPage(page, board + '/ui/', (t) => page.waitForSelector('#login[open]', { timeout: t }));
    await page.fill('#login-token', token);
    await page.click('#login-form button[type=submit]');
    await page.waitForFunction(() => !document.getElementById('login').open, null, { timeout: T });
    check('own page logs in', true);
  }
  const evil = await context.newPage();
  await evil.goto(`${evilUrl}?board=${encodeURIComponent(board)}`, { timeout: T });
  await evil.waitForFunction(() => window.attemptsDone === true, null, { timeout: 60000 });
  await evil.waitForURL((u) => u.href.startsWith(board), { timeout: T }).catch(() => null);
  check('the other page navigated to the board', evil.url().startsWith(board), evil.url());
  // Give the windows the form and window.open made time to load.
  await new Promise((done) => setTimeout(done, 1500));
  const after = await volume();
  check('the other page changed nothing', String(after) === before, `volume ${after}, was ${before}`);
  // The board's own page: its request helper sends the header.
  const status = await page.evaluate(async () => {
    const api = await import('/ui/api.js');
    await api.get('/lyrd/volume?set=33');
    return (await fetch('/lyrd/volume')).status;
  }).catch((e) => String(e));
  check('own page sets the volume by GET', status === 200 && (await volume()) === 33, `${status}`);
} catch (e) {
  check('run', false, String(e.message || e).split('\n')[0]);
}
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
