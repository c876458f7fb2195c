'use strict';
// What an instance keeps for itself in a multiplayer session (ignored files, directories and
// links, local copies, directories made here that hold nothing yet) and what the shared document
// holds are two things: a join of the change the instance stands on, after its connection ended,
// keeps the first; removing or moving a file of its own leaves a peer's entry at the same path
// where it is.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig, tcpProxy } = require('../emulator/testing');

let h;
const instances = [];

test.before(async () => {
  h = await setup();
});
test.after(async () => {
  instances.length = 0;
  await h.close();
});

function open() {
  const fs = new TolvFileSystem(clientConfig(h));
  instances.push(fs);
  return fs;
}

const docText = (files, p) => files[p] && Buffer.from(files[p].content_base64, 'base64').toString();
const read = (fs, p) => fs.readText(p).catch((e) => `(${e.message})`);

// A new repository holding `files`, an instance in a session of its head change, and helpers.
async function joined(name, files) {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files });
  const fs = open();
  await fs.editChange(name, null, repo.head_change_id, true);
  const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
  const at = (p) => `/acme/${name}/${p}`;
  const doc = async () => (await h.ctl('GET', `/mp/${session}`)).files;
  const peer = (body) => h.ctl('POST', `/mp/${session}/edit`, body);
  return { name, repo, fs, session, at, doc, peer };
}

const SEED = {
  '.gitignore': '*.log\nout/\n',
  'a.txt': 'a',
  'c.log': 'committed log',
};

// What the instance keeps for itself: path → what it reads ('/' ends a directory, '->' a link).
const OWN = {
  'x.log': 'ignored file',
  'out/deep/z.txt': 'in an ignored directory',
  'c.log': 'local copy of a committed ignored file',
  'l.log->': 'a.txt',
  'fresh/': [],
  'out/empty/': [],
};

async function makeOwn(s) {
  await s.fs.writeText(s.at('x.log'), OWN['x.log']);
  await s.fs.mkdir(s.at('out/deep'), true);
  await s.fs.writeText(s.at('out/deep/z.txt'), OWN['out/deep/z.txt']);
  await s.fs.writeText(s.at('c.log'), OWN['c.log']);
  await s.fs.symlink('a.txt', s.at('l.log'));
  await s.fs.mkdir(s.at('fresh'), false);
  await s.fs.mkdir(s.at('out/empty'), false);
}

// Each path of `OWN` that does not read as written, with what it reads instead.
async function ownLost(s) {
  const lost = [];
  for (const [p, want] of Object.entries(OWN)) {
    let got;
    if (p.endsWith('->')) got = await s.fs.readlink(s.at(p.slice(0, -2))).catch((e) => `(${e.message})`);
    else if (p.endsWith('/')) got = await s.fs.readdir(s.at(p.slice(0, -1))).catch((e) => `(${e.message})`);
    else got = await read(s.fs, s.at(p));
    if (JSON.stringify(got) !== JSON.stringify(want)) lost.push(`${p}: ${JSON.stringify(got)}`);
  }
  return lost;
}

// How a session's connection ends, given the instance `s` and, for a cut, the proxy its
// session addresses lead through.
const ENDS = [
  ['the server closes the session', (s) => h.ctl('POST', `/mp/${s.session}/close`, {})],
  ['the server drops the connection', (s) => h.ctl('POST', `/mp/${s.session}/close`, { terminate: true })],
  ['the network cuts the connection', (s, proxy) => proxy.cut()],
];

for (const [i, [how, end]] of ENDS.entries()) {
  test(`a join of the same change after ${how} keeps what the instance keeps for itself`, async () => {
    const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws));
    const direct = h.sessionsThrough(proxy.base);
    try {
      const s = await joined(`rejoin${i}`, SEED);
      await makeOwn(s);
      assert.deepStrictEqual(await ownLost(s), [], 'as written');
      const seen = [];
      const sub = s.fs.mpSubscribe(s.name, (e) => seen.push(e));
      await end(s, proxy);
      await until(`the session-error event after ${how}`, () => seen.some((e) => e.type === 'session-error'), 20000);
      sub.unsubscribe();
      // Written while the session is closed: ignored content needs no session.
      await s.fs.writeText(s.at('y.log'), 'while closed');

      await s.fs.editChange(s.name, null, s.repo.head_change_id, true);
      assert.deepStrictEqual(await ownLost(s), [], `after ${how} and the join again`);
      assert.strictEqual(await read(s.fs, s.at('y.log')), 'while closed');
      for (const name of ['x.log', 'out', 'l.log', 'c.log', 'fresh', 'y.log']) {
        assert.ok((await s.fs.readdir(s.at(''))).includes(name), `${name} listed after the join`);
      }
      // The session serves again, and none of it reached the document.
      await s.fs.writeText(s.at('t.txt'), 'tracked');
      await until('the tracked write in the document', async () => docText(await s.doc(), 't.txt') === 'tracked', 20000);
      const files = await s.doc();
      for (const p of ['x.log', 'y.log', 'out/deep/z.txt', 'l.log']) assert.ok(!(p in files), `${p} in the document`);
      assert.strictEqual(docText(files, 'c.log'), 'committed log');

      // A switch to another change leaves it behind, in a session as single-player.
      const other = await h.ctl('POST', `/repos/${s.repo.id}/changes`, { files: SEED });
      await s.fs.editChange(s.name, null, other.change_id, true);
      for (const p of ['x.log', 'y.log', 'out', 'l.log', 'fresh']) assert.strictEqual(await s.fs.exists(s.at(p)), false, p);
      assert.strictEqual(await read(s.fs, s.at('c.log')), 'committed log');
    } finally {
      direct();
      proxy.close();
    }
  });
}

test('a single-player switch to the change it stands on still leaves the own files behind', async () => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'single', files: SEED });
  const fs = open();
  await fs.editChange('single', null, repo.head_change_id, false);
  await fs.writeText('/acme/single/x.log', 'mine');
  await fs.editChange('single', null, repo.head_change_id, false);
  assert.strictEqual(await fs.exists('/acme/single/x.log'), false);
});

test("rm and mv of the instance's own file leave a peer's entry at its path alone", async () => {
  const s = await joined('beside', { ...SEED, 'd/keep.txt': 'k' });
  const other = open();
  await other.editChange(s.name, null, s.repo.head_change_id, true);
  // Files of its own, made while *.log is ignored; c.log is a local copy of a committed file.
  const MINE = { 'd/r.log': 'mine r', 'd/m.log': 'mine m', 'd/i.log': 'mine i', 'c.log': 'local copy', 'e/c.log': 'mine e' };
  for (const [p, text] of Object.entries(MINE)) await s.fs.writeText(s.at(p), text);
  // A peer stops ignoring *.log (and ignores *.tmp) and writes tracked files at the same paths.
  const PEER = { 'd/r.log': 'peer r', 'd/m.log': 'peer m', 'd/i.log': 'peer i', 'e/c.log': 'peer e' };
  await s.peer({ files: { '.gitignore': '*.tmp\n', ...PEER } });
  await until('the rules in the view', async () => (await read(s.fs, s.at('.gitignore'))) === '*.tmp\n', 20000);
  for (const [p, text] of Object.entries(PEER)) {
    await until(`${p} read by the second member`, async () => (await read(other, s.at(p))) === text, 20000);
  }
  // This instance keeps reading its own.
  for (const [p, text] of Object.entries(MINE)) assert.strictEqual(await read(s.fs, s.at(p)), text, p);

  await s.fs.rm(s.at('d/r.log'));
  await s.fs.rm(s.at('c.log'));
  await s.fs.mv(s.at('d/m.log'), s.at('moved.log')); // a path the rules track now
  await s.fs.mv(s.at('d/i.log'), s.at('kept.tmp')); // a path they ignore
  // A directory removed whole goes whole: its own file, then the peer's it showed.
  await s.fs.rm(s.at('e'), true);

  // path → what the document, this instance and the second member hold afterwards (null: absent).
  const AFTER = {
    'd/r.log': 'peer r',
    'c.log': 'committed log',
    'd/m.log': 'peer m',
    'moved.log': 'mine m',
    'd/i.log': 'peer i',
  };
  let sent = 0;
  const check = async (when) => {
    // What this instance sent has reached the server: a file written after it arrives after it.
    const marker = `sent ${++sent}`;
    await s.fs.writeText(s.at('sent.txt'), marker);
    await until(`the changes at the server ${when}`, async () => docText(await s.doc(), 'sent.txt') === marker, 20000);
    const files = await s.doc();
    for (const [p, text] of Object.entries(AFTER)) {
      assert.strictEqual(docText(files, p), text, `${p} in the document ${when}`);
      assert.strictEqual(await read(s.fs, s.at(p)), text, `${p} here ${when}`);
      await until(`${p} read by the second member ${when}`, async () => (await read(other, s.at(p))) === text, 20000);
    }
    assert.ok(!('kept.tmp' in files), `kept.tmp in the document ${when}`);
    assert.strictEqual(await read(s.fs, s.at('kept.tmp')), 'mine i', `kept.tmp here ${when}`);
    assert.strictEqual(await other.exists(s.at('kept.tmp')), false, `kept.tmp at the second member ${when}`);
    assert.ok(!('e/c.log' in files), `e/c.log in the document ${when}`);
    assert.strictEqual(await s.fs.exists(s.at('e')), false, `e here ${when}`);
    await until(`e gone at the second member ${when}`, async () => !(await other.exists(s.at('e'))), 20000);
    const listed = await s.fs.readdir(s.at('d'));
    assert.deepStrictEqual(listed.sort(), ['i.log', 'keep.txt', 'm.log', 'r.log'], `d here ${when}`);
  };
  await check('at once');
  // And after a peer's edit resets the view.
  await s.peer({ files: { 'p.txt': 'p' } });
  await until("the peer's edit here", async () => (await read(s.fs, s.at('p.txt'))) === 'p', 20000);
  await check("after a peer's edit");
  // Removing the path again now removes the document's entry, for every member.
  await s.fs.rm(s.at('d/r.log'));
  await until('d/r.log gone from the document', async () => !('d/r.log' in (await s.doc())), 20000);
  await until('d/r.log gone at the second member', async () => !(await other.exists(s.at('d/r.log'))), 20000);
  assert.strictEqual(await s.fs.exists(s.at('d/r.log')), false);
});
