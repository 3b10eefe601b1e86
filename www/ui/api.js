// Talking to the daemon: JSON requests, commands, uploads and the live
// event stream with its polling fallback.

export class HttpError extends Error {
  constructor(status, message, body) { super(message); this.status = status; this.body = body; }
}

// Sent with every request: a page on another site cannot add a header of
// its own to a request to the board (that needs a CORS preflight the board
// never grants), so the board takes it as proof that this page sent it.
export const PAGE_HEADER = { 'X-Lyrd-Page': '1' };

let onUnauthorized = () => {};
export function setUnauthorizedHandler(f) { onUnauthorized = f; }

async function readBody(res) {
  const text = await res.text();
  try { return JSON.parse(text); } catch { return text; }
}

// The answer's data and its ETag; throws HttpError (with the answer's
// document as body) for every status but 2xx.
// timeoutMs bounds the whole exchange: a board whose server takes the
// connection but never answers counts as not answering.
export async function requestFull(method, path, body, headers = {}, timeoutMs = 0) {
  const opts = { method, headers: { ...PAGE_HEADER, ...headers }, credentials: 'same-origin' };
  if (timeoutMs) opts.signal = AbortSignal.timeout(timeoutMs);
  if (body !== undefined) {
    opts.body = typeof body === 'string' ? body : JSON.stringify(body, null, 1);
    opts.headers['Content-Type'] = 'application/json';
  }
  let res;
  try { res = await fetch(path, opts); } catch (e) {
    throw new HttpError(0, 'The board does not answer (lyrd stopped or the network is down).');
  }
  let data;
  try { data = await readBody(res); } catch (e) {
    throw new HttpError(0, 'The board stopped answering in the middle of its answer.');
  }
  if (res.status === 401) onUnauthorized();
  if (!res.ok) {
    const msg = (data && data.Message) || (typeof data === 'string' && data) || res.statusText;
    throw new HttpError(res.status, msg, data);
  }
  return { data, etag: res.headers.get('ETag') || '' };
}

export async function request(method, path, body) {
  return (await requestFull(method, path, body)).data;
}

// A show document (playlist, schedule, config file) and its version tag.
export const getDoc = (path) => requestFull('GET', path);
// Saves only over the version that was read (etag), or only when none
// exists yet (etag null): another page's save in between answers 409.
export function putDoc(path, doc, etag) {
  return requestFull('PUT', path, doc, etag === null ? { 'If-None-Match': '*' } : etag ? { 'If-Match': etag } : {});
}

export const get = (p) => request('GET', p);
export const post = (p, b) => request('POST', p, b === undefined ? '' : b);
export const del = (p) => request('DELETE', p);
export const put = (p, b) => request('PUT', p, b);

// Runs a command of the registry ("Start Playlist", "Stop Now", ...).
export function command(name, args = []) {
  return post('/command', { command: name, args: args.map(String) });
}

// Uploads a File with progress; resolves with the answer document.
export function upload(folder, file, onProgress) {
  return send(`/ui/api/files/${encodeURIComponent(folder)}/${encodeURIComponent(file.name)}`, file, onProgress);
}

// Sends a backup archive to be restored; resolves with the answer document.
export function restore(file, onProgress) { return send('/ui/api/restore', file, onProgress); }

function send(path, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    for (const [k, v] of Object.entries(PAGE_HEADER)) xhr.setRequestHeader(k, v);
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded / e.total); };
    xhr.onload = () => {
      let body; try { body = JSON.parse(xhr.responseText); } catch { body = { Message: xhr.responseText }; }
      if (xhr.status === 200) resolve(body);
      else reject(new HttpError(xhr.status, body.Message || `Upload failed (${xhr.status})`, body));
    };
    xhr.onerror = () => reject(new HttpError(0, 'The upload broke off: the connection to the board was lost. Nothing was stored.'));
    xhr.onabort = () => reject(new HttpError(0, 'Upload cancelled. Nothing was stored.'));
    xhr.send(file);
  });
}

// The live stream: status, log and channel events.  Falls back to polling
// the status every 2 s while the stream is down.
const POLL_TIMEOUT_MS = 5000;
const getBounded = async (p) => (await requestFull('GET', p, undefined, {}, POLL_TIMEOUT_MS)).data;
export class Live {
  constructor(handlers) {
    this.h = handlers;
    this.channels = '';
    this.pixels = false;
    this.pollTimer = null;
    this.logAfter = 0;
    this.open();
  }
  setChannels(range) {
    if (range === this.channels) return;
    this.channels = range;
    this.open();
  }
  // The overlay models' pixels ("pixels" events), while a preview shows.
  setPixels(on) {
    if (on === this.pixels) return;
    this.pixels = on;
    this.open();
  }
  open() {
    if (this.es) this.es.close();
    const q = new URLSearchParams();
    if (this.channels) q.set('channels', this.channels);
    if (this.pixels) q.set('pixels', '1');
    const es = new EventSource('/ui/events' + (q.toString() ? '?' + q : ''));
    this.es = es;
    es.onopen = () => { this.stopPolling(); this.h.state('live'); };
    es.onerror = () => {
      if (es.readyState === EventSource.CLOSED) setTimeout(() => { if (this.es === es) this.open(); }, 3000);
      this.h.state('retrying');
      this.startPolling();
    };
    // "tick" carries only the members that move by themselves (elapsed and
    // remaining time, the health line): merged into the last whole status.
    es.addEventListener('status', (e) => { this.last = JSON.parse(e.data); this.h.status(this.last); });
    es.addEventListener('tick', (e) => {
      if (!this.last) return;
      Object.assign(this.last, JSON.parse(e.data));
      this.h.status(this.last);
    });
    es.addEventListener('log', (e) => {
      const v = JSON.parse(e.data);
      if (v.n > this.logAfter) { this.logAfter = v.n; this.h.log(v.line, v.level); }
    });
    es.addEventListener('channels', (e) => this.h.channels(JSON.parse(e.data)));
    es.addEventListener('pixels', (e) => { if (this.h.pixels) this.h.pixels(JSON.parse(e.data)); });
  }
  startPolling() {
    if (this.pollTimer) return;
    const poll = async () => {
      try {
        this.h.status(await getBounded('/lyrd/status'));
        const log = await getBounded(`/ui/api/log?after=${this.logAfter}`);
        const first = log.last - log.lines.length;
        log.lines.forEach((l, i) => { if (first + i + 1 > this.logAfter) this.h.log(l, (log.levels || [])[i]); });
        this.logAfter = Math.max(this.logAfter, log.last);
        this.h.state(this.es && this.es.readyState === EventSource.OPEN ? 'live' : 'polling');
      } catch (e) {
        this.h.state('down');
      }
    };
    poll();
    this.pollTimer = setInterval(poll, 2000);
  }
  stopPolling() { clearInterval(this.pollTimer); this.pollTimer = null; }
}
