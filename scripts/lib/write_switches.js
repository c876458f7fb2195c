'use strict';
// Whole-file writes fired together with switches of the change their repository stands on, and
// what became of each write. A write must land whole in one change: the one it started in or
// one switched to, in that change's tree at the service or in its session document. Counted per
// round:
//   split     a place (a change's tree, a session's document) holding the path with neither the
//             write's bytes nor what the path held before: the empty file a create left there
//             while the bytes went elsewhere
//   rejected  a write that failed (nothing here gives a write a true reason to fail)
//   missing   a write that resolved and whose bytes no place holds
// Used by test/write_switches.test.js and bench/write_switches/run.js.

const { limit } = require('./slowness');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Files of every repository made here: `seed.txt` and the files existing-file writes replace.
const EXISTING = 12;
const original = (i) => `original ${i}`;

// The cases: where the repository stands before (`from`), and the switches fired with the
// writes. Changes are named by their index: 0 the repository's head change, 1 and 2 two more.
// `via: 'link'`: the writes name their paths in another repository, through a link there that
// leads to this repository's root.
const CASES = {
  'sp-sp': { from: [0, false], switches: [[1, false]] },
  'sp-mp': { from: [0, false], switches: [[1, true]] },
  'mp-sp': { from: [0, true], switches: [[1, false]] },
  'mp-mp': { from: [0, true], switches: [[1, true]] },
  'mp-3': { from: [0, true], switches: [[1, true], [2, true], [0, true]] },
  'link-sp-sp': { from: [0, false], switches: [[1, false]], via: 'link' },
  'link-mp-mp': { from: [0, true], switches: [[1, true]], via: 'link' },
};

let made = 0;

// A repository with three changes: [record, [A, B, C]].
async function threeChanges(ctl, prefix) {
  const files = { 'seed.txt': 'seed' };
  for (let i = 0; i < EXISTING; i++) files[`old/e${i}.txt`] = original(i);
  const repo = await ctl('POST', '/repos', { org: 'acme', name: `${prefix}-${made++}`, files });
  const ids = [repo.head_change_id];
  for (const extra of ['b', 'c']) {
    ids.push((await ctl('POST', `/repos/${repo.id}/changes`, { files: { [`${extra}.txt`]: extra } })).change_id);
  }
  return [repo, ids];
}

const text = (f) => Buffer.from(f.content_base64, 'base64').toString();

// Every place the repository's files are kept at the service: each change's working tree and,
// for a change with a session, the session's document.
async function places(ctl, repo, changes) {
  const out = [];
  const sessions = (await ctl('GET', '/mp')).filter((s) => s.repo_id === repo.id);
  for (const [i, change] of changes.entries()) {
    const files = {};
    for (const [p, f] of Object.entries((await ctl('GET', `/repos/${repo.id}/changes/${change}`)).files)) files[p] = text(f);
    out.push({ where: `change ${i}`, files });
    const s = sessions.find((x) => x.change_id === change);
    if (!s) continue;
    const doc = {};
    for (const [p, f] of Object.entries((await ctl('GET', `/mp/${s.session}`)).files)) doc[p] = text(f);
    out.push({ where: `session of change ${i}`, files: doc });
  }
  return out;
}

// The i-th write of a round: a new file (in a new directory or in the repository root; every
// fourth one made by an append) or, every other one while some are left, an existing file. Each
// existing file is written once: two writes of one file would each be the other's "elsewhere".
function nthWrite(i) {
  const e = i >> 1;
  if (i % 2 === 1 && e < EXISTING) return { path: `old/e${e}.txt`, text: `write ${i}`, before: original(e) };
  return { path: i % 4 === 0 ? `new/d${i}/w${i}.txt` : `w${i}.txt`, text: `write ${i}`, append: i % 8 === 2 };
}

// Stores `w` below `root` (by `writeText`, or `appendText` for a new file), noting a failure in
// `w.error`.
async function store(fs, root, w) {
  const p = `${root}/${w.path}`;
  try {
    await (w.append ? fs.appendText(p, w.text) : fs.writeText(p, w.text));
  } catch (e) {
    w.error = e.message;
  }
}

// Judges the writes against the places, waiting (up to `ms`) for bytes a session still sends
// (until every resolved write is somewhere; an empty copy does not go away by waiting).
async function judge(ctl, repo, changes, writes, ms) {
  const verdict = async () => {
    const at = await places(ctl, repo, changes);
    const wrong = { split: [], rejected: [], missing: [] };
    for (const w of writes) {
      if (w.error) wrong.rejected.push(`${w.path}: ${w.error}`);
      const holders = at.filter((pl) => pl.files[w.path] === w.text).map((pl) => pl.where);
      const others = at.filter((pl) => w.path in pl.files && pl.files[w.path] !== w.text && pl.files[w.path] !== w.before);
      if (others.length) {
        const shown = others.map((pl) => `${pl.where} ${JSON.stringify(pl.files[w.path])}`).join(', ');
        wrong.split.push(`${w.path}: ${shown}; the bytes in ${holders.join(', ') || 'no place'}`);
      }
      if (!w.error && holders.length === 0) wrong.missing.push(w.path);
    }
    return wrong;
  };
  const l = limit(ms);
  for (;;) {
    const wrong = await verdict();
    if (wrong.missing.length === 0 || l.passed()) return wrong;
    await sleep(100);
  }
}

// Writers, `WRITERS` at once, each starting its next write when its last one ends, until the
// switches have ended and at least `MIN_WRITES` writes have started (at most `MAX_WRITES`).
// `fire` starts the switches once `lead` writes have started. Answers the writes (each with
// `error` when it failed) and the settled switches.
const WRITERS = 6;
const MIN_WRITES = 16;
const MAX_WRITES = 80;
async function race(fs, root, fire, lead) {
  const writes = [];
  let switches;
  let switched = false;
  const writer = async () => {
    while (writes.length < MAX_WRITES && !(switched && writes.length >= MIN_WRITES)) {
      const w = nthWrite(writes.length);
      writes.push(w);
      if (writes.length === lead) {
        switches = fire().finally(() => {
          switched = true;
        });
      }
      await store(fs, root, w);
    }
  };
  await Promise.all(Array.from({ length: WRITERS }, writer));
  return [writes, await switches];
}

// One round of `kind` (a key of CASES), the switches fired once `lead` writes have started:
// answers { split, rejected, missing } (lists of texts) and `writes`, how many were made.
async function round(env, kind, { lead = 4, settleMs = 20000 } = {}) {
  const { ctl, open } = env;
  const c = CASES[kind];
  const [repo, changes] = await threeChanges(ctl, kind);
  let root = `/acme/${repo.name}`;
  if (c.via === 'link') {
    const from = await ctl('POST', '/repos', { org: 'acme', name: `${kind}-from-${made++}`, files: { link: { symlink: root } } });
    root = `/acme/${from.name}/link`;
  }
  const fs = open();
  await fs.editChange(repo.name, null, changes[c.from[0]], c.from[1]);
  for (let i = 0; i < EXISTING; i++) await fs.readText(`${root}/old/e${i}.txt`);
  const fire = () => Promise.allSettled(c.switches.map(([to, mp]) => fs.editChange(repo.name, null, changes[to], mp)));
  const [writes, switches] = await race(fs, root, fire, lead);
  const wrong = await judge(ctl, repo, changes, writes, settleMs);
  for (const s of switches) if (s.status === 'rejected') wrong.rejected.push(`editChange: ${s.reason.message}`);
  wrong.writes = writes.length;
  return wrong;
}

// A write waiting behind a join of a session that does not answer (`fault`: the session's
// handshake fault, e.g. { drop_sync: true } or { sync_delay_ms: 2000 }), then a switch to
// another change without a session. The join itself may fail (a session that never syncs):
// that failure is the switch's, not a write's.
async function joinRound(env, fault, { writes: count = 8, settleMs = 20000 } = {}) {
  const { ctl, open } = env;
  const [repo, changes] = await threeChanges(ctl, 'join');
  const fs = open();
  await fs.editChange(repo.name, null, changes[0], false);
  for (let i = 0; i < EXISTING; i++) await fs.readText(`/acme/${repo.name}/old/e${i}.txt`);
  const handshakes = async () => (await ctl('GET', '/log?method=MpConnect')).length;
  const before = await handshakes();
  await ctl('POST', '/faults', { method: 'MpConnect', ...fault });
  const joining = fs.editChange(repo.name, null, changes[1], true).then(
    () => null,
    (e) => e.message,
  );
  const l = limit(20000);
  while ((await handshakes()) === before) {
    if (l.passed()) throw new Error(`the session handshake never came within ${l}`);
    await sleep(10);
  }
  const writes = Array.from({ length: count }, (_, i) => nthWrite(i));
  const settled = writes.map((w) => store(fs, `/acme/${repo.name}`, w));
  // The writes are on their way (each waits for the join) before the user leaves.
  await sleep(100);
  const leaving = fs.editChange(repo.name, null, changes[2], false).then(
    () => null,
    (e) => e.message,
  );
  await Promise.all(settled);
  const [joinError, leaveError] = await Promise.all([joining, leaving]);
  await ctl('DELETE', '/faults');
  const wrong = await judge(ctl, repo, changes, writes, settleMs);
  if (leaveError) wrong.rejected.push(`editChange away: ${leaveError}`);
  wrong.joinError = joinError;
  wrong.writes = writes.length;
  return wrong;
}

// How many writes have started when the switches of successive rounds start.
const LEADS = [4, 1, 8];

module.exports = { CASES, LEADS, round, joinRound };
