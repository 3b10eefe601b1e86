// A show builder's pixels, by clicking: a 32×8 RGB matrix on E1.31 and two
// 170-pixel strings on Art-Net added by kind, name, address, pixel count and
// colour order, without typing a channel number; then a start channel typed
// onto channels in use is refused on that output's card in a plain
// sentence, until it is moved after what is in use; then two models take
// their channels from the outputs.  Reusable in a longer walk:
//   await run(page, { base, token, shot: async (name) => ..., axe: async (name) => ... })
// (axe optional: called while the overlap is on the page.)
// The page must be open on the board (base) and signed in when the board
// asks for a token.  Reports through checks.mjs; throws nothing it can
// report.
import { check, step } from './checks.mjs';

const T = 15000;

export async function run(page, ctx) {
  const shot = ctx.shot || (async () => {});
  const api = async (path) => page.evaluate(async (p) => {
    const r = await fetch(p, { cache: 'no-store' });
    return { status: r.status, etag: r.headers.get('ETag'), body: await r.text() };
  }, path);
  const doc = async (path) => JSON.parse((await api(path)).body);
  const out = '#cfg-outputs';
  const card = (i) => page.locator(`${out} .cfg-item[data-index="${i}"]`);
  const waitText = (sel, part) => page.waitForFunction(([s, p]) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(p)), [sel, part], { timeout: T });
  const open = async (view) => {
    // By its address: the walk does not depend on how the menu is laid out.
    await page.evaluate((v) => { location.hash = `#${v}`; }, view);
    await page.waitForSelector(`#${view}:not([hidden])`, { timeout: T });
  };
  const save = async (box, expect) => {
    await page.locator(box).getByRole('button', { name: 'Save', exact: true }).click();
    await waitText(`${box} [data-msg]`, expect);
  };

  await step('pixels: controllers added by their pixels', async () => {
    await open('outputs');
    await page.waitForSelector(`${out} .add-controller`, { timeout: T });
    const panel = page.locator(`${out} .add-controller`);
    const firstChannel = (await doc('/ui/api/config/co-universes.json')).channelOutputs || [];
    check('pixels: the board starts without outputs', firstChannel.length === 0, JSON.stringify(firstChannel).slice(0, 200));
    // The fields in view (kinds share some keys under other conditions).
    const field = (label) => panel.locator('.field:not([hidden])').getByLabel(label, { exact: true });
    const add = async (kind, name, address, pixels, order, plan) => {
      await field('Kind').selectOption(kind);
      await field('Name').fill(name);
      await field('Address').fill(address);
      await field('Pixels').fill(String(pixels));
      await field('Colour order').selectOption(order);
      await page.waitForFunction(([s, p]) => document.querySelector(s).textContent.includes(p), [`${out} .add-controller .plan`, plan], { timeout: T })
        .catch(() => {});
      const said = await panel.locator('.plan').textContent();
      check(`pixels: ${name} planned before it is added`, said.includes(plan), said);
      await panel.getByRole('button', { name: 'Add controller' }).click();
    };
    await add('universes', 'Matrix', '127.0.0.1', 256, 'GRB', 'Channels 1-768, universes 1-2, 256 pixels GRB');
    check('pixels: no error before anything is typed', await page.locator(`${out} .error`).count() === 0,
      await page.locator(`${out} .error`).allTextContents().then((t) => t.join(' | ')));
    await add('artnet', 'Left string', '127.0.0.1', 170, 'RGB', 'Channels 769-1278, universe 3');
    await add('artnet', 'Right string', '127.0.0.1', 170, 'RGB', 'Channels 1279-1788, universe 4');
    const summaries = await page.locator(`${out} .cfg-item .summary`).allTextContents();
    check('pixels: each card says its channels', summaries.length === 3 && summaries[2].startsWith('Channels 1279-1788, universe 4'), summaries.join(' | '));
    await waitText(`${out} .chmap td`, 'Right string');
    const map = await page.locator(`${out} .chmap tbody tr`).allTextContents();
    check('pixels: the map of channels', map.length === 3 && map[0].startsWith('1-768') && map[0].includes('Matrix'), map.join(' | '));
    await save(out, 'Saved and in use now');
    const saved = await doc('/ui/api/config/co-universes.json');
    const rows = saved.channelOutputs.map((o) => o.universes.map((u) => [u.id, u.startChannel, u.channelCount, u.universeCount]));
    check('pixels: the universes written', JSON.stringify(rows) === JSON.stringify([
      [[1, 1, 510, 1], [2, 511, 258, 1]], [[3, 769, 510, 1]], [[4, 1279, 510, 1]]]), JSON.stringify(rows));
    const kinds = saved.channelOutputs.map((o) => `${o.type}:${o.description}:${(o.pixels || {}).count}:${(o.pixels || {}).colorOrder}`).join(',');
    check('pixels: the outputs keep their kinds and names', kinds === 'universes:Matrix:256:GRB,artnet:Left string:170:RGB,artnet:Right string:170:RGB', kinds);
    await shot('pixels-outputs');
  });

  await step('pixels: an overlap refused on its output', async () => {
    const before = (await api('/ui/api/config/co-universes.json')).etag;
    // The right string typed onto the matrix and the left string.
    await card(2).locator('.row-item').first().getByLabel('Start channel', { exact: true }).fill('700');
    await page.waitForSelector(`${out} .cfg-item[data-index="2"] .overlap-note`, { timeout: T });
    const notes = await card(2).locator('.overlap-note p').allTextContents();
    check('pixels: the overlap is said on the output that causes it', notes.length === 2 &&
      notes[0].startsWith('Channels 700-768 are also sent by output 1') && notes[1].startsWith('Channels 769-1209 are also sent by output 2'), notes.join(' | '));
    check('pixels: in a plain sentence', notes.every((n) => !n.includes('/channelOutputs')), notes.join(' | '));
    const elsewhere = await page.locator(`${out} .cfg-item:not([data-index="2"]) .overlap-note`).count();
    check('pixels: not on the other cards', elsewhere === 0, String(elsewhere));
    await save(out, 'Not saved');
    check('pixels: an overlap is not saved', (await api('/ui/api/config/co-universes.json')).etag === before);
    await shot('pixels-overlap');
    if (ctx.axe) await ctx.axe('outputs with an overlap');
    await card(2).getByRole('button', { name: 'Move it to channel 1279' }).click();
    await page.waitForFunction((s) => !document.querySelector(s), `${out} .overlap-note`, { timeout: T });
    await save(out, 'Saved and in use now');
    const o = (await doc('/ui/api/config/co-universes.json')).channelOutputs[2];
    check('pixels: moved after the channels in use', o.universes[0].startChannel === 1279 && !o.allowOverlap, JSON.stringify(o));
  });

  await step('pixels: models take their channels from outputs', async () => {
    await open('models');
    const box = '#cfg-models';
    await page.waitForSelector(`${box} .buttons`, { timeout: T });
    const m = page.locator(`${box} .cfg-item`);
    const before = await m.count();
    await page.locator(box).getByRole('button', { name: 'Add model' }).click();
    await m.nth(before).getByLabel('Take the channels of', { exact: true }).selectOption({ label: 'Matrix (E1.31 output 1)' });
    await m.nth(before).getByLabel('String count', { exact: true }).fill('8');
    await page.locator(box).getByRole('button', { name: 'Add model' }).click();
    await m.nth(before + 1).getByLabel('Take the channels of', { exact: true }).selectOption({ label: 'Left string (Art-Net output 2)' });
    await save(box, 'Saved and in use now');
    const models = (await doc('/ui/api/config/model-overlays.json')).models.slice(before);
    const got = models.map((x) => `${x.Name}:${x.StartChannel}+${x.ChannelCount}/${x.ChannelCountPerNode}`).join(',');
    check('pixels: the models got the outputs\' channels', got === 'Matrix:1+768/3,Left string:769+510/3', got);
    const chosen = await m.nth(before).getByLabel('Take the channels of', { exact: true }).evaluate((sel) => sel.selectedOptions[0].textContent);
    check('pixels: a model says which output\'s channels it has', chosen === 'Matrix (E1.31 output 1)', chosen);
    await waitText(`${box} .chmap td`, 'Left string');
    const map = await page.locator(`${box} .chmap tbody tr`).first().textContent();
    check('pixels: the map names the model of each output', map.includes('Matrix (E1.31 output 1)') && map.endsWith('Matrix'), map);
    await shot('pixels-models');
  });
}
