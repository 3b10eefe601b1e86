// The earlier versions of a show document (a playlist, the schedule, a
// configuration file): when each was made and from which address, its
// size, what restoring it would change (the board's line difference, from
// the current file to the version) and the restore itself.  One list for
// every editor, so they all say the same things the same way.
import { get } from './api.js';
import { el, fmtSize, fmtTime } from './dom.js';

const made = (x) => x.made ? fmtTime(x.made) : 'at an unknown time';
const by = (x) => x.by ? `from ${x.by}` : 'by an unknown sender';

// Fills `box` with the versions of KIND/NAME.  restore(version) does the
// editor's own restore (with its ETag) and reloads it.
export async function showVersions(box, { kind, name, heading = 'h4', empty = 'None kept yet.', restore }) {
  const base = `/ui/api/history/${kind}/${encodeURIComponent(name)}`;
  const answer = await get(base);
  const v = answer.versions || [];
  const title = el(heading, { tabindex: '-1' }, 'Earlier versions');
  const cur = answer.current;
  box.replaceChildren(title,
    cur ? el('p', { class: 'muted' }, `Now in use: made ${made(cur)} ${by(cur)}, ${fmtSize(cur.size)}.`) : null,
    v.length ? el('ul', { class: 'versions' }, v.map((x) => {
      const diff = el('div', { class: 'diff', hidden: true });
      const label = x.made ? `the version of ${fmtTime(x.made)}` : `the version replaced ${fmtTime(x.time)}`;
      const toggle = el('button', { type: 'button', 'aria-expanded': 'false', 'aria-label': `Difference of ${label} from the current file`, onclick: async () => {
        const open = toggle.getAttribute('aria-expanded') === 'true';
        toggle.setAttribute('aria-expanded', String(!open));
        diff.hidden = open;
        if (!open && !diff.childElementCount) await showDiff(diff, `${base}/${x.version}/diff`, label);
      } }, 'Difference');
      return el('li', {},
        el('span', {}, `Made ${made(x)} ${by(x)} · ${fmtSize(x.size)} · replaced ${fmtTime(x.time)} `),
        toggle, ' ',
        el('button', { type: 'button', 'aria-label': `Restore ${label}`, onclick: () => restore(x.version) }, 'Restore'),
        diff);
    })) : el('p', { class: 'muted' }, empty));
  title.focus();
}

async function showDiff(box, path, label) {
  try {
    const d = await get(path);
    if (!d.added && !d.removed) { box.replaceChildren(el('p', {}, 'Restoring it changes nothing: it is the same as the current file.')); return; }
    const rows = d.lines.map((l) => l.op === '~'
      ? el('div', { class: 'fold' }, `… ${l.count} unchanged line${l.count === 1 ? '' : 's'} …`)
      : el('div', { class: l.op === '+' ? 'add' : l.op === '-' ? 'del' : 'same' },
        el('span', { class: 'sign', 'aria-hidden': 'true' }, l.op === '+' ? '+ ' : l.op === '-' ? '− ' : '  '),
        l.op === '+' ? el('span', { class: 'visually-hidden' }, 'added: ') : l.op === '-' ? el('span', { class: 'visually-hidden' }, 'removed: ') : null,
        l.text));
    box.replaceChildren(
      el('p', {}, `Restoring ${label} removes ${d.removed} line${d.removed === 1 ? '' : 's'} (−) and adds ${d.added} (+).`
        + (d.coarse ? ' The files differ throughout, so each is shown whole.' : '')
        + (d.truncated ? ' Only the start of the difference is shown.' : '')),
      el('div', { class: 'diff-lines', role: 'region', tabindex: '0', 'aria-label': `Difference of ${label}` }, rows));
  } catch (e) { box.replaceChildren(el('p', { class: 'error' }, e.message)); }
}
