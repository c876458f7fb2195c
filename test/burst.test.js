'use strict';
// Many calls at once on a new instance: concurrent first uses of an organisation's listing, a
// repository's record and a repository's state share one request each (failures included, and
// not kept), and the connections a burst opens do not stay open.
const test = require('node:test');
const assert = require('node:assert');
const nodeFs = require('node:fs');
const { TolvFileSystem } = require('..');
const { setup, stretch } = require('../emulator/testing');

const N = 150;
let h;
const config = () => ({
  org: 'acme',
  apiKey: 'k-acme',
  repos: [],
  apiBaseUrl: h.emu.endpoints.api_base_url,
  vcsUrl: h.emu.endpoints.grpc_url,
});

test.before(async () => {
  h = await setup();
  // One page per listing, so that one listing is one request.
  await h.ctl('POST', '/config', { page_size: 1000 });
  for (const name of ['one', 'two']) {
    await h.ctl('POST', '/repos', { org: 'acme', name, files: { 'a.txt': name, 'd/b.txt': `${name} b` } });
  }
});
test.after(() => h.close());

const requests = async () => {
  const counts = {};
  for (const e of await h.ctl('GET', '/log')) counts[e.method] = (counts[e.method] || 0) + 1;
  return counts;
};
// Holds the first answer of each opening request back, so that every call of a burst starts
// while it is outstanding.
const holdFirstAnswers = async (ms = 300) => {
  for (const method of ['ListRepos', 'GetRepo', 'ResolveRef']) {
    await h.ctl('POST', '/faults', { method, delay_ms: ms });
  }
};
const repoOf = (i) => (i % 2 ? 'one' : 'two');

test('concurrent first calls of each kind share one listing, one record and one opening per repository', async () => {
  // [kind, call, repositories it opens]
  const kinds = [
    ['readText', (fs, i) => fs.readText(`/acme/${repoOf(i)}/a.txt`), 2],
    ['stat below a directory', (fs, i) => fs.stat(`/acme/${repoOf(i)}/d/b.txt`), 2],
    ['exists', (fs, i) => fs.exists(`/acme/${repoOf(i)}/d`), 2],
    ['readdir of the organisation', (fs) => fs.readdir('/acme'), 0],
    ['listBookmarks', (fs, i) => fs.listBookmarks(repoOf(i)), 2],
    ['writeText', (fs, i) => fs.writeText(`/acme/${repoOf(i)}/w${i}.txt`, 'w'), 2],
  ];
  for (const [kind, call, opened] of kinds) {
    const fs = new TolvFileSystem(config());
    await h.ctl('DELETE', '/log');
    await holdFirstAnswers();
    const results = await Promise.allSettled(Array.from({ length: N }, (_, i) => call(fs, i)));
    assert.deepStrictEqual(results.filter((r) => r.status === 'rejected'), [], kind);
    const counts = await requests();
    assert.strictEqual(counts.ListRepos, 1, `${kind}: ${JSON.stringify(counts)}`);
    assert.strictEqual(counts.GetRepo ?? 0, opened, `${kind}: ${JSON.stringify(counts)}`);
    assert.strictEqual(counts.ResolveRef ?? 0, opened, `${kind}: ${JSON.stringify(counts)}`);
    await h.ctl('DELETE', '/faults');
  }
});

test('a failed first request fails every call that waited for it, and is not kept', async () => {
  // [method, scripted failure, the message every waiting call rejects with]
  const cases = [
    ['ListRepos', { status: 500 }, /list_repos on acme: .*500/],
    ['GetRepo', { status: 403 }, /vcs_channel on acme\/one: .*403/],
    ['ResolveRef', { code: 'PERMISSION_DENIED' }, /resolve_rev on Bookmark\("main"\): .*scripted failure of ResolveRef/],
  ];
  for (const [method, failure, message] of cases) {
    const fs = new TolvFileSystem(config());
    await h.ctl('DELETE', '/log');
    await h.ctl('POST', '/faults', { method, delay_ms: 300, ...failure });
    const results = await Promise.allSettled(Array.from({ length: N }, () => fs.readText('/acme/one/a.txt')));
    const reasons = new Set(results.map((r) => (r.status === 'rejected' ? r.reason.message : 'resolved')));
    assert.strictEqual(reasons.size, 1, `${method}: ${[...reasons].join(' | ')}`);
    assert.match([...reasons][0], message, method);
    assert.strictEqual((await requests())[method], 1, method);
    // The next call asks again, and succeeds.
    assert.strictEqual(await fs.readText('/acme/one/a.txt'), 'one', method);
    assert.strictEqual((await requests())[method], 2, method);
  }
});

// This process's TCP connections to `port` (the emulator runs in this process too, so its own
// ends, whose local port is `port`, are told apart by the remote port).
function connectionsTo(port) {
  const inodes = new Set();
  for (const fd of nodeFs.readdirSync('/proc/self/fd')) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(nodeFs.readlinkSync(`/proc/self/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  let n = 0;
  for (const table of ['/proc/self/net/tcp', '/proc/self/net/tcp6']) {
    for (const line of nodeFs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && inodes.has(f[9]) && parseInt(f[2].split(':')[1], 16) === port) n++;
    }
  }
  return n;
}

test('the connections a burst opens do not stay open', async () => {
  // An emulator of its own: the instances of the other tests keep their connections to theirs.
  const own = await setup();
  const cfg = { ...config(), apiBaseUrl: own.emu.endpoints.api_base_url, vcsUrl: own.emu.endpoints.grpc_url };
  // Many repositories opened at once: their records are as many concurrent REST requests.
  const names = Array.from({ length: 40 }, (_, i) => `many-${i}`);
  for (const name of names) await own.ctl('POST', '/repos', { org: 'acme', name, files: { 'f.txt': name } });
  const restPort = Number(new URL(own.emu.endpoints.api_base_url).port);
  const grpcPort = Number(new URL(own.emu.endpoints.grpc_url).port);
  const fs = new TolvFileSystem(cfg);
  await own.ctl('POST', '/faults', { method: 'GetRepo', delay_ms: 200, times: names.length });
  const texts = await Promise.all(names.flatMap((name) => [1, 2, 3].map(() => fs.readText(`/acme/${name}/f.txt`))));
  assert.deepStrictEqual(texts, names.flatMap((name) => [name, name, name]));
  // A few kept for reuse, one gRPC connection for every repository of the organisation.
  assert.ok(connectionsTo(restPort) <= 4, `REST connections kept: ${connectionsTo(restPort)}`);
  assert.strictEqual(connectionsTo(grpcPort), 1);
  // Opening them all again on a second instance adds its own channel, not one per repository.
  const again = new TolvFileSystem(cfg);
  await Promise.all(names.map((name) => again.readText(`/acme/${name}/f.txt`)));
  assert.strictEqual(connectionsTo(grpcPort), 2);
  assert.strictEqual(await fs.readText('/acme/many-0/f.txt'), 'many-0');
  await own.close();
});

// Runs `body` (an async function's source, given the module and the instance's configuration)
// in a node process of its own whose descriptors are limited to `limit`; answers what it prints.
// (Not synchronously: the emulator answers from this process.)
async function inLimitedProcess(limit, body) {
  const { execFile } = require('node:child_process');
  const src = `
    const tolv = require(${JSON.stringify(require('node:path').join(__dirname, '..'))});
    (${body})(tolv, ${JSON.stringify(config())}).then(
      (v) => process.stdout.write(JSON.stringify(v)),
      (e) => process.stdout.write(JSON.stringify({ error: String(e && e.stack) })));
  `;
  // A TMPDIR of its own: the first instance's background clean-up of leftover working
  // directories then finds nothing to walk, and takes no descriptors while the body counts them.
  const tmp = require('node:fs').mkdtempSync(require('node:path').join(require('node:os').tmpdir(), 'tolv-burst-'));
  try {
    const out = await new Promise((resolve, reject) =>
      execFile('bash', ['-c', `ulimit -n ${limit} && exec "$0" -e "$1"`, process.execPath, src],
        { timeout: stretch(60000), env: { ...process.env, TMPDIR: tmp } },
        (e, stdout, stderr) => (e ? reject(new Error(`${e.message}\n${stderr}`)) : resolve(stdout))));
    return JSON.parse(out);
  } finally {
    require('node:fs').rmSync(tmp, { recursive: true, force: true });
  }
}

test('a burst of cold reads under a low descriptor limit leaves its host the descriptors it needs', async () => {
  const got = await inLimitedProcess(1024, `async ({ TolvFileSystem }, cfg) => {
    const nodeFs = require('node:fs');
    const fs = new TolvFileSystem(cfg);
    const results = await Promise.allSettled(
      Array.from({ length: 3000 }, (_, i) => fs.readText('/acme/' + (i % 2 ? 'one' : 'two') + '/d/b.txt')));
    const rejected = results.filter((r) => r.status === 'rejected').map((r) => r.reason.message);
    return { rejected: rejected.length, first: rejected[0], descriptors: nodeFs.readdirSync('/proc/self/fd').length };
  }`);
  assert.strictEqual(got.rejected, 0, got.first ?? got.error);
  assert.ok(got.descriptors < 200, `${got.descriptors} descriptors open`);
});

test('out of descriptors: exists answers false, other calls reject naming the cause, and the instance recovers', async () => {
  const got = await inLimitedProcess(256, `async ({ TolvFileSystem }, cfg) => {
    const nodeFs = require('node:fs');
    const fs = new TolvFileSystem(cfg);
    const held = [];
    // Takes every free descriptor; run again right before each call, so that one a background
    // thread let go of meanwhile is not left to the call.
    const exhaust = () => {
      try {
        for (;;) held.push(nodeFs.openSync('/dev/null', 'r'));
      } catch (e) {
        if (e.code !== 'EMFILE') throw e;
      }
    };
    const settle = (p) => p.then((value) => ({ value }), (e) => ({ code: e.code, message: e.message }));
    // The instance's start-up (its threads, the clean-up of leftovers) opens and closes a few
    // descriptors of its own; on a loaded machine it may still be at it. Once their number has
    // held still for half a second, nothing of it gives one back while a call runs.
    const open = () => nodeFs.readdirSync('/proc/self/fd').length;
    for (let last = open(), still = 0, end = Date.now() + 20000; still < 10 && Date.now() < end; ) {
      await new Promise((r) => setTimeout(r, 50));
      const now = open();
      still = now === last ? still + 1 : 0;
      last = now;
    }
    exhaust();
    const exists = await settle(fs.exists('/acme/one/a.txt'));
    exhaust();
    const read = await settle(fs.readText('/acme/one/a.txt'));
    for (const fd of held) nodeFs.closeSync(fd);
    const after = await settle(fs.readText('/acme/one/a.txt'));
    const existsAfter = await settle(fs.exists('/acme/one/a.txt'));
    return { exists, read, after, existsAfter };
  }`);
  assert.deepStrictEqual(got.exists, { value: false }, JSON.stringify(got));
  assert.strictEqual(got.read.code, 'GenericFailure', JSON.stringify(got));
  assert.match(got.read.message, /Too many open files/);
  assert.deepStrictEqual(got.after, { value: 'one' }, JSON.stringify(got));
  assert.deepStrictEqual(got.existsAfter, { value: true });
});
