'use strict';
// An entry this instance keeps for itself (an ignored file, directory or link) and a peer's entry
// in the shared document may meet at one path in two kinds. The document's entry then shows, and
// a call on the path acts on what shows: it removes or moves that entry, takes the hidden own one
// with it (nothing is left at the path afterwards), and never rejects after it changed anything.
// Where both are files the own file shows; where both are directories they show as one.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig } = require('../emulator/testing');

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

const docText = (files, p) => Buffer.from(files[p].content_base64 ?? '', 'base64').toString();

// What a path shows to an instance: null when nothing is there, else its kind and what it holds.
async function view(fs, p) {
  let st;
  try {
    st = await fs.lstat(p);
  } catch (e) {
    return /path not found/.test(e.message) ? null : `(${e.message})`;
  }
  if (st.isSymbolicLink) return `link:${await fs.readlink(p)}`;
  if (st.isDirectory) {
    const names = await fs.readdir(p).catch((e) => [`(${e.message})`]);
    return `dir:${names.sort().join(',')}`;
  }
  return `file:${await fs.readText(p).catch((e) => `(${e.message})`)}`;
}

// What the document holds at repository-relative path `p`, in the terms of `view`.
function docView(files, p) {
  if (p in files) return `file:${docText(files, p)}`;
  const names = new Set();
  for (const k of Object.keys(files)) if (k.startsWith(`${p}/`)) names.add(k.slice(p.length + 1).split('/')[0]);
  return names.size ? `dir:${[...names].sort().join(',')}` : null;
}

// `*.log` makes own files and links, `*.tmp/` own directories; a peer's file at a `.tmp` path is
// tracked, its directory at a `.log` path is a committed ignored one.
const SEED = { '.gitignore': '*.log\n*.tmp/\n', 'a.txt': 'a' };
const KINDS = [
  ['file', 'file'],
  ['file', 'dir'],
  ['dir', 'file'],
  ['dir', 'dir'],
  ['link', 'file'],
  ['link', 'dir'],
];
const OPS = ['look', 'rm', 'rm -r', 'mv'];

// One path per kind pair and call, with where `mv` takes it.
const CASES = [];
for (const [own, doc] of KINDS) {
  for (const op of OPS) {
    const tag = `${own[0]}${doc[0]}-${op.replace(' -', '')}`;
    const p = `${tag}${own === 'dir' ? '.tmp' : '.log'}`;
    // Both directories move to a path their own entries stay own at.
    const q = `moved-${tag}${own === 'dir' && doc === 'dir' ? '.tmp' : ''}`;
    CASES.push({ own, doc, op, p, q });
  }
}

async function makeOwn(fs, at, c) {
  if (c.own === 'file') await fs.writeText(at(c.p), 'own');
  if (c.own === 'dir') await fs.writeText(at(`${c.p}/own.txt`), 'own in dir');
  if (c.own === 'link') await fs.symlink('a.txt', at(c.p));
}

// What the path shows: the document's entry, except where both are files (the own one) or both
// directories (the two as one).
function shownHere(c) {
  if (c.own === 'file' && c.doc === 'file') return 'file:own';
  if (c.own === 'dir' && c.doc === 'dir') return 'dir:in.txt,own.txt';
  return c.doc === 'file' ? 'file:doc' : 'dir:in.txt';
}
const shownInDoc = (c) => (c.doc === 'file' ? 'file:doc' : 'dir:in.txt');

// After the call: whether it rejects, and what P (and Q after `mv`) show here and in the document
// (which the second member shows too).
function after(c) {
  const same = c.own === c.doc;
  if (c.op === 'look') return { here: shownHere(c), doc: shownInDoc(c) };
  if (c.op === 'rm' && c.doc === 'dir') {
    return { rejects: /path is a directory/, here: shownHere(c), doc: shownInDoc(c) };
  }
  if (c.op === 'rm' || c.op === 'rm -r') {
    // Removing its own file shows the peer's file from then on.
    return same && c.own === 'file' ? { here: 'file:doc', doc: 'file:doc' } : { here: null, doc: null };
  }
  if (same && c.own === 'file') {
    // Its own file moves alone, into the document at a tracked path.
    return { here: 'file:doc', doc: 'file:doc', hereQ: 'file:own', docQ: 'file:own', hereQGone: null };
  }
  return {
    here: null,
    doc: null,
    hereQ: shownHere(c),
    docQ: shownInDoc(c),
    // Once a peer removes what the document holds at Q: only what was shown there came along.
    hereQGone: same ? 'dir:own.txt' : null,
  };
}

async function call(fs, at, c) {
  if (c.op === 'rm') return fs.rm(at(c.p));
  if (c.op === 'rm -r') return fs.rm(at(c.p), true);
  if (c.op === 'mv') return fs.mv(at(c.p), at(c.q));
  // `look`: stat and the listings, which every case checks too.
  return fs.stat(at(c.p));
}

test('a call at a path where its own entry and the document\'s differ in kind acts on what shows', async () => {
  const name = 'kinds';
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files: SEED });
  const fs = open();
  await fs.editChange(name, null, repo.head_change_id, true);
  const other = open();
  await other.editChange(name, null, repo.head_change_id, true);
  const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
  const at = (p) => `/acme/${name}/${p}`;
  const doc = async () => (await h.ctl('GET', `/mp/${session}`)).files;
  const peer = (body) => h.ctl('POST', `/mp/${session}/edit`, body);
  let sent = 0;
  // The document once everything this instance sent has reached the server.
  const settled = async () => {
    const marker = `sent ${++sent}`;
    await fs.writeText(at('sent.txt'), marker);
    return until('the changes at the server', async () => {
      const d = await doc();
      return d['sent.txt'] && docText(d, 'sent.txt') === marker && d;
    }, 20000);
  };

  for (const c of CASES) await makeOwn(fs, at, c);
  const files = {};
  for (const c of CASES) {
    if (c.doc === 'file') files[c.p] = 'doc';
    else files[`${c.p}/in.txt`] = 'doc in';
  }
  await peer({ files });
  for (const c of CASES) {
    await until(`${c.p} shown here`, async () => (await view(fs, at(c.p))) === shownHere(c), 20000);
    await until(`${c.p} at the second member`, async () => (await view(other, at(c.p))) === shownInDoc(c), 20000);
  }

  // stat and readdir, everywhere.
  const failures = [];
  const listing = async (f) => new Map((await f.readdirWithFileTypes(at(''))).map((d) => [d.name, d]));
  const kindOf = (shown) => shown && shown.slice(0, shown.indexOf(':'));
  const checkListed = (where, listed, c, shown) => {
    const d = listed.get(c.p);
    const got = d ? (d.isDirectory ? 'dir' : d.isSymbolicLink ? 'link' : 'file') : null;
    if (got !== kindOf(shown)) failures.push(`${c.own}/${c.doc} ${c.p} listed ${where} as ${got}, not ${kindOf(shown)}`);
  };
  {
    const here = await listing(fs);
    const there = await listing(other);
    for (const c of CASES) {
      const st = await fs.stat(at(c.p)).catch((e) => ({ error: e.message }));
      const want = kindOf(shownHere(c));
      if ((st.isDirectory ? 'dir' : 'file') !== want) failures.push(`${c.own}/${c.doc} ${c.p}: stat here ${JSON.stringify(st)}`);
      checkListed('here', here, c, shownHere(c));
      checkListed('at the second member', there, c, shownInDoc(c));
    }
  }

  // The calls, each on its own path.
  for (const c of CASES) {
    const want = after(c);
    const what = `${c.op} of ${c.p} (own ${c.own}, document ${c.doc})`;
    const got = await call(fs, at, c).then(() => null, (e) => e);
    if (want.rejects) {
      if (!got || !want.rejects.test(got.message)) failures.push(`${what}: ${got ? got.message : 'resolved'}, not ${want.rejects}`);
    } else if (got) {
      failures.push(`${what}: rejects with "${got.message}"`);
    }
  }

  const check = async (when) => {
    const d = await settled();
    const here = await listing(fs);
    for (const c of CASES) {
      const want = after(c);
      const what = `${c.op} of ${c.p} (own ${c.own}, document ${c.doc}) ${when}`;
      const places = [['here', fs, c.p, want.here], ['in the document', null, c.p, want.doc]];
      if (c.op === 'mv') places.push(['here', fs, c.q, want.hereQ], ['in the document', null, c.q, want.docQ]);
      for (const [where, f, p, wanted] of places) {
        const seen = f ? await view(f, at(p)) : docView(d, p);
        if (seen !== wanted) failures.push(`${what}: ${p} ${where} ${seen}, not ${wanted}`);
      }
      checkListed(`here ${when}`, here, c, want.here);
      // The second member shows what the document holds.
      for (const p of c.op === 'mv' ? [c.p, c.q] : [c.p]) {
        const wanted = docView(d, p);
        const ok = await until(`${p} at the second member`, async () => (await view(other, at(p))) === wanted, 20000).then(() => true, () => false);
        if (!ok) failures.push(`${what}: ${p} at the second member ${await view(other, at(p))}, not ${wanted}`);
      }
    }
  };
  await check('at once');
  // And after a peer's edit resets the view: nothing hidden comes back.
  await peer({ files: { 'p.txt': 'p' } });
  await until("the peer's edit here", async () => (await view(fs, at('p.txt'))) === 'file:p', 20000);
  await check("after a peer's edit");
  // A moved entry took nothing hidden along: once a peer removes the document's entries at Q,
  // nothing of the source is left there.
  const gone = [];
  const d = await doc();
  for (const c of CASES) {
    if (c.op !== 'mv') continue;
    for (const k of Object.keys(d)) if (k === c.q || k.startsWith(`${c.q}/`)) gone.push(k);
  }
  await peer({ delete: gone });
  for (const c of CASES.filter((x) => x.op === 'mv')) {
    const want = after(c).hereQGone;
    const ok = await until(`${c.q} after the peer's removal`, async () => (await view(fs, at(c.q))) === want, 20000).then(() => true, () => false);
    if (!ok) failures.push(`mv of ${c.p} (own ${c.own}, document ${c.doc}): ${c.q} once the peer removed it ${await view(fs, at(c.q))}, not ${want}`);
  }
  assert.deepStrictEqual(failures, []);
});
