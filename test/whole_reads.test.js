'use strict';
// Reads racing writes of one file: every read answers one version the file held, whole (the
// length and the bytes of one write or append, never parts of two), for tracked files, ignored
// ones and files in a multiplayer session, under whole-file writes, appends and truncations, and
// under a stock Yjs peer of a session that keeps rewriting the files read.
const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig } = require('../emulator/testing');
const { YjsPeer } = require('../scripts/lib/yjs_peer');

const KiB = 1024;
const MiB = 1024 * KiB;
const READERS = 3;

// The files of the repository "rewritten", which a peer of its session keeps rewriting.
const REWRITTEN = Object.fromEntries(Array.from({ length: 100 }, (_, i) => [`d${i % 3}/f${i}.txt`, `seed ${i}\n`]));

let h;
let fs;
// Another instance in the session of "shared", which hears the writes of `fs` from the session.
let peer;

test.before(async () => {
  h = await setup();
  const files = { 'f.bin': 'seed', '.gitignore': '*.log\n', 'keep.log': 'committed log' };
  for (const name of ['plain', 'shared']) await h.ctl('POST', '/repos', { org: 'acme', name, files });
  await h.ctl('POST', '/repos', { org: 'acme', name: 'rewritten', files: REWRITTEN });
  fs = new TolvFileSystem(clientConfig(h));
  await fs.editChange('shared', 'main', null, true);
  peer = new TolvFileSystem(clientConfig(h));
  await peer.editChange('shared', 'main', null, true);
});
test.after(() => h.close());

const A = Buffer.alloc(2 * MiB, 'A');
const B = Buffer.alloc(300 * KiB, 'B');
const C = Buffer.alloc(300 * KiB, 'C');
const D = Buffer.alloc(10 * KiB, 'D');
const EMPTY = Buffer.alloc(0);
const rounds = (n, steps) => Array.from({ length: n }, () => steps).flat();

// A writer's steps: ['write', bytes] replaces the content, ['append', bytes] adds to it. A read
// that took the length of one version and the bytes of the next longer one would answer the
// start of the longer one: such a pair comes in each round.
const alternating = rounds(15, [['write', A], ['write', B]]);
const appending = rounds(6, [['write', A], ['append', B], ['write', EMPTY], ['append', C], ['append', D]]);

// Each version a writer's steps leave, from `seed` on. Writers that run together only replace
// the content, so each of their writes is a version of its own.
function versions(seed, writers) {
  const all = [Buffer.from(seed)];
  for (const steps of writers) {
    let content = Buffer.from(seed);
    for (const [op, bytes] of steps) {
      content = op === 'write' ? bytes : Buffer.concat([content, bytes]);
      all.push(content);
    }
  }
  return all;
}

const describe = (b) =>
  b.length === 0 ? 'nothing' : `${b.length} bytes, ${String.fromCharCode(b[0])}...${String.fromCharCode(b.at(-1))}`;

// Readers loop over `path` while the writers take their steps; answers the reads that are none
// of the versions, described, and how many reads, and reads of distinct lengths, there were.
async function race(path, seed, writers, by = fs) {
  const known = versions(seed, writers);
  // A file the repository does not hold starts as its seed.
  if (!(await fs.exists(path))) await fs.writeBytes(path, Buffer.from(seed));
  const seeded = async () => (await by.exists(path)) && (await by.readBytes(path)).equals(known[0]);
  await until(`the seed of ${path} where it is read`, seeded);
  let writing = true;
  let reads = 0;
  const lengths = new Set();
  const wrong = [];
  const reader = async () => {
    while (writing) {
      let got;
      try {
        got = await by.readBytes(path);
      } catch (e) {
        wrong.push(`failed: ${e.message}`);
        continue;
      }
      reads++;
      lengths.add(got.length);
      if (!known.some((v) => v.length === got.length && v.equals(got))) wrong.push(describe(got));
    }
  };
  const writer = async (steps) => {
    for (const [op, bytes] of steps) {
      if (op === 'write') await fs.writeBytes(path, bytes);
      else await fs.appendBytes(path, bytes);
    }
  };
  const readers = Array.from({ length: READERS }, reader);
  try {
    await Promise.all(writers.map(writer));
  } finally {
    writing = false;
    await Promise.all(readers);
  }
  return { wrong, reads, lengths: lengths.size };
}

for (const [name, path, seed, writers, by] of [
  ['whole-file writes of a tracked file', '/acme/plain/f.bin', 'seed', [alternating]],
  ['two writers of a tracked file', '/acme/plain/two.bin', '', [rounds(15, [['write', A]]), rounds(15, [['write', B]])]],
  ['appends and truncations of a tracked file', '/acme/plain/log.bin', '', [appending]],
  ['writes of an ignored committed file', '/acme/plain/keep.log', 'committed log', [alternating]],
  ['appends to a file the default rules ignore', '/acme/plain/notes.swp', '', [appending]],
  ['writes of a file in a multiplayer session', '/acme/shared/f.bin', 'seed', [alternating]],
  ['appends to a file in a multiplayer session', '/acme/shared/log.bin', '', [appending]],
  ['writes in a multiplayer session, read by another instance in it', '/acme/shared/g.bin', 'seed', [alternating], () => peer],
]) {
  test(`every read racing ${name} answers one whole version`, async () => {
    const { wrong, reads, lengths } = await race(path, seed, writers, by?.());
    assert.ok(lengths > 1, `the ${reads} reads met no write`);
    assert.deepStrictEqual(wrong.slice(0, 5), [], `${wrong.length} of ${reads} reads matched no version written`);
  });
}

// The peer's update replaces a file's bytes in the session's document at once; the instance
// learns the file's new content id only with the reset that follows. Reads in between must
// still answer a version, not fail on the id the document has let go. Each round of the peer
// changes more files than the document keeps earlier contents of, and a listing makes inodes
// of every file of a directory, which reads come to later.
test('reads of files a stock Yjs peer keeps rewriting each answer one version, none fails', async (t) => {
  const seed = REWRITTEN;
  const paths = Object.keys(seed);
  const { changeOid } = await fs.editChange('rewritten', 'main', null, true);
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/rewritten/changes/${changeOid}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  t.after(() => peer.close());
  await peer.opened;
  await until('the peer to hold the files', () => paths.every((p) => peer.text(p) === seed[p]));
  const held = new Map(paths.map((p) => [p, new Set([seed[p]])]));
  for (const p of paths) await fs.readText(`/acme/rewritten/${p}`);

  // Busy cores stretch the steps of a read and of the resets between each other.
  const busy = Array.from({ length: 3 }, () => spawn(process.execPath, ['-e', 'for (;;);'], { stdio: 'ignore' }));
  t.after(() => busy.forEach((b) => b.kill()));
  let rewriting = true;
  let round = 0;
  const rewriter = (async () => {
    while (rewriting) {
      round++;
      for (const p of paths) {
        // Each round's bytes are new, of another length than the round before.
        const text = `round ${round} of ${p} `.padEnd(30 + (round % 5) * 11, '+') + '\n';
        held.get(p).add(text);
        peer.write(p, text);
      }
      await new Promise((r) => setTimeout(r, 1));
    }
  })();
  const READS = 3000;
  let reads = 0;
  let rewritten = 0; // reads that answered a round of the peer
  const wrong = [];
  const reader = async (first) => {
    for (let k = first; reads < READS; k++) {
      const p = paths[k % paths.length];
      reads++;
      try {
        if (k % 2) await fs.readdir(`/acme/rewritten/${p.split('/')[0]}`);
        const got = await fs.readText(`/acme/rewritten/${p}`);
        if (!held.get(p).has(got)) wrong.push(`${p}: ${JSON.stringify(got)} is no version it held`);
        else if (got !== seed[p]) rewritten++;
      } catch (e) {
        wrong.push(`${p}: ${e.message}`);
      }
    }
  };
  try {
    await Promise.all([reader(0), reader(50)]);
  } finally {
    rewriting = false;
    await rewriter;
  }
  assert.ok(round >= 20, `${round} rounds of the peer`);
  assert.ok(rewritten >= READS / 2, `${rewritten} of ${reads} reads met the peer's rounds`);
  assert.deepStrictEqual(wrong.slice(0, 5), [], `${wrong.length} of ${reads} reads failed or matched no version`);
});
