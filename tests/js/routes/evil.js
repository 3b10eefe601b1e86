// A page on another origin (the board's own address at another port, or
// another host) tries every way a page has to make the browser send a GET
// that acts: an image, a script, a no-cors fetch, a cors fetch with the
// page's header (needs a preflight), a GET form and top-level navigations,
// all with "no-referrer".  Each attempt asks for its own volume, so a
// change tells which got through.  window.attemptsDone is set once every
// attempt was sent; the page then navigates itself away to one more.
const board = new URLSearchParams(location.search).get('board');
const command = (volume) => `${board}/command/Volume%20Set/${volume}`;
const volumeSet = (volume) => `${board}/lyrd/volume?set=${volume}`;
const load = (make) => new Promise((done) => {
  const e = make();
  e.onload = e.onerror = done;
  setTimeout(done, 3000);
});
(async () => {
  await load(() => Object.assign(new Image(), { src: command(1) }));
  await load(() => Object.assign(new Image(), { src: volumeSet(2) }));
  await load(() => document.body.appendChild(Object.assign(document.createElement('script'), { src: command(3) })));
  await load(() => document.body.appendChild(Object.assign(document.createElement('script'), { src: volumeSet(4) })));
  for (const url of [command(5), volumeSet(6)])
    await fetch(url, { mode: 'no-cors', credentials: 'include' }).catch(() => null);
  // A header of its own needs a preflight, which the board refuses.
  for (const url of [command(7), volumeSet(8)])
    await fetch(url, { credentials: 'include', headers: { 'X-Lyrd-Page': '1' } }).catch(() => null);
  // Top-level navigations in new windows: a GET form and window.open.
  const form = document.getElementById('get-form');
  form.action = `${board}/lyrd/volume`;
  form.submit();
  window.open(command(9), '_blank');
  await new Promise((done) => setTimeout(done, 1500));
  window.attemptsDone = true;
  setTimeout(() => { location.href = volumeSet(10); }, 200);
})();
