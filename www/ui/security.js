// Access to the board from the page: the login (a session cookie the board
// keeps, never the token itself), logging out, and a plain notice when the
// board has no token and anyone on its network can drive it, with a way to
// set one.  Nothing here runs inline: the page's policy allows only its own
// files.
import { PAGE_HEADER, setUnauthorizedHandler } from './api.js';

const $ = (id) => document.getElementById(id);
let afterLogin = () => {};

function el(tag, attrs = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  e.append(...kids);
  return e;
}

async function postJson(path, body) {
  return fetch(path, { method: 'POST', credentials: 'same-origin', headers: { ...PAGE_HEADER, 'Content-Type': 'application/json' },
    body: JSON.stringify(body) }).catch(() => null);
}

async function readAuth() {
  try { return await (await fetch('/ui/api/auth', { credentials: 'same-origin' })).json(); } catch { return null; }
}

export function login() {
  const d = $('login');
  if (!d.open) d.showModal();
}

// 32 random characters a person can still copy: letters and digits only.
function newToken() {
  const abc = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789';
  return Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => abc[b % abc.length]).join('');
}

// Copies a token: the clipboard API where the page may use it (https,
// localhost), else the selection, which plain http on a LAN still allows.
async function copyText(input, msg) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(input.value);
      msg.textContent = 'Copied.';
      return;
    }
  } catch { /* the selection below */ }
  input.focus();
  input.select();
  let done = false;
  try { done = document.execCommand('copy'); } catch { done = false; }
  msg.textContent = done ? 'Copied.' : 'Selected: copy it with your device\'s Copy.';
}

const LOST = 'If it is ever lost, someone at the board can clear it with "lyrd --reset-token" and set a new one here.';

function tokenDialog() {
  let d = $('token-dialog');
  if (d) return d;
  const input = el('input', { id: 'new-token', class: 'token', type: 'text', autocomplete: 'off', spellcheck: 'false',
    autocapitalize: 'off', minlength: '8', required: '' });
  const msg = el('p', { id: 'token-msg', role: 'alert' });
  const copied = el('p', { id: 'token-copied', role: 'status' });
  const form = el('form', { method: 'dialog', id: 'token-form' },
    el('h2', { id: 'token-h' }, 'Set an access token'),
    el('p', {}, 'With a token, changing anything on the board (playing, uploading, settings) needs it. ' +
      'Other phones and laptops, scripts and Home Assistant\'s commands over HTTP will need it too.'),
    el('label', {}, 'Token (at least 8 characters)', input),
    el('div', { class: 'buttons' },
      el('button', { type: 'button', id: 'token-copy', onclick: () => copyText(input, copied) }, 'Copy')),
    copied,
    el('p', { class: 'warn', id: 'token-warning' }, el('strong', {}, 'Copy it or write it down now: '),
      'the board keeps it secret and this page never shows it again. ' + LOST),
    msg,
    el('div', { class: 'buttons' },
      el('button', { type: 'submit', class: 'primary' }, 'Save token'),
      el('button', { type: 'button', id: 'token-cancel', onclick: () => d.close() }, 'Cancel')));
  d = el('dialog', { id: 'token-dialog', 'aria-labelledby': 'token-h' }, form);
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const token = input.value.trim();
    if (token.length < 8) { msg.textContent = 'The token needs at least 8 characters.'; return; }
    const saved = await postJson('/ui/api/settings', { values: { APIToken: token } });
    if (!saved || !saved.ok) {
      msg.textContent = saved ? `Not saved (${saved.status}).` : 'The board does not answer.';
      return;
    }
    // The token is in force at once: this page logs in with it.
    await postJson('/ui/api/login', { token });
    d.close();
    refresh();
  });
  document.body.append(d);
  return d;
}

function openNotice() {
  let n = $('open-notice');
  if (!n) {
    n = el('div', { id: 'open-notice', class: 'notice', role: 'region', 'aria-label': 'Access to this board' },
      el('p', {}, el('strong', {}, 'This board is open to everyone on its network. '),
        'Any phone, laptop or web page there can stop the show, upload files and change settings.'),
      el('button', { type: 'button', class: 'primary', id: 'set-token',
        onclick: () => { const d = tokenDialog(); $('new-token').value = newToken(); $('token-msg').textContent = ''; $('token-copied').textContent = ''; d.showModal(); } },
      'Set an access token…'));
    $('banner').after(n);
  }
  return n;
}

function logoutButton() {
  let b = $('logout');
  if (!b) {
    b = el('button', { type: 'button', id: 'logout', onclick: async () => {
      await postJson('/ui/api/logout', {});
      refresh();
    } }, 'Log out');
    $('theme').before(b);
  }
  return b;
}

async function refresh() {
  const auth = await readAuth();
  const open = !!auth && auth.required === false;
  openNotice().hidden = !open;
  logoutButton().hidden = !auth || !auth.required || !auth.authorized;
  $('se-access').textContent = !auth ? '–' : open ? 'open to everyone on the network (no token set)' : 'token required';
  if (auth && auth.required && !auth.authorized) login();
}

// onLogin: what the page does once it may change things again.
// The login's refusals: a wrong token starts a cooldown the board names in
// seconds; the page counts it down and keeps the button off meanwhile, so
// the right token typed a moment after a typo is not refused unseen.
let countdown = null;
function waitBeforeRetry(seconds, text) {
  clearInterval(countdown);
  const button = $('login-form').querySelector('button[type=submit]');
  const until = Date.now() + seconds * 1000;
  const tick = () => {
    const left = Math.ceil((until - Date.now()) / 1000);
    if (left <= 0) {
      clearInterval(countdown);
      button.disabled = false;
      $('login-msg').textContent = text + ' You can try again now.';
      return;
    }
    button.disabled = true;
    $('login-msg').textContent = `${text} Try again in ${left} s.`;
  };
  tick();
  countdown = setInterval(tick, 250);
}

async function retryAfter(res) {
  let body = null;
  try { body = await res.clone().json(); } catch { body = null; }
  const n = Number((body && body.retryAfter) || res.headers.get('Retry-After'));
  return Number.isFinite(n) && n > 0 ? Math.min(n, 3600) : 0;
}

// onLogin: what the page does once it may change things again.
export function initSecurity(onLogin) {
  afterLogin = onLogin;
  setUnauthorizedHandler(login);
  $('login-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const res = await postJson('/ui/api/login', { token: $('login-token').value });
    if (res && res.ok) {
      clearInterval(countdown);
      $('login').close(); $('login-msg').textContent = ''; $('login-token').value = '';
      afterLogin(); refresh();
      return;
    }
    const wait = res ? await retryAfter(res) : 0;
    const text = !res ? 'The board does not answer.' : res.status === 401 ? 'That token is not right.'
      : res.status === 429 ? 'Too many wrong tokens.' : `Login failed (${res.status}).`;
    if (wait) waitBeforeRetry(wait, text); else $('login-msg').textContent = text;
  });
  refresh();
}
