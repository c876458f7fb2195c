'use strict';
// What an instance keeps for itself in a multiplayer session (ignored files, directories and
// links, local copies of committed ignored files) across updates of the shared document: its own
// writes, its own mode changes, a peer's edits, and a peer's change of the ignore rules. Each
// update resets the view; only a switch to another change leaves that content behind.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig } = require('../emulator/testing');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

let h;
const instances = [];

test.before(async () => {
  h = await setup();
});
test.after(async () => {
  instances.length = 0;
  gc();
  await new Promise((r) => setTimeout(r, 100));
  await h.close();
});

// An instance in a session of a new repository holding `files`, and a count of the resets of its
// view that have begun and ended (read from its log records).
async function joined(name, files) {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files });
  const resets = { begun: 0, ended: 0 };
  const fs = new TolvFileSystem({ ...clientConfig(h), telemetry: { logLevel: 'debug' } }, (r) => {
    if (r.message === 'resetting repo state after switch') resets.begun++;
    if (r.message === 'invalidated FUSE kernel cache entries') resets.ended++;
  });
  instances.push(fs);
  await fs.editChange(name, null, repo.head_change_id, true);
  const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
  const at = (p) => `/acme/${name}/${p}`;
  // Runs `update` and waits until a reset of the view begun after it has ended; the resets under
  // way are let finish first, so that the one awaited follows the update.
  const through = async (what, update) => {
    await until('the resets under way', () => resets.begun === resets.ended, 20000);
    const before = resets.begun;
    await update();
    await until(`a reset after ${what}`, () => resets.ended > before, 20000);
  };
  const doc = async () => (await h.ctl('GET', `/mp/${session}`)).files;
  const peer = (body) => h.ctl('POST', `/mp/${session}/edit`, body);
  return { repo, fs, at, through, doc, peer };
}

const docText = (files, p) => files[p] && Buffer.from(files[p].content_base64, 'base64').toString();

// What the instance keeps for itself: path → what it reads.
const LOCAL = {
  'x.log': 'ignored file',
  'out/deep/z.txt': 'in an ignored directory',
  'c.log': 'local copy of a committed ignored file',
};

async function makeLocal(s) {
  await s.fs.writeText(s.at('x.log'), LOCAL['x.log']);
  await s.fs.mkdir(s.at('out/deep'), true);
  await s.fs.writeText(s.at('out/deep/z.txt'), LOCAL['out/deep/z.txt']);
  await s.fs.symlink('a.txt', s.at('l.log'));
  await s.fs.writeText(s.at('c.log'), LOCAL['c.log']);
}

async function assertLocal(s, what) {
  for (const [p, text] of Object.entries(LOCAL)) {
    const read = await s.fs.readText(s.at(p)).catch((e) => `(${e.message})`);
    assert.strictEqual(read, text, `${p} after ${what}`);
  }
  assert.strictEqual(await s.fs.readlink(s.at('l.log')), 'a.txt', `the link after ${what}`);
  const top = await s.fs.readdir(s.at(''));
  for (const name of ['x.log', 'out', 'l.log', 'c.log']) assert.ok(top.includes(name), `${name} listed after ${what}`);
  assert.deepStrictEqual(await s.fs.readdir(s.at('out/deep')), ['z.txt'], `out/deep listed after ${what}`);
  // None of it reached the document; the committed ignored file there keeps its bytes.
  const files = await s.doc();
  for (const p of ['x.log', 'out/deep/z.txt', 'l.log']) assert.ok(!(p in files), `${p} in the document`);
  assert.strictEqual(docText(files, 'c.log'), 'committed log');
}

const SEED = {
  '.gitignore': '*.log\nout/\n',
  'a.txt': 'a',
  'run.sh': 'echo',
  'c.log': 'committed log',
};

const UPDATES = [
  ['its own write of a tracked file', (s, round) => s.fs.writeText(s.at('t.txt'), `tracked ${round}`)],
  ['its own chmod of another file', (s, round) => s.fs.chmod(s.at('run.sh'), round % 2 ? 0o755 : 0o644)],
  ["a peer's edit", (s, round) => s.peer({ files: { 'p.txt': `from a peer ${round}` } })],
];

for (const [i, [what, update]] of UPDATES.entries()) {
  test(`ignored entries and local copies stay across ${what}, and go at a switch`, async () => {
    const s = await joined(`kept${i}`, SEED);
    await makeLocal(s);
    await assertLocal(s, 'they were written');
    for (let round = 1; round <= 2; round++) {
      await s.through(what, () => update(s, round));
      await assertLocal(s, `${what} (${round})`);
    }
    // Written again, and read back after one more update.
    await s.fs.appendText(s.at('x.log'), '+');
    await s.through(what, () => s.peer({ files: { 'q.txt': 'q' } }));
    assert.strictEqual(await s.fs.readText(s.at('x.log')), `${LOCAL['x.log']}+`);

    // A switch to another change leaves them behind, as single-player.
    const other = await h.ctl('POST', `/repos/${s.repo.id}/changes`, { files: SEED });
    await s.fs.editChange(`kept${i}`, null, other.change_id, true);
    for (const p of ['x.log', 'out', 'l.log']) assert.strictEqual(await s.fs.exists(s.at(p)), false, p);
    assert.strictEqual(await s.fs.readText(s.at('c.log')), 'committed log');
  });
}

test('cp -r and mv of a directory holding ignored files keep them across updates', async () => {
  const s = await joined('copies', { '.gitignore': '*.log\n', 'd/c.log': 'committed log', 'd/k.txt': 'k' });
  await s.fs.writeText(s.at('d/n.log'), 'new log');
  await s.fs.cp(s.at('d'), s.at('e'), true);
  await s.fs.cp(s.at('d'), s.at('m0'), true);
  await s.fs.mv(s.at('m0'), s.at('m'));
  const expected = {
    'd/c.log': 'committed log',
    'd/n.log': 'new log',
    'e/c.log': 'committed log',
    'e/n.log': 'new log',
    'e/k.txt': 'k',
    'm/c.log': 'committed log',
    'm/n.log': 'new log',
    'm/k.txt': 'k',
  };
  const check = async (when) => {
    for (const [p, text] of Object.entries(expected)) {
      const read = await s.fs.readText(s.at(p)).catch((e) => `(${e.message})`);
      assert.strictEqual(read, text, `${p} ${when}`);
    }
    for (const dir of ['e', 'm']) {
      assert.deepStrictEqual((await s.fs.readdir(s.at(dir))).sort(), ['c.log', 'k.txt', 'n.log'], `${dir} ${when}`);
    }
    assert.strictEqual(await s.fs.exists(s.at('m0')), false, `m0 ${when}`);
  };
  await check('at once');
  await s.through("a peer's edit", () => s.peer({ files: { 'p.txt': 'p' } }));
  await check("after a peer's edit");
  await s.through('a tracked write', () => s.fs.writeText(s.at('t.txt'), 't'));
  await check('after a tracked write');
});

test("a peer's change of the rules, both ways, loses nothing written here", async () => {
  const s = await joined('rules', {
    '.gitignore': '*.log\n',
    'c.log': 'committed log',
    'c.tmp': 'committed tmp',
    'a.txt': 'a',
  });
  const read = (p) => s.fs.readText(s.at(p)).catch((e) => `(${e.message})`);
  const inDoc = (p, text) => until(`${p} in the document`, async () => docText(await s.doc(), p) === text);
  // Waits until the instance decides new names by the rules the peer wrote (`rules`): a new file
  // ending in `.${tracked}`, which they track, reaches the document. A probe decided by the rules
  // before stays here and is not looked at again.
  let probes = 0;
  const inForce = async (rules, tracked) => {
    await until('the rules in the view', async () => (await read('.gitignore')) === rules);
    await until(
      `new .${tracked} files tracked`,
      async () => {
        const p = `probe${++probes}.${tracked}`;
        await s.fs.writeText(s.at(p), 'probe');
        return inDoc(p, 'probe').then(() => true, () => false);
      },
      30000,
    );
  };
  await s.fs.writeText(s.at('x.log'), 'mine');
  await s.fs.writeText(s.at('c.log'), 'local copy');

  // *.log no longer ignored, *.tmp ignored from now on.
  await s.peer({ files: { '.gitignore': '*.tmp\n' } });
  await inForce('*.tmp\n', 'log');
  // What was kept here stays here: read, listed, and out of the document.
  assert.strictEqual(await read('x.log'), 'mine');
  assert.strictEqual(await read('c.log'), 'local copy');
  assert.ok((await s.fs.readdir(s.at(''))).includes('x.log'));
  // A new .log file is tracked now; the committed file the rules now ignore takes a write that
  // stays here.
  await s.fs.writeText(s.at('y.log'), 'tracked log');
  await s.fs.writeText(s.at('c.tmp'), 'local tmp');
  await inDoc('y.log', 'tracked log');
  await s.through("a peer's edit", () => s.peer({ files: { 'p.txt': 'p' } }));
  assert.strictEqual(await read('c.tmp'), 'local tmp');
  assert.strictEqual(await read('x.log'), 'mine');
  assert.strictEqual(await read('c.log'), 'local copy');
  let files = await s.doc();
  assert.strictEqual(docText(files, 'c.tmp'), 'committed tmp');
  assert.strictEqual(docText(files, 'c.log'), 'committed log');
  assert.ok(!('x.log' in files));

  // And back: *.log ignored again, *.tmp not.
  await s.peer({ files: { '.gitignore': '*.log\n' } });
  await inForce('*.log\n', 'tmp');
  assert.strictEqual(await read('x.log'), 'mine');
  assert.strictEqual(await read('c.log'), 'local copy');
  assert.strictEqual(await read('c.tmp'), 'local tmp');
  assert.strictEqual(await read('y.log'), 'tracked log');
  // A new .tmp file is tracked again, a new .log file is not.
  await s.fs.writeText(s.at('z.tmp'), 'tracked tmp');
  await s.fs.writeText(s.at('z.log'), 'ignored again');
  await inDoc('z.tmp', 'tracked tmp');
  await s.through("a peer's edit", () => s.peer({ files: { 'p.txt': 'p2' } }));
  assert.strictEqual(await read('z.log'), 'ignored again');
  files = await s.doc();
  assert.ok(!('z.log' in files));
  assert.strictEqual(docText(files, 'c.tmp'), 'committed tmp');
});
