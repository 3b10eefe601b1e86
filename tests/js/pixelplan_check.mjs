// The page's reading of outputs and models in pixels (www/ui/pixelplan.js),
// without a browser: where a controller goes, the universes a pixel count
// needs, and the map of channels.  "CHECK <name> ok|FAIL <detail>" lines.
import { check, failures } from './checks.mjs';
import { channelMap, controllerOutput, modelFromOutput, nextChannel, nextUniverse, outputSummary, sentRanges, universeRows } from '../../www/ui/pixelplan.js';

const same = (name, got, want) => {
  const ok = JSON.stringify(got) === JSON.stringify(want);
  check(name, ok, ok ? '' : `${JSON.stringify(got)} != ${JSON.stringify(want)}`);
};
const ids = (rows) => rows.map((u) => [u.id, u.startChannel, u.channelCount, u.universeCount]);

// Universes: whole ones repeated, the rest in a shorter one; no pixel split.
same('170 RGB pixels are one universe', ids(universeRows(170, 'RGB', 170, 1, 1)), [[1, 1, 510, 1]]);
same('256 pixels: a full universe and 86 pixels', ids(universeRows(256, 'GRB', 170, 1, 1)), [[1, 1, 510, 1], [2, 511, 258, 1]]);
same('1000 pixels from 769, universe 3', ids(universeRows(1000, 'RGB', 170, 769, 3)), [[3, 769, 510, 5], [8, 3319, 450, 1]]);
same('RGBW pixels: 128 a universe, whatever is asked', ids(universeRows(200, 'RGBW', 170, 1, 1)), [[1, 1, 512, 1], [2, 513, 288, 1]]);
same('fewer a universe when asked', ids(universeRows(100, 'RGB', 50, 1, 1)), [[1, 1, 150, 2]]);

// Placement after what is in use: disabled outputs, inactive universes and
// values the daemon refuses take no channels; string numbers count.
const doc = { channelOutputs: [
  { type: 'universes', universes: [{ id: 1, startChannel: 1, channelCount: 510, universeCount: 2 }, { active: 0, id: 40, startChannel: 9000, channelCount: 512 }] },
  { type: 'ddp', enabled: false, address: '10.0.0.2', startChannel: 5000, channelCount: 300 },
  { type: 'spi-pixels', device: '/dev/spidev0.0', pixelCount: '50', startChannel: '1021', colorOrder: 'GRBW' },
  { type: 'artnet', universes: [{ id: 7, startChannel: 3000, channelCount: 600 }] },
] };
same('what each output sends', sentRanges(doc).map((r) => [r.output, r.first, r.last]), [[0, 1, 1020], [2, 1021, 1220]]);
same('the next channel', nextChannel(doc), 1221);
same('the next channel without output 2', nextChannel(doc, null, 2), 1021);
same('the next universe: after every id in the file, inactive or refused rows too', nextUniverse(doc), 41);
same('an empty board starts at 1', [nextChannel({}), nextUniverse({ channelOutputs: [] })], [1, 1]);
same('models continue after models', nextChannel(null, { models: [{ Name: 'a', StartChannel: 1, ChannelCount: 768 }, { Name: 'b', Type: 'Sub' }] }), 769);

const art = controllerOutput({ type: 'artnet', name: 'Left', address: '10.0.0.9', pixels: 170, order: 'RGB', perUniverse: 170 }, doc);
same('an Art-Net controller', art, { type: 'artnet', enabled: true, description: 'Left', pixels: { count: 170, colorOrder: 'RGB' }, interface: '',
  universes: [{ active: true, id: 41, startChannel: 1221, channelCount: 510, universeCount: 1, address: '10.0.0.9' }] });
same('an E1.31 controller has a priority', controllerOutput({ type: 'universes', pixels: 10, order: 'RGB' }, {}).universes[0].priority, 100);
same('a DDP controller', controllerOutput({ type: 'ddp', address: 'a', pixels: 100, order: 'RGBW' }, doc),
  { type: 'ddp', enabled: true, pixels: { count: 100, colorOrder: 'RGBW' }, address: 'a', startChannel: 1221, channelCount: 400 });
same('an SPI string keeps its colour order', controllerOutput({ type: 'spi-pixels', address: '/dev/spidev0.1', pixels: 30, order: 'BGR' }, doc),
  { type: 'spi-pixels', enabled: true, device: '/dev/spidev0.1', protocol: 'ws2811', pixelCount: 30, startChannel: 1221, colorOrder: 'BGR' });
same('a model from the SPI string', modelFromOutput(doc, 2), { StartChannel: 1021, ChannelCount: 200, ChannelCountPerNode: 4 });
same('no model from a disabled output', modelFromOutput(doc, 1), null);
same('a model from an RGBW controller takes its pixels only', modelFromOutput({ channelOutputs: [
  { type: 'universes', pixels: { count: 100, colorOrder: 'GRBW' }, universes: [{ id: 1, startChannel: 11, channelCount: 512 }] }] }, 0),
{ StartChannel: 11, ChannelCount: 400, ChannelCountPerNode: 4 });

// A card's sentence, from a file written by hand with rows the daemon skips.
same('a summary over odd rows', outputSummary({ channelOutputs: [{ type: 'artnet', universes: [null, 'x', { id: 3, startChannel: 1, channelCount: 90, universeCount: '2' }, { active: false, id: 9 }] }] }, 0),
  'Channels 1-180, universes 3-4');
same('a summary of nothing', outputSummary({ channelOutputs: [{ type: 'ddp' }] }, 0), 'Sends no channels yet.');

// The map: cut where anything starts or ends, joined where nothing changes,
// overlaps marked, gaps left out.
const map = channelMap({ channelOutputs: [
  { type: 'universes', universes: [{ id: 1, startChannel: 1, channelCount: 510 }, { id: 2, startChannel: 511, channelCount: 258 }] },
  { type: 'ddp', address: 'x', startChannel: 700, channelCount: 100 },
  { type: 'ddp', address: 'y', startChannel: 2000, channelCount: 10 },
] }, { models: [{ Name: 'M', StartChannel: 1, ChannelCount: 768 }] });
same('the map', map.map((r) => [r.first, r.last, r.outputs.join('+'), r.models.join('+'), r.overlap]), [
  [1, 699, 'output 1', 'M', false], [700, 768, 'output 1+output 2', 'M', true], [769, 799, 'output 2', '', false], [2000, 2009, 'output 3', '', false]]);

console.log(`CHECKS DONE ${failures} failed`);
process.exit(failures ? 1 : 0);
