'use strict';
// Ignore rules that change under an instance in a multiplayer session: a peer removing a
// directory together with its ignore file, and a peer rewriting rules while this instance writes
// new files. What each write reported is compared with the shared document and with every member
// (a second instance, and a member that joins afterwards).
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

// A member of the session of `repo`'s head change.
async function member(repo) {
  const fs = new TolvFileSystem(clientConfig(h));
  instances.push(fs);
  await fs.editChange(repo.name, null, repo.head_change_id, true);
  return fs;
}

// A new repository holding `files`, with this instance and a second one in the session of its
// head change.
async function session(name, files) {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files });
  repo.name = name;
  const fs = await member(repo);
  const other = await member(repo);
  const id = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
  const doc = async () => (await h.ctl('GET', `/mp/${id}`)).files;
  const peer = (body) => h.ctl('POST', `/mp/${id}/edit`, body);
  const at = (p) => `/acme/${name}/${p}`;
  return { repo, fs, other, doc, peer, at };
}

const docText = (files, p) => files[p] && Buffer.from(files[p].content_base64, 'base64').toString();
const readOf = (fs, path) => fs.readText(path).catch((e) => `(${e.message})`);

// Where the directory's rules went: `delete` and `files` are the peer's edit.
const GONE = [
  { what: 'the directory with its ignore file', delete: ['d/.gitignore', 'd/k.txt'] },
  { what: 'the directory, with a local file in it', delete: ['d/.gitignore', 'd/k.txt'], local: true },
  { what: 'the directory, made here again', delete: ['d/.gitignore', 'd/k.txt'], remake: true },
  { what: 'the ignore file alone', delete: ['d/.gitignore'] },
  { what: 'the ignore file emptied', files: { 'd/.gitignore': '' } },
];

test("a directory's rules go with its ignore file, also when the whole directory goes", async (t) => {
  const stayedLocal = [];
  for (const [i, c] of GONE.entries()) {
    const s = await session(`gone${i}`, { 'a.txt': 'a', 'd/.gitignore': '*.tmp\n', 'd/k.txt': 'k' });
    // The rules are in force here first: a file they ignore stays local.
    if (c.local) {
      await s.fs.writeText(s.at('d/local.tmp'), 'kept here');
      assert.ok(!('d/local.tmp' in (await s.doc())), `${c.what}: the local file in the document`);
    } else {
      await s.fs.readdir(s.at('d'));
    }
    await s.peer({ delete: c.delete ?? [], files: c.files ?? {} });
    await until(`${c.what}: the peer's edit here`, async () =>
      c.files ? (await readOf(s.fs, s.at('d/.gitignore'))) === '' : !(await s.fs.exists(s.at('d/.gitignore'))), 20000);
    if (c.remake) await s.fs.mkdir(s.at('d'), true);

    await s.fs.writeText(s.at('d/f.tmp'), 'written here');
    assert.strictEqual(await readOf(s.fs, s.at('d/f.tmp')), 'written here', c.what);
    const reached = await until(`${c.what}: d/f.tmp in the document`, async () => docText(await s.doc(), 'd/f.tmp') === 'written here', 5000)
      .then(() => true, () => false);
    if (!reached) {
      stayedLocal.push(c.what);
      continue;
    }
    await until(`${c.what}: d/f.tmp at the second member`, async () => (await readOf(s.other, s.at('d/f.tmp'))) === 'written here', 20000);
    assert.ok((await s.other.readdir(s.at('d'))).includes('f.tmp'), `${c.what}: listed at the second member`);
    // A peer's later edit reaches this instance: the file is the document's.
    await s.peer({ update: { 'd/f.tmp': { content: 'edited by a peer' } } });
    await until(`${c.what}: the peer's edit of d/f.tmp here`, async () => (await readOf(s.fs, s.at('d/f.tmp'))) === 'edited by a peer', 20000);
    // What was kept here before stays here.
    if (c.local) {
      assert.strictEqual(await readOf(s.fs, s.at('d/local.tmp')), 'kept here', c.what);
      assert.ok(!('d/local.tmp' in (await s.doc())), `${c.what}: the local file in the document`);
    }
  }
  t.diagnostic(`writes that stayed local under rules that were gone: ${stayedLocal.length} of ${GONE.length}`);
  assert.deepStrictEqual(stayedLocal, [], 'writes that stayed local under rules that were gone');
});

// A peer rewrites the rules of the root and of `sub` every `period` ms while this instance writes
// new files whose rules it flips. Every write lands whole in one place: in the document, where
// every member reads its bytes, or here alone, where no member sees it.
test('writes of new files beside a stream of rule changes each land whole in one place', async (t) => {
  const s = await session('stream', { '.gitignore': '', 'sub/.gitignore': '', 'sub/k.txt': 'k', 'a.txt': 'a' });
  const period = 40;
  let stop = false;
  let edits = 0;
  const rewriting = (async () => {
    for (let n = 1; !stop; n++) {
      const on = n % 2 === 1;
      await s.peer({ files: { '.gitignore': on ? '*.a\n' : '', 'sub/.gitignore': on ? '' : '*.b\n' } });
      edits++;
      await new Promise((r) => setTimeout(r, period));
    }
  })();

  // At least 400 writes, and on until the rules have changed often enough meanwhile: how many
  // writes a rule change spans depends on the machine's speed.
  const least = 400;
  const most = 4000;
  const wantedEdits = 10;
  const written = [];
  const failed = [];
  let next = 0;
  const writer = async () => {
    while (next < most && (next < least || edits < wantedEdits)) {
      const i = next++;
      const p = i % 2 ? `sub/w${i}.b` : `w${i}.a`;
      const text = `bytes of ${p}`;
      await s.fs.writeText(s.at(p), text).then(() => written.push([p, text]), (e) => failed.push(`${p}: ${e.message}`));
    }
  };
  const started = Date.now();
  try {
    await Promise.all(Array.from({ length: 8 }, writer));
  } finally {
    stop = true;
    await rewriting;
  }
  assert.deepStrictEqual(failed, []);
  assert.ok(edits >= wantedEdits, `only ${edits} rule changes during the writes (${Date.now() - started} ms)`);

  // Settled: what this instance sent has reached the server (a file written after every other
  // write arrives after them), and the last rule change has reached both instances.
  await s.fs.writeText(s.at('sent.txt'), 'after the writes');
  await until('the writes at the server', async () => docText(await s.doc(), 'sent.txt') === 'after the writes', 20000);
  const files = await s.doc();
  const rules = docText(files, '.gitignore');
  for (const fs of [s.fs, s.other]) {
    await until('the last rules at each member', async () => (await readOf(fs, s.at('.gitignore'))) === rules, 20000);
  }
  const late = await member(s.repo);

  let shared = 0;
  const split = [];
  for (const [p, text] of written) {
    assert.strictEqual(await readOf(s.fs, s.at(p)), text, `${p} read by its writer`);
    if (!(p in files)) continue;  // kept here: checked below
    if (docText(files, p) !== text) {
      split.push(`${p}: document ${JSON.stringify(docText(files, p))}`);
      continue;
    }
    shared++;
  }
  t.diagnostic(`writes split of made: ${split.length} of ${written.length} (${shared} shared, ${edits} rule changes)`);
  assert.deepStrictEqual(split, [], 'writes that left the document holding other bytes than the writer reads');

  // Every member reads what the document holds, and nothing of what was kept here.
  for (const [name, fs] of [['the second member', s.other], ['a new member', late]]) {
    await until(`every shared write at ${name}`, async () => {
      for (const [p, text] of written) {
        if (p in files && (await readOf(fs, s.at(p))) !== text) return false;
      }
      return true;
    }, 20000);
    for (const [p] of written) {
      if (!(p in files)) assert.strictEqual(await fs.exists(s.at(p)), false, `${p}, kept by its writer, at ${name}`);
    }
  }
});
