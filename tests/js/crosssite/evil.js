// What a page on another site tries against a board on the visitor's
// network: upload a script and run it, change the volume (fetch, an image,
// a form), and log the visitor in with a guessed token.  None of it may
// change anything.  window.attemptsDone is set once everything was sent.
const board = new URLSearchParams(location.search).get('board');
const send = (path, body) => fetch(board + path, { method: 'POST', mode: 'no-cors', credentials: 'include', body })
  .catch(() => null);
(async () => {
  await send('/ui/api/files/scripts/evil.sh', '#!/bin/sh\ntouch /tmp/pwned\n');
  await send('/command', JSON.stringify({ command: 'Run Script', args: ['evil.sh'] }));
  await send('/command', JSON.stringify({ command: 'Volume Set', args: ['5'] }));
  await send('/ui/api/login', JSON.stringify({ token: 'guessed-token' }));
  await send('/ui/api/settings', JSON.stringify({ values: { APIToken: 'attackers-token' } }));
  await new Promise((done) => {
    const img = new Image();
    img.onload = img.onerror = done;
    img.src = board + '/lyrd/volume?set=6';
  });
  await new Promise((done) => {
    const frame = document.querySelector('iframe');
    frame.addEventListener('load', done, { once: true });
    const form = document.getElementById('form');
    form.action = board + '/command';
    form.submit();
    setTimeout(done, 3000);
  });
  window.attemptsDone = true;
})();
