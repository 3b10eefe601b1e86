// The board's clock and place: the zone and time in the header, the
// settings waiting for a restart with "Restart now", and the card that sets
// the zone and the location (with today's sunrise and sunset).  Every time
// is the board's (dom.js fmtBoard), never the phone's.
import { get, post } from './api.js';
import { $, el, say, setBoardClock, fmtBoard, zoneLabel } from './dom.js';

let last = {};
let placeShown = false;

export function renderBoardClock(s) {
  if (!s || !s.board) return;
  last = s.board;
  setBoardClock(s.board);
  $('board-clock').textContent = `${fmtBoard(s.board.now, 'time', false)} ${zoneLabel()}`;
  $('board-clock').title = `The board's time: ${fmtBoard(s.board.now, 'full')}`;
  const pending = s.restartNeeded || [];
  $('restart-bar').hidden = !pending.length || restarting;
  $('restart-what').textContent = pending.length
    ? `Saved, not in effect until the board restarts: ${pending.join(', ')}.` : '';
  if (!$('schedule').hidden) renderPlace();
}

function renderPlace() {
  const loc = last.location || {};
  $('ck-now').textContent = last.now ? fmtBoard(last.now, 'full') : '–';
  // Set only when it changes: it is a status line for screen readers.
  const sun = loc.set
    ? `Sunrise ${fmtBoard(loc.sunrise, 'time', false)}, sunset ${fmtBoard(loc.sunset, 'time', false)} today (${zoneLabel()})`
    : 'Location not set: sunrise and sunset cannot be worked out, so entries that start or end at them do not run.';
  if ($('ck-sun').textContent !== sun) $('ck-sun').textContent = sun;
  const summary = `${zoneLabel()}, ` + (loc.set ? `sunset ${fmtBoard(loc.sunset, 'time', false)} today` : 'location not set');
  if ($('ck-summary').textContent !== summary) $('ck-summary').textContent = summary;
  // Open by itself while the place is missing: sun-timed shows need it.
  if (!loc.set && !placeShown) { $('clock-box').open = true; placeShown = true; }
  const zp = last.zonePlace;
  $('ck-zone-place').hidden = !zp;
  if (zp) $('ck-zone-place').textContent = `Use ${zp.name} (the time zone's city)`;
}

// ---- restart
let restarting = false;
export async function restartNow() {
  restarting = true;
  $('restart-bar').hidden = true;
  say('restart-msg', 'Restarting the board…');
  let before = null;
  try { before = await get('/lyrd/status'); } catch { before = null; }
  try { await post('/lyrd/restart'); } catch (e) { say('restart-msg', 'Restart: ' + e.message, 'error'); restarting = false; return; }
  const since = before ? +before.uptimeTotalSeconds : Infinity;
  const until = Date.now() + 90000;
  // Back when the board answers with an uptime that started again; the
  // page then loads afresh at the same view (the address keeps it).
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 1000));
    try {
      const s = await get('/lyrd/status');
      if (+s.uptimeTotalSeconds < since || !(s.restartNeeded || []).length) { location.reload(); return; }
    } catch { /* not yet back */ }
  }
  restarting = false;
  say('restart-msg', 'The board has not come back after 90 s: look at it, or try again.', 'error');
}

// ---- the clock and place card
async function savePlace(values, what) {
  try {
    const r = await post('/ui/api/settings', { values });
    say('ck-msg', `${what} saved; in effect now.` + (r.restart && r.restart.length ? ' Restart needed for ' + r.restart.join(', ') : ''), 'ok');
  } catch (e) {
    const errs = Object.entries((e.body && e.body.errors) || {}).map(([n, w]) => `${n} ${w}`).join('; ');
    say('ck-msg', 'Not saved: ' + (errs || e.message), 'error');
  }
}

export async function loadClockCard() {
  try {
    const s = await get('/ui/api/settings');
    $('ck-zone').value = s.values.TimeZone || '';
    $('ck-lat').value = s.values.Latitude || '';
    $('ck-lon').value = s.values.Longitude || '';
  } catch (e) { say('ck-msg', e.message, 'error'); }
  renderPlace();
}

export function initClock() {
  $('restart-now').addEventListener('click', restartNow);
  const phoneZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const zones = typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : [];
  $('ck-zones').replaceChildren(...zones.map((z) => el('option', { value: z })));
  $('ck-phone-zone').textContent = `Use this phone's zone (${phoneZone})`;
  $('ck-phone-zone').addEventListener('click', () => { $('ck-zone').value = phoneZone; });
  $('ck-zone-place').addEventListener('click', () => {
    if (!last.zonePlace) return;
    $('ck-lat').value = last.zonePlace.latitude.toFixed(4); $('ck-lon').value = last.zonePlace.longitude.toFixed(4);
  });
  $('ck-geo').hidden = !navigator.geolocation;
  $('ck-geo').addEventListener('click', () => {
    say('ck-msg', 'Asking this phone for its position…');
    navigator.geolocation.getCurrentPosition((p) => {
      $('ck-lat').value = p.coords.latitude.toFixed(4); $('ck-lon').value = p.coords.longitude.toFixed(4);
      say('ck-msg', 'Position filled in; Save to use it.', 'ok');
    }, (e) => say('ck-msg', 'The browser gave no position: ' + e.message, 'error'), { timeout: 15000 });
  });
  $('clock-card').addEventListener('submit', (ev) => {
    ev.preventDefault();
    savePlace({ TimeZone: $('ck-zone').value.trim(), Latitude: $('ck-lat').value.trim(), Longitude: $('ck-lon').value.trim() },
      'Time zone and location');
  });
}
