// What the browser checks share: Debian's chromium (never a downloaded
// browser), one line per check ("CHECK <name> ok|FAIL <detail>") and
// axe-core's serious findings.
import { chromium } from 'playwright-core';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const axeSource = readFileSync(join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');

export let failures = 0;
export function check(name, ok, detail = '') {
  if (!ok) failures++;
  console.log(`CHECK ${name} ${ok ? 'ok' : 'FAIL'} ${detail}`.trim());
}
export async function step(name, f) {
  try { await f(); } catch (e) { check(name, false, String(e.message || e).split('\n')[0]); }
}

// playwright gives each launch a fresh profile directory.
export function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// Serious and critical findings in the element with that id (the whole page without one).
export async function axeFindings(page, id) {
  // Evaluated, not added as a script tag: the page's policy refuses inline scripts.
  await page.evaluate(axeSource);
  return page.evaluate(async (root) => (await window.axe.run(root ? document.getElementById(root) : document,
    { resultTypes: ['violations'] })).violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`), id || null);
}

// Loads a page of the board and waits until `ready(timeoutMs)` resolves.
// The browser drops its requests when it sees a network change (another
// test creating its namespaces on the same machine: net::ERR_NETWORK_CHANGED),
// and a page whose module was dropped never runs its script: then the page
// is loaded once more.  Any other failure is the page's own.
export async function openPage(page, url, ready, timeoutMs = 60000) {
  const dropped = [];
  const note = (r) => {
    if ((r.failure()?.errorText || '').includes('ERR_NETWORK_CHANGED')) dropped.push(r.url());
  };
  page.on('requestfailed', note);
  try {
    await page.goto(url);
    try {
      await ready(timeoutMs);
    } catch (e) {
      if (!dropped.length) throw e;
      console.error(`the browser dropped ${dropped.join(', ')} on a network change: loading the page again`);
      dropped.length = 0;
      await page.reload();
      await ready(timeoutMs);
    }
  } finally {
    page.off('requestfailed', note);
  }
}
