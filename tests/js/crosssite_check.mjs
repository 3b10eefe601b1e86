// A page on another site tries to drive a board (crosssite/evil.js); then
// the board's own page must still work: log in when the board has a token,
// change the volume, and run without a single policy violation.  One line
// per check: "CHECK <name> ok|FAIL <detail>".  Run inside a namespace by
// tests/system/test_security.py:
//   node crosssite_check.mjs EVIL_PAGE_URL BOARD_URL TOKEN_OR_EMPTY
import { chromium } from 'playwright-core';

const [evilUrl, board, token] = process.argv.slice(2);
let failures = 0;
function check(name, ok, detail = '') {
  if (!ok) failures++;
  console.log(`CHECK ${name} ${ok ? 'ok' : 'FAIL'} ${detail}`.trim());
}
const T = 15000;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext();
try {
  const evil = await context.newPage();
  await evil.goto(`${evilUrl}?board=${encodeURIComponent(board)}`, { timeout: T });
  await evil.waitForFunction(() => window.attemptsDone === true, null, { timeout: T });
  check('attempts sent', true);
  await evil.close();

  const page = await context.newPage();
  const violations = [];
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/.test(m.text())) violations.push(m.text());
    if (m.type() === 'error') console.log('CONSOLE ' + m.text());
  });
  page.on('pageerror', (e) => violations.push(String(e)));
  await page.goto(board + '/ui/', { timeout: T });
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'Live', null, { timeout: T });
  if (token) {
    await page.waitForSelector('#login[open]', { timeout: T });
    await page.fill('#login-token', token);
    await page.click('#login-form button[type=submit]');
    await page.waitForFunction(() => !document.getElementById('login').open, null, { timeout: T });
    check('own page logs in', true);
    const cookies = await page.evaluate(() => document.cookie);
    check('session cookie out of the page script\'s reach', !cookies.includes('lyrdSession'), cookies);
  } else {
    await page.waitForSelector('#open-notice:not([hidden])', { timeout: T });
    check('open board notice shown', true, await page.locator('#open-notice').textContent());
    // The notice's offer: a token is set from the page and in force at
    // once, and this page stays logged in with it.
    await page.click('#set-token');
    const offered = await page.inputValue('#new-token');
    await page.click('#token-form button[type=submit]');
    await page.waitForSelector('#open-notice[hidden]', { state: 'attached', timeout: T });
    const auth = await page.evaluate(async () => (await fetch('/ui/api/auth')).json());
    check('token set from the page', offered.length >= 16 && auth.required && auth.authorized, JSON.stringify(auth));
    check('log out offered', await page.locator('#logout').isVisible());
    console.log(`TOKEN ${offered}`);
  }
  const status = await page.evaluate(async () => (await fetch('/command', { method: 'POST',
    body: JSON.stringify({ command: 'Volume Set', args: ['33'] }) })).status);
  check('own page changes the volume', status === 200, `HTTP ${status}`);
  check('no policy violations', violations.length === 0, violations.join('; '));
} catch (e) {
  // Where the board's own page stood when it gave up, for the next reader.
  let where = '';
  for (const p of context.pages()) {
    where += ' | ' + p.url() + ' conn=' + await p.evaluate(() => {
      const c = document.getElementById('conn');
      return c ? c.textContent : '(none)';
    }).catch(() => '?');
  }
  check('run', false, String(e.message || e).split('\n')[0] + where);
}
await browser.close();
console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
