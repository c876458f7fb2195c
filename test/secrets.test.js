'use strict';
// Secrets never leave the module: every method of TolvFileSystem, a multiplayer session and a
// set of failing calls run with log forwarding at its most verbose level, and neither the API
// key nor any session token handed out for the session may appear in a forwarded record, in
// any part of an error, or in a file the module wrote (disk cache, write log, ephemeral store).
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Keys that cannot turn up by chance: the organisation's and one the service does not know.
const KEY = `sk-live-${crypto.randomBytes(12).toString('hex')}`;
const UNKNOWN_KEY = `sk-live-${crypto.randomBytes(12).toString('hex')}`;

// Every string reachable from `v` (own properties, enumerable or not, of objects and errors).
function strings(v, out = [], seen = new Set()) {
  if (typeof v === 'string') out.push(v);
  else if (typeof v === 'number' || typeof v === 'bigint' || typeof v === 'boolean') out.push(String(v));
  else if (v && typeof v === 'object' && !seen.has(v)) {
    seen.add(v);
    if (Buffer.isBuffer(v)) out.push(v.toString('latin1'));
    for (const k of Object.getOwnPropertyNames(v)) {
      out.push(k);
      let x;
      try {
        x = v[k];
      } catch {
        continue;
      }
      strings(x, out, seen);
    }
    if (v instanceof Error) strings([v.message, v.stack, String(v)], out, seen);
  }
  return out;
}

function filesUnder(dirs) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const f = path.join(d, e.name);
      if (e.isDirectory()) walk(f);
      else if (e.isFile()) out.push(f);
    }
  };
  dirs.filter((d) => fs.existsSync(d)).forEach(walk);
  return out;
}

// Whether the file holds any of `needles`, read in blocks that overlap by a needle's length.
function contains(file, needles) {
  const wanted = needles.map((n) => Buffer.from(n));
  const overlap = Math.max(...wanted.map((n) => n.length));
  const block = Buffer.alloc(16 << 20);
  const fd = fs.openSync(file, 'r');
  try {
    for (let at = 0, kept = 0; ; ) {
      const n = fs.readSync(fd, block, kept, block.length - kept, at);
      if (n === 0) return false;
      const view = block.subarray(0, kept + n);
      if (wanted.some((w) => view.includes(w))) return true;
      at += n;
      kept = Math.min(overlap, view.length);
      view.copy(block, 0, view.length - kept);
    }
  } finally {
    fs.closeSync(fd);
  }
}

test('neither the API key nor a session token reaches a record, an error or a file', async (t) => {
  const h = await setup();
  t.after(() => h.close());
  await h.ctl('POST', '/orgs', { name: 'vault', keys: [KEY] });
  const repo = await h.ctl('POST', '/repos', {
    org: 'vault',
    name: 'site',
    files: { 'a.txt': 'alpha', 'dir/b.txt': 'beta', '.gitignore': '*.log\n', link: { symlink: 'a.txt' } },
  });
  await h.ctl('POST', '/repos', { org: 'vault', name: 'live', files: { 'doc.txt': 'shared' } });
  const cacheDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-secrets-'));
  t.after(() => fs.rmSync(cacheDir, { recursive: true, force: true }));

  const records = [];
  const errors = [];
  const base = {
    org: 'vault',
    repos: [{ name: 'site' }, { name: 'live' }],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
    telemetry: { logLevel: 'debug' },
  };
  let vfs = new TolvFileSystem(
    { ...base, apiKey: KEY, cache: { diskCache: { path: cacheDir, maxSizeBytes: 64 << 20 } } },
    (r) => records.push(r),
  );
  // A failing call is expected to fail; what it throws is kept for the scan.
  const failing = async (what, call) => {
    try {
      await call();
    } catch (e) {
      errors.push(e);
      return;
    }
    assert.fail(`${what} succeeded`);
  };
  const sync = (what, call) => {
    try {
      call();
    } catch (e) {
      errors.push(e);
      return;
    }
    assert.fail(`${what} succeeded`);
  };

  const p = (x) => `/vault/site/${x}`;
  // Every method, on the road that succeeds.
  assert.strictEqual(await vfs.readText(p('a.txt')), 'alpha');
  assert.strictEqual((await vfs.readBytes(p('dir/b.txt'))).toString(), 'beta');
  await vfs.writeText(p('new.txt'), 'new');
  await vfs.writeBytes(p('bin.dat'), Buffer.from([1, 2, 3]));
  await vfs.appendText(p('new.txt'), '+');
  await vfs.appendBytes(p('bin.dat'), Buffer.from([4]));
  await vfs.writeText(p('notes.log'), 'ignored, kept locally');
  await vfs.mkdir(p('made/deep'), true);
  await vfs.cp(p('a.txt'), p('made/copy.txt'));
  await vfs.mv(p('made/copy.txt'), p('made/moved.txt'));
  await vfs.symlink('a.txt', p('made/ln'));
  assert.strictEqual(await vfs.readlink(p('link')), 'a.txt');
  assert.strictEqual(await vfs.realpath(p('link')), p('a.txt'));
  await vfs.chmod(p('new.txt'), 0o755);
  await vfs.utimes(p('new.txt'), Date.now(), Date.now());
  await vfs.stat(p('a.txt'));
  await vfs.lstat(p('link'));
  assert.ok(await vfs.exists(p('a.txt')));
  await vfs.readdir('/vault/site');
  await vfs.readdirWithFileTypes('/vault/site/dir');
  await vfs.setMetadata(p('a.txt'), { owner: 'me' });
  await vfs.getMetadata(p('a.txt'));
  await vfs.clearMetadata(p('a.txt'));
  await vfs.rm(p('made'), true, false);
  vfs.resolvePath('/vault/site', '../x');
  vfs.getAllPaths();
  await vfs.currentChange('site');
  await vfs.listChanges('site', 0);
  await vfs.createBookmark('site', 'feature');
  assert.ok((await vfs.listBookmarks('site')).includes('feature'));
  const { changeOid } = await vfs.newChange('site', 'main', null, 'next');
  await vfs.moveBookmark('site', 'feature', changeOid);
  await vfs.editChange('site', 'feature', null, false);

  // A multiplayer session: its token is handed out by the service and used in the handshake.
  await vfs.editChange('live', 'main', null, true);
  const sub = vfs.mpSubscribe('live', () => {});
  await vfs.writeText('/vault/live/doc.txt', 'edited in the session');
  const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id !== repo.id).session;
  await h.ctl('POST', `/mp/${session}/peers`, { count: 1 });
  await h.ctl('POST', `/mp/${session}/edit`, { files: { 'remote.txt': 'from a peer' } });
  for (let i = 0; i < 100 && (await vfs.mpPeerCount('live')) !== 1; i++) await sleep(20);
  assert.strictEqual(await vfs.mpPeerCount('live'), 1);
  sub.unsubscribe();
  // The server closes the session; the next session is refused at the handshake.
  await h.ctl('POST', `/mp/${session}/close`, { code: 1011, reason: 'going away' });
  await sleep(200);
  await vfs.readText('/vault/live/doc.txt').catch((e) => errors.push(e));
  await h.ctl('POST', '/faults', { method: 'MpConnect', status: 401, body: 'invalid session token' });
  await failing('a refused handshake', () => vfs.editChange('live', 'main', null, true));
  await h.ctl('POST', '/faults', { method: 'CreateMpSession', status: 500, body: { error: { code: 'internal', message: 'boom' } } });
  await failing('a refused session', () => vfs.editChange('live', 'main', null, true));

  // Failing calls of other kinds.
  await failing('a missing file', () => vfs.readText(p('missing.txt')));
  await failing('a directory read', () => vfs.readText('/vault/site/dir'));
  await failing('a hard link', () => vfs.link(p('a.txt'), p('hard')));
  await failing('an unknown repository', () => vfs.readdir('/vault/nope'));
  await failing('an unknown bookmark', () => vfs.editChange('site', 'no-such-bookmark'));
  await failing('a bad change id', () => vfs.moveBookmark('site', 'feature', 'not-a-change'));
  await h.ctl('POST', '/faults', { method: 'ApplyOps', code: 'PERMISSION_DENIED', persistent: true });
  await failing('a refused upload', () => vfs.writeText(p('dir/b.txt'), 'stays in the write log'));
  await h.ctl('DELETE', '/faults');
  await h.ctl('POST', '/faults', { method: 'GetBlob', code: 'UNAVAILABLE', cut_after_chunks: 0, persistent: true });
  await h.ctl('POST', '/repos/' + repo.id + '/changes/' + (await vfs.currentChange('site')).changeId + '/edit', {
    files: { 'fresh.txt': 'never cached' },
  }).catch(() => {});
  await vfs.readText(p('fresh.txt')).catch((e) => errors.push(e));
  await h.ctl('DELETE', '/faults');
  sync('a wrong argument', () => vfs.mpSubscribe('live', 42));
  sync('no session', () => vfs.mpSubscribe('site', () => {}));
  sync('a wrong type', () => vfs.readText(42));
  sync('a bad configuration', () => new TolvFileSystem({ ...base, apiKey: KEY, mountedRepos: 'some' }));
  sync('a bad disk budget', () => new TolvFileSystem({ ...base, apiKey: KEY, cache: { diskCache: { path: cacheDir, maxSizeBytes: -1 } } }));

  // An instance whose key the service does not know.
  let stranger = new TolvFileSystem({ ...base, apiKey: UNKNOWN_KEY }, (r) => records.push(r));
  await failing('an unknown key', () => stranger.readdir('/vault'));
  await failing('an unknown key, by path', () => stranger.readText(p('a.txt')));
  await sleep(300); // the sweeper's retries of the refused upload log too

  const tokens = (await h.ctl('GET', '/log?method=MpConnect'))
    .map((e) => new URL(e.path, 'http://x').searchParams.get('token'))
    .filter(Boolean);
  assert.ok(tokens.length >= 1, 'the session was joined with a token');
  const secrets = [KEY, UNKNOWN_KEY, ...new Set(tokens)];
  assert.ok(records.length > 50, `records were forwarded (${records.length})`);
  assert.ok(records.some((r) => r.level === 'DEBUG'));
  assert.ok(errors.length >= 15, `errors were seen (${errors.length})`);

  for (const s of secrets) {
    const hit = records.find((r) => strings(r).some((x) => x.includes(s)));
    assert.strictEqual(hit, undefined, `a forwarded record holds a secret: ${JSON.stringify(hit)}`);
    const bad = errors.find((e) => strings(e).some((x) => x.includes(s)));
    assert.strictEqual(bad, undefined, `an error holds a secret: ${bad && bad.stack}`);
  }

  // Files: the disk cache with the write log and ephemeral store under it, and the working
  // directories of the instances without a disk cache (this process's only).
  const dirs = [cacheDir, ...fs.readdirSync(os.tmpdir())
    .filter((n) => n.startsWith('tolvfs-') && n.includes(`-${process.pid}-`))
    .map((n) => path.join(os.tmpdir(), n))];
  assert.ok(fs.readdirSync(cacheDir).length > 0, 'the disk cache was written');
  const holding = (needles) => filesUnder(dirs).filter((f) => contains(f, needles));
  assert.deepStrictEqual(holding(secrets), [], 'files hold a secret');
  // And the bytes that were written are there to be found: the scan does look.
  assert.ok(holding(['stays in the write log']).length > 0);
  // The hooks above keep this scope alive: let the instances (and their log callbacks) go.
  vfs = null;
  stranger = null;
});

// The instances hold log callbacks, which keep the process alive until they are collected.
test.after(async () => {
  for (let i = 0; i < 3; i++) {
    gc();
    await sleep(50);
  }
});
