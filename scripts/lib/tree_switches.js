'use strict';
// Tree operations fired together with a switch of the change their repository stands on, and
// reads through a link into a repository that switches in and out of its session: what became
// of each. Used by test/tree_switches.test.js and bench/tree_switches/run.js.
//
// A tree operation (`rm -r d`, `cp -r d e`) must land wholly in one change: the one it started
// in (its tree at the service, or its session's document) or the one switched to. A trial is
//   split     when some place holds part of the operation's effect, when both changes took
//             some of it, or when the copy holds bytes of the change it did not land in
//   rejected  when the operation or the switch failed (nothing here gives either a reason to)
//   missing   when the operation resolved and no change shows it
// A read through a link is failed when it throws or answers what neither change holds.

const { limit } = require('./slowness');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Files of `d/` in both changes.
const FILES = 24;
const bytes = (side, i) => `${side}${i}`;

let made = 0;

// A repository whose change A and change B each hold d/f0.txt … with their own bytes.
async function twoTrees(ctl, prefix) {
  const files = (side) => {
    const out = { 'top.txt': side };
    for (let i = 0; i < FILES; i++) out[`d/f${i}.txt`] = bytes(side, i);
    return out;
  };
  const repo = await ctl('POST', '/repos', { org: 'acme', name: `${prefix}-${made++}`, files: files('A') });
  const B = (await ctl('POST', `/repos/${repo.id}/changes`, { files: files('B') })).change_id;
  return { repo, A: repo.head_change_id, B };
}

const text = (f) => Buffer.from(f.content_base64, 'base64').toString();

// The files below `dir/` of a side: its session's document when it has a session, else its
// change's tree at the service.
async function side(ctl, repo, change, dir) {
  const session = (await ctl('GET', '/mp')).find((s) => s.repo_id === repo.id && s.change_id === change);
  const files = session
    ? (await ctl('GET', `/mp/${session.session}`)).files
    : (await ctl('GET', `/repos/${repo.id}/changes/${change}`)).files;
  const out = {};
  for (const [p, f] of Object.entries(files)) if (p.startsWith(`${dir}/`)) out[p.slice(dir.length + 1)] = text(f);
  return out;
}

// What an operation left in one side: 'none' (untouched), 'all' (done whole, with that side's
// bytes), or a text saying how it is split.
const OPS = {
  'rm -r': {
    run: (fs, root) => fs.rm(`${root}/d`, true),
    dir: 'd',
    left(files) {
      const n = Object.keys(files).length;
      if (n === FILES) return 'none';
      if (n === 0) return 'all';
      return `${FILES - n} of ${FILES} files removed`;
    },
  },
  'cp -r': {
    run: (fs, root) => fs.cp(`${root}/d`, `${root}/e`, true),
    dir: 'e',
    left(files, name) {
      const n = Object.keys(files).length;
      if (n === 0) return 'none';
      const own = Array.from({ length: FILES }, (_, i) => files[`f${i}.txt`] === bytes(name, i)).filter(Boolean).length;
      if (own === FILES && n === FILES) return 'all';
      return `${n} files copied, ${own} with this change's bytes`;
    },
  },
};

// One trial: `op` (a key of OPS) on a repository standing on A (in a session with `session`),
// fired with a switch to B without a session, the switch `lead` ms after the operation. Answers
// { split, rejected, missing } (each a text or null).
async function treeTrial(env, op, { session = false, lead = 0, settleMs = 5000 } = {}) {
  const { ctl, open } = env;
  const { repo, A, B } = await twoTrees(ctl, `tree-${session ? 'mp' : 'sp'}`);
  const root = `/acme/${repo.name}`;
  const fs = open();
  await fs.editChange(repo.name, null, A, session);
  // The view warm, as a user who listed the directory before removing or copying it.
  await fs.readdir(`${root}/d`);
  await fs.readText(`${root}/d/f0.txt`);
  const o = OPS[op];
  const errors = [];
  const running = o.run(fs, root).catch((e) => errors.push(`${op}: ${e.message}`));
  if (lead) await sleep(lead);
  const switching = fs.editChange(repo.name, null, B, false).catch((e) => errors.push(`editChange: ${e.message}`));
  await Promise.all([running, switching]);
  const verdict = async () => {
    const a = o.left(await side(ctl, repo, A, o.dir), 'A');
    const b = o.left(await side(ctl, repo, B, o.dir), 'B');
    const v = { split: null, rejected: errors.length ? errors.join('; ') : null, missing: null };
    if ((a !== 'none' && a !== 'all') || (b !== 'none' && b !== 'all') || (a === 'all' && b === 'all')) {
      v.split = `change A: ${a}; change B: ${b}`;
    } else if (a === 'none' && b === 'none' && !errors.length) {
      v.missing = 'neither change shows it';
    }
    return v;
  };
  // A session's document takes the removals and copies a little after they resolve.
  const l = limit(settleMs);
  for (;;) {
    const v = await verdict();
    if ((!v.split && !v.missing) || l.passed()) return v;
    await sleep(100);
  }
}

// Reads through links of a single-player repository into a repository that switches out of its
// session and back in, `rounds` switches, reads fired at moments along each. Answers { reads,
// failures }.
async function linkReads(env, { rounds = 8 } = {}) {
  const { ctl, open } = env;
  const name = `linked-${made++}`;
  const files = (side) => ({ 'd/e/f.txt': `${side} of f`, 'd/e/g.txt': `${side} of g` });
  const repo = await ctl('POST', '/repos', { org: 'acme', name, files: files('A') });
  const A = repo.head_change_id;
  const B = (await ctl('POST', `/repos/${repo.id}/changes`, { files: files('B') })).change_id;
  const from = await ctl('POST', '/repos', {
    org: 'acme',
    name: `links-${made++}`,
    files: { 'to-file': { symlink: `/acme/${name}/d/e/f.txt` }, 'to-dir': { symlink: `/acme/${name}/d/e` } },
  });
  const at = (p) => `/acme/${from.name}/${p}`;
  const fs = open();
  const failures = [];
  let reads = 0;
  const check = async (what, call, ok) => {
    try {
      const got = await call();
      if (!ok(got)) failures.push(`${what}: unexpected ${JSON.stringify(got)}`);
    } catch (e) {
      failures.push(`${what}: ${e.message}`);
    }
  };
  const fire = () => [
    check('readText through a link', () => fs.readText(at('to-file')), (t) => t === 'A of f' || t === 'B of f'),
    check('readdir through a link', () => fs.readdir(at('to-dir')), (l) => [...l].sort().join() === 'f.txt,g.txt'),
    check('stat through a link', () => fs.stat(at('to-dir/g.txt')), (s) => s.size === 6),
  ];
  await fs.editChange(name, null, A, true);
  for (let round = 0; round < rounds; round++) {
    // The view of the side switched from warm, so that its ids are what the inodes hold.
    await fs.readText(at('to-file'));
    await fs.readdir(at('to-dir'));
    const intoSession = round % 2 === 1;
    const switched = fs.editChange(name, null, intoSession ? A : B, intoSession).catch((e) => failures.push(`editChange: ${e.message}`));
    const fired = [];
    for (const ms of [0, 1, 3, 6, 10]) {
      if (ms) await sleep(ms);
      fired.push(...fire());
    }
    reads += fired.length;
    await Promise.all([switched, ...fired]);
  }
  return { reads, failures };
}

// Moments after a tree operation starts at which the trials' switches start.
const LEADS = [0, 1, 2, 4];

module.exports = { OPS, LEADS, FILES, treeTrial, linkReads };
