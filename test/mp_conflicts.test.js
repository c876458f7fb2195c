'use strict';
// Conflicted files in a multiplayer session: a path whose change holds a conflict reads as its
// rendering from the service's sides until someone in the session changes the path's entry in
// the shared document; from then on every member, also one joining later, reads the document.
const test = require('node:test');
const assert = require('node:assert');
const { isDeepStrictEqual } = require('node:util');
const { TolvFileSystem } = require('..');
const { setup, until } = require('../emulator/testing');
const { YjsPeer } = require('../scripts/lib/yjs_peer');

// The emulator's tree (and so the session's document) holds the first side of each.
const CONFLICTS = {
  'a.txt': { sides: ['left\n', 'right\n'], bases: ['base\n'] },
  'dir/b.txt': { sides: ['one\nsame\n', 'two\nsame\n'], bases: ['zero\nsame\n'] },
};
const PATHS = ['a.txt', 'dir/b.txt', 'moved.txt', 'plain.txt'];

let h;
let rendered; // path -> the single-player rendering of its conflict
const config = () => ({
  org: 'acme',
  apiKey: 'k-acme',
  repos: [],
  apiBaseUrl: h.emu.endpoints.api_base_url,
  vcsUrl: h.emu.endpoints.grpc_url,
});

// A repository with a plain file and a change holding the conflicts; answers the change's id.
let repoCount = 0;
async function conflictedRepo() {
  const name = `cf${++repoCount}`;
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files: { 'plain.txt': 'plain\n' } });
  const change = await h.ctl('POST', `/repos/${repo.id}/changes`, { conflicts: CONFLICTS });
  return { name, repo, change: change.change_id };
}

const sessionOf = async (repo) => (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
const docText = (view, p) => view.files[p] && Buffer.from(view.files[p].content_base64, 'base64').toString();

async function joined(name, change) {
  const vfs = new TolvFileSystem(config());
  await vfs.editChange(name, null, change, true);
  return vfs;
}

async function peerOf(name, change) {
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/${name}/changes/${change}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  await peer.opened;
  await until('the peer synchronised', () => peer.text('plain.txt') !== undefined);
  return peer;
}

// What a member reads at each path: its text and stat size, or null where there is no file.
async function view(vfs, name) {
  const out = {};
  for (const p of PATHS) {
    const at = `/acme/${name}/${p}`;
    try {
      const text = await vfs.readText(at);
      out[p] = { text, size: (await vfs.stat(at)).size };
    } catch (e) {
      if (!/^path not found: /.test(e.message)) throw e;
      out[p] = null;
    }
  }
  return out;
}

// The view in which the given paths hold the given texts (null: no file) and the rest is as the
// change was opened: the conflicts rendered, no moved.txt, the plain file.
function expected(changed = {}) {
  const texts = { ...rendered, 'moved.txt': null, 'plain.txt': 'plain\n', ...changed };
  const out = {};
  for (const p of PATHS) {
    out[p] = texts[p] === null ? null : { text: texts[p], size: Buffer.byteLength(texts[p]) };
  }
  return out;
}

async function settlesOn(what, vfs, name, want) {
  let last;
  try {
    await until(what, async () => isDeepStrictEqual((last = await view(vfs, name)), want), 10000);
  } catch (e) {
    // The last view shown against the one wanted.
    assert.deepStrictEqual(last, want, e.message);
    throw e;
  }
}

test.before(async () => {
  h = await setup();
  // The rendering single-player shows for the conflicts, against which sessions are checked.
  const { name, change } = await conflictedRepo();
  const sp = new TolvFileSystem(config());
  await sp.editChange(name, null, change);
  rendered = {};
  for (const p of Object.keys(CONFLICTS)) {
    rendered[p] = await sp.readText(`/acme/${name}/${p}`);
    assert.match(rendered[p], /^<{7} conflict 1 of 1\n/);
  }
});
test.after(() => h.close());

test('a fresh instance joining a conflicted change reads the rendering, and its resolution reads back', async () => {
  const { name, repo, change } = await conflictedRepo();
  const vfs = await joined(name, change);
  assert.deepStrictEqual(await view(vfs, name), expected());

  const a = `/acme/${name}/a.txt`;
  await vfs.writeText(a, 'resolved\n');
  assert.strictEqual(await vfs.readText(a), 'resolved\n');
  assert.strictEqual((await vfs.stat(a)).size, 'resolved\n'.length);
  // The resolution went into the document like any write; the other conflict stands.
  assert.strictEqual(docText(await h.ctl('GET', `/mp/${await sessionOf(repo)}`), 'a.txt'), 'resolved\n');
  await settlesOn('the resolution alone', vfs, name, expected({ 'a.txt': 'resolved\n' }));
});

test('an instance that showed the conflict single-player and then joined reads a peer\'s resolution', async () => {
  const { name, change } = await conflictedRepo();
  const vfs = new TolvFileSystem(config());
  await vfs.editChange(name, null, change);
  assert.deepStrictEqual(await view(vfs, name), expected());
  await vfs.editChange(name, null, change, true);
  assert.deepStrictEqual(await view(vfs, name), expected());

  const peer = await peerOf(name, change);
  try {
    peer.write('dir/b.txt', 'from a peer\n');
    await settlesOn('the peer\'s resolution', vfs, name, expected({ 'dir/b.txt': 'from a peer\n' }));
  } finally {
    peer.close();
  }
});

// Each way the session can change a conflicted path's entry (or not): what it does, and what
// every member then reads at the paths it touched.
const RESOLUTIONS = [
  {
    kind: 'a member writes a resolution',
    act: ({ a, at }) => a.writeText(at('a.txt'), 'resolved\n'),
    then: { 'a.txt': 'resolved\n' },
  },
  {
    kind: 'a member writes the first side back (the bytes the document already held)',
    act: ({ a, at }) => a.writeText(at('a.txt'), 'left\n'),
    then: { 'a.txt': 'left\n' },
  },
  {
    kind: 'a Yjs peer replaces the file',
    act: ({ peer }) => peer.write('a.txt', 'from a peer\n'),
    then: { 'a.txt': 'from a peer\n' },
  },
  {
    kind: 'a peer sets the content of the file it holds',
    act: async ({ repo }) => h.ctl('POST', `/mp/${await sessionOf(repo)}/edit`, { update: { 'a.txt': { content: 'set in place\n' } } }),
    then: { 'a.txt': 'set in place\n' },
  },
  {
    kind: 'a member removes it',
    act: ({ a, at }) => a.rm(at('a.txt')),
    then: { 'a.txt': null },
  },
  {
    kind: 'a Yjs peer removes it',
    act: ({ peer }) => peer.remove('a.txt'),
    then: { 'a.txt': null },
  },
  {
    kind: 'a member renames it: the new path holds what the document held',
    act: ({ a, at }) => a.mv(at('a.txt'), at('moved.txt')),
    then: { 'a.txt': null, 'moved.txt': 'left\n' },
  },
  {
    kind: 'a member renames another file onto it',
    act: ({ a, at }) => a.mv(at('plain.txt'), at('a.txt')),
    then: { 'a.txt': 'plain\n', 'plain.txt': null },
  },
  {
    kind: 'a peer changes only its mode: the conflict stands',
    act: async ({ repo }) => h.ctl('POST', `/mp/${await sessionOf(repo)}/edit`, { update: { 'a.txt': { mode: 100755 } } }),
    // Once each member shows the new mode.
    seen: async (vfs, at) => ((await vfs.stat(at('a.txt'))).mode & 0o111) !== 0,
    then: {},
  },
];

for (const { kind, act, seen, then } of RESOLUTIONS) {
  test(`two members and a later joiner agree on every conflicted path: ${kind}`, async () => {
    const { name, repo, change } = await conflictedRepo();
    const a = await joined(name, change);
    const b = await joined(name, change);
    const peer = await peerOf(name, change);
    try {
      const at = (p) => `/acme/${name}/${p}`;
      assert.deepStrictEqual(await view(a, name), expected(), 'a before');
      assert.deepStrictEqual(await view(b, name), expected(), 'b before');
      await act({ a, at, peer, repo });
      if (seen) {
        await until('a seeing it', () => seen(a, at));
        await until('b seeing it', () => seen(b, at));
      }
      const want = expected(then);
      await settlesOn('a', a, name, want);
      await settlesOn('b', b, name, want);
      await settlesOn('a member joining after', await joined(name, change), name, want);
      // Nothing changes back once every member agrees.
      assert.deepStrictEqual(await view(a, name), want, 'a after');
    } finally {
      peer.close();
    }
  });
}
