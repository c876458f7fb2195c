'use strict';
// Multiplayer sessions through TolvFileSystem: editChange with multiplayer, writes and remote
// edits meeting in the session document, event subscriptions and the peer count, what keeps the
// process alive, and a session that the server closes.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { TolvFileSystem, MpSubscription } = require('..');
const { setup, until, tcpProxy } = require('../emulator/testing');
const { YjsPeer } = require('../scripts/lib/yjs_peer');

const ROOT = path.join(__dirname, '..');
const NO_SESSION =
  'multiplayer events require an active multiplayer session \u2014 call editChange with multiplayer: true first';

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let h;
let fs;
const repos = {};
const config = () => ({
  org: 'acme',
  apiKey: 'k-acme',
  repos: [],
  apiBaseUrl: h.emu.endpoints.api_base_url,
  vcsUrl: h.emu.endpoints.grpc_url,
});
const sessionOf = async (repo) => (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repos[repo].id).session;
const docText = (view, p) => view.files[p] && Buffer.from(view.files[p].content_base64, 'base64').toString();
const remoteEdit = async (repo, files) => h.ctl('POST', `/mp/${await sessionOf(repo)}/edit`, { files });

test.before(async () => {
  h = await setup();
  for (const name of ['site', 'solo', 'closing', 'kept', 'leaving', 'switching', 'late', 'peers', 'rejoin', 'cut', 'ending']) {
    repos[name] = await h.ctl('POST', '/repos', { org: 'acme', name, files: { 'a.txt': `${name} seed` } });
  }
  // 5 MiB in 40 files and a shared two-line file.
  const big = { 'notes.txt': 'line 1\nline 2\n' };
  for (let i = 0; i < 40; i++) big[`data/${String(i).padStart(2, '0')}.txt`] = `${i}`.repeat(1 << 17).slice(0, 1 << 17);
  repos.big = await h.ctl('POST', '/repos', { org: 'acme', name: 'big', files: big });
  fs = new TolvFileSystem(config());
});
test.after(async () => {
  // The instance goes before the process exits: its session then ends while the method runtime
  // still runs (the environment's teardown stops that runtime before it finalises objects).
  fs = null;
  gc();
  await sleep(100);
  await h.close();
});

test('mpSubscribe without an active session throws InvalidArg, before the listener is looked at', async () => {
  await fs.readText('/acme/solo/a.txt');
  await fs.editChange('solo', 'main', null, false);
  for (const repo of ['solo', 'never-used', 'no such repo']) {
    for (const listener of [() => {}, 42]) {
      assert.throws(() => fs.mpSubscribe(repo, listener), { code: 'InvalidArg', message: NO_SESSION }, repo);
    }
    assert.strictEqual(await fs.mpPeerCount(repo), 0);
  }
  assert.throws(() => fs.mpSubscribe(undefined, () => {}), { code: 'StringExpected' });
  assert.throws(() => new MpSubscription(), /constructor/);
});

test('editChange with multiplayer: local writes reach the session, remote edits reach the reads', async () => {
  const { changeOid } = await fs.editChange('site', 'main', null, true);
  assert.strictEqual(changeOid, repos.site.head_change_id);
  const id = await sessionOf('site');
  assert.strictEqual((await h.ctl('GET', `/mp/${id}`)).connections, 1);
  assert.strictEqual(await fs.readText('/acme/site/a.txt'), 'site seed');

  await fs.writeText('/acme/site/local.txt', 'from the file system');
  await until('the local write in the document', async () =>
    docText(await h.ctl('GET', `/mp/${id}`), 'local.txt') === 'from the file system');

  // A second client of the session, as another editor would join it.
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/site/changes/${changeOid}/mp`)).body;
  const js = new YjsPeer(`${uri}?token=${token}`);
  try {
    await js.opened;
    await until('the local write in a Yjs client', () => js.text('local.txt') === 'from the file system');
    js.write('from-js.txt', 'written in Yjs');
    await until('the Yjs write read back', async () =>
      (await fs.readText('/acme/site/from-js.txt').catch(() => null)) === 'written in Yjs');
  } finally {
    js.ws.terminate();
  }

  await remoteEdit('site', { 'a.txt': 'edited remotely' });
  await until('the remote edit read back', async () => (await fs.readText('/acme/site/a.txt')) === 'edited remotely');
  assert.ok((await fs.readdir('/acme/site')).includes('from-js.txt'));
});

test('editChange resolves with the whole shared document, also over a slow connection', async () => {
  for (const latency of [0, 150]) {
    if (latency) await h.ctl('POST', '/faults', [{ method: 'MpConnect', latency_ms: latency }]);
    const joined = new TolvFileSystem(config());
    await joined.editChange('big', 'main', null, true);
    // Read at once: a write made now starts from what these show (the shared file's lines).
    assert.strictEqual((await joined.readdir('/acme/big/data')).length, 40, `latency ${latency}`);
    assert.strictEqual(await joined.readText('/acme/big/notes.txt'), 'line 1\nline 2\n', `latency ${latency}`);
  }
});

test('two instances on one session count each other', async () => {
  const a = new TolvFileSystem(config());
  const b = new TolvFileSystem(config());
  await a.editChange('peers', 'main', null, true);
  const seen = [];
  const sub = a.mpSubscribe('peers', (e) => seen.push(e));
  await b.editChange('peers', 'main', null, true);
  await until('a counting b', async () => (await a.mpPeerCount('peers')) === 1);
  await until('b counting a', async () => (await b.mpPeerCount('peers')) === 1);
  await until('the peers-changed event', () => seen.some((e) => e.type === 'peers-changed' && e.count === 1));
  assert.strictEqual((await h.ctl('GET', `/mp/${await sessionOf('peers')}`)).peer_count, 2);
  sub.unsubscribe();
});

test('mpSubscribe delivers remote changes and peer changes until unsubscribed', async () => {
  await fs.editChange('site', 'main', null, true);
  const id = await sessionOf('site');
  // Peers left over from earlier connections are gone once the server has relayed their removal.
  await until('no other peers', async () => (await fs.mpPeerCount('site')) === 0);

  const seen = [];
  const sub = fs.mpSubscribe('site', (e) => seen.push(e));
  assert.ok(sub instanceof MpSubscription);
  let thrown = 0;
  const throwing = fs.mpSubscribe('site', () => {
    thrown++;
    throw new Error('listener failure, swallowed');
  });
  assert.throws(() => fs.mpSubscribe('site', 42), { code: 'FunctionExpected', message: /function/ });

  await remoteEdit('site', { 'a.txt': 'first' });
  const first = await until('a remote-change', () => seen.find((e) => e.type === 'remote-change'));
  assert.deepStrictEqual(Object.keys(first), ['type', 'generation', 'count']);
  assert.strictEqual(first.count, 0);
  // The editChange above kept the session an earlier test joined: its watcher's passes go on.
  assert.ok(first.generation >= 1, JSON.stringify(first));
  await until('an event for the throwing listener', () => thrown >= 1);

  // A local write counts as a change of the document too; generations only grow.
  await fs.writeText('/acme/site/b.txt', 'local');
  await until('a second remote-change', () => seen.filter((e) => e.type === 'remote-change').length >= 2);
  const gens = seen.filter((e) => e.type === 'remote-change').map((e) => e.generation);
  assert.deepStrictEqual(gens, [...gens].sort((a, b) => a - b));
  assert.strictEqual(new Set(gens).size, gens.length);
  await until('later events still reach the throwing listener', () => thrown >= 2);

  const peers = () => seen.filter((e) => e.type === 'peers-changed');
  await h.ctl('POST', `/mp/${id}/peers`, { count: 2 });
  await until('two peers', () => peers().at(-1)?.count === 2);
  assert.ok(peers().every((e) => e.generation === 0));
  assert.strictEqual(await fs.mpPeerCount('site'), 2);
  await h.ctl('DELETE', `/mp/${id}/peers`, {});
  await until('no peers', () => peers().at(-1)?.count === 0);
  assert.deepStrictEqual(peers().at(-1), { type: 'peers-changed', generation: 0, count: 0 });
  assert.strictEqual(await fs.mpPeerCount('site'), 0);

  assert.strictEqual(sub.unsubscribe(), undefined);
  assert.strictEqual(sub.unsubscribe(), undefined);
  throwing.unsubscribe();
  await sleep(100); // what the forwarder queued before it saw the signal
  const count = seen.length;
  await remoteEdit('site', { 'a.txt': 'after unsubscribe' });
  await h.ctl('POST', `/mp/${id}/peers`, { count: 1 });
  await until('the edit read back', async () => (await fs.readText('/acme/site/a.txt')) === 'after unsubscribe');
  await until('the peer counted', async () => (await fs.mpPeerCount('site')) === 1);
  await sleep(200);
  assert.strictEqual(seen.length, count, JSON.stringify(seen.slice(count)));
  await h.ctl('DELETE', `/mp/${id}/peers`, {});
  assert.throws(() => MpSubscription.prototype.unsubscribe.call({}), /MpSubscription/);
});

// Runs `script` in a child node whose instance `fs` has a session on "kept" and a subscription
// `sub` to it; answers how the child ended within `ms` of getting ready (null: still running,
// then killed). The child leaves as soon as its event loop has drained, without tearing its
// environment down.
function child(script, ms) {
  const src = `
    const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
    process.on('exit', (code) => process.exit(code));
    (async () => {
      let fs = new TolvFileSystem(${JSON.stringify(config())});
      await fs.editChange('kept', 'main', null, true);
      let sub = fs.mpSubscribe('kept', () => {});
      ${script}
      console.log('ready');
    })();`;
  return new Promise((resolve) => {
    const p = spawn(process.execPath, ['--expose-gc', '-e', src], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    // `ms` counts from "ready": starting node and joining the session take a while on a busy
    // machine. A child that never gets ready is killed after a minute.
    let timer = setTimeout(() => p.kill('SIGKILL'), 60000);
    p.stdout.on('data', (d) => {
      out += d;
      if (/ready/.test(out) && ms !== null) {
        clearTimeout(timer);
        timer = setTimeout(() => p.kill('SIGKILL'), ms);
        ms = null;
      }
    });
    p.stderr.on('data', (d) => (out += d));
    p.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: signal === 'SIGKILL' ? null : code, signal, out });
    });
  });
}

test('a subscription keeps the process alive until unsubscribed, collected or its session goes', async () => {
  // [script, how long to give the child, expected exit code (null: still running)]
  const cases = [
    ['globalThis.keep = [fs, sub];', 2500, null],
    ['sub.unsubscribe(); globalThis.keep = [fs, sub];', 15000, 0],
    ['sub = null; gc(); globalThis.keep = [fs];', 15000, 0],
    // The instance's collection ends its session, which closes the subscription's channel.
    ['fs = null; gc(); globalThis.keep = [sub];', 15000, 0],
  ];
  for (const [script, ms, code] of cases) {
    const r = await child(script, ms);
    assert.match(r.out, /ready/, r.out);
    assert.strictEqual(r.code, code, `${script}: ${r.signal} ${r.out}`);
  }
});

test('a session closed by the server makes later writes fail with a clear message', async () => {
  await fs.editChange('closing', 'main', null, true);
  await fs.writeText('/acme/closing/before.txt', 'before');
  const id = await sessionOf('closing');
  await h.ctl('POST', `/mp/${id}/close`, {});
  await until('the connection gone', async () => (await h.ctl('GET', `/mp/${id}`)).connections === 0);
  // The backend learns of the close from its receive loop: give it a moment, but no hang.
  const write = () =>
    Promise.race([
      fs.writeText('/acme/closing/after.txt', 'after').then(() => 'written'),
      sleep(10000).then(() => 'hung'),
    ]);
  const err = await until('the write refused', async () => {
    try {
      const r = await write();
      assert.notStrictEqual(r, 'hung');
      return null;
    } catch (e) {
      return e;
    }
  });
  assert.strictEqual(err.code, 'GenericFailure');
  assert.match(err.message, /multiplayer session closed/);
  assert.strictEqual(await fs.readText('/acme/closing/before.txt'), 'before');
});

test('a plain switch to the session\'s own change keeps the session', async () => {
  await fs.editChange('switching', 'main', null, true);
  const id = await sessionOf('switching');
  const connects = async () => (await h.ctl('GET', '/log?method=MpConnect')).length;
  const before = { connects: await connects(), conns: (await h.ctl('GET', `/mp/${id}`)).conns };
  const sub = fs.mpSubscribe('switching', () => {});
  // By bookmark and by change id, both resolving to the session's change.
  for (const [bookmark, change] of [['main', null], [null, repos.switching.head_change_id]]) {
    const { changeOid } = await fs.editChange('switching', bookmark, change, false);
    assert.strictEqual(changeOid, repos.switching.head_change_id);
  }
  assert.strictEqual(await connects(), before.connects);
  assert.deepStrictEqual((await h.ctl('GET', `/mp/${id}`)).conns, before.conns);
  fs.mpSubscribe('switching', () => {}).unsubscribe();
  sub.unsubscribe();
  await fs.writeText('/acme/switching/after.txt', 'still shared');
  await until('the write in the session', async () => docText(await h.ctl('GET', `/mp/${id}`), 'after.txt') === 'still shared');
  const change = await h.ctl('GET', `/repos/${repos.switching.id}/changes/${repos.switching.head_change_id}`);
  assert.strictEqual(change.files['after.txt'], undefined);
  // A new change is no part of the session.
  await fs.newChange('switching', null, repos.switching.head_change_id, 'mine');
  assert.throws(() => fs.mpSubscribe('switching', () => {}), { code: 'InvalidArg', message: NO_SESSION });
});

test('a session that opens after the repository was switched elsewhere is dropped', async () => {
  const other = await h.ctl('POST', `/repos/${repos.late.id}/changes`, { files: { 'b.txt': 'b' } });
  const connects = async () => (await h.ctl('GET', '/log?method=MpConnect')).length;
  const before = await connects();
  await h.ctl('POST', '/faults', [{ method: 'MpConnect', delay_ms: 500 }]);
  const joining = fs.editChange('late', 'main', null, true);
  // The switch to the session's change is done once its connection is under way.
  await until('the session connecting', async () => (await connects()) > before);
  await fs.editChange('late', null, other.change_id, false);
  assert.strictEqual((await joining).changeOid, repos.late.head_change_id);
  assert.strictEqual((await fs.currentChange('late')).changeId, other.change_id);
  assert.throws(() => fs.mpSubscribe('late', () => {}), { code: 'InvalidArg', message: NO_SESSION });
  await fs.writeText('/acme/late/w.txt', 'to the change switched to');
  const files = (await h.ctl('GET', `/repos/${repos.late.id}/changes/${other.change_id}`)).files;
  assert.strictEqual(Buffer.from(files['w.txt'].content_base64, 'base64').toString(), 'to the change switched to');
  const id = await sessionOf('late');
  assert.strictEqual(docText(await h.ctl('GET', `/mp/${id}`), 'w.txt'), undefined);
  await until('the dropped session disconnected', async () => (await h.ctl('GET', `/mp/${id}`)).connections === 0);
});

test('leaving a session: a write its closed connection refused is stored nowhere, later writes are not shared', async () => {
  const changeFiles = async () =>
    (await h.ctl('GET', `/repos/${repos.leaving.id}/changes/${repos.leaving.head_change_id}`)).files;
  const refused = async (p) =>
    until(`${p} refused`, async () => {
      try {
        await fs.writeText(p, 'late');
        return null;
      } catch (e) {
        return e;
      }
    });

  // A live session left for another change: what follows goes to that change.
  await fs.editChange('leaving', 'main', null, true);
  const live = await sessionOf('leaving');
  await fs.writeText('/acme/leaving/shared.txt', 'shared');
  const other = await h.ctl('POST', `/repos/${repos.leaving.id}/changes`, { files: { 'o.txt': 'other' } });
  const otherFiles = async () => (await h.ctl('GET', `/repos/${repos.leaving.id}/changes/${other.change_id}`)).files;
  await fs.editChange('leaving', null, other.change_id, false);
  assert.throws(() => fs.mpSubscribe('leaving', () => {}), { code: 'InvalidArg', message: NO_SESSION });
  await fs.writeText('/acme/leaving/solo.txt', 'solo');
  assert.strictEqual(Buffer.from((await otherFiles())['solo.txt'].content_base64, 'base64').toString(), 'solo');
  assert.strictEqual(docText(await h.ctl('GET', `/mp/${live}`), 'solo.txt'), undefined);
  assert.strictEqual(docText(await h.ctl('GET', `/mp/${live}`), 'shared.txt'), 'shared');

  // A session that died with a write still buffered does not hold the repository hostage.
  await fs.editChange('leaving', 'main', null, true);
  const id = await sessionOf('leaving');
  await fs.writeText('/acme/leaving/late.txt', 'early');
  await h.ctl('POST', `/mp/${id}/close`, {});
  await until('the connection gone', async () => (await h.ctl('GET', `/mp/${id}`)).connections === 0);
  const err = await refused('/acme/leaving/late.txt');
  assert.match(err.message, /multiplayer session closed/);
  const left = await Promise.race([fs.editChange('leaving', 'main', null, false), sleep(10000).then(() => 'hung')]);
  assert.notStrictEqual(left, 'hung');
  assert.strictEqual(left.changeOid, repos.leaving.head_change_id);
  await fs.writeText('/acme/leaving/after.txt', 'after');
  const files = await changeFiles();
  assert.strictEqual(Buffer.from(files['after.txt'].content_base64, 'base64').toString(), 'after');

  // The refused write was never taken: it is stored nowhere, and reads never showed it.
  const late = (await changeFiles())['late.txt'];
  assert.ok(!late || Buffer.from(late.content_base64, 'base64').toString() !== 'late');
  assert.notStrictEqual(await fs.readText('/acme/leaving/late.txt').catch(() => null), 'late');
  assert.strictEqual(await fs.readText('/acme/leaving/after.txt'), 'after');
  assert.strictEqual(await fs.mpPeerCount('leaving'), 0);
});

// A stock Yjs client joined to the session of `repo`'s head change.
async function stockPeer(repo) {
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/${repo}/changes/${repos[repo].head_change_id}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  await peer.opened;
  return peer;
}

test('writes racing a join of the session\'s own change stay in the session', async () => {
  const change = repos.rejoin.head_change_id;
  await fs.editChange('rejoin', null, change, true);
  const peer = await stockPeer('rejoin');
  const connects = async () => (await h.ctl('GET', '/log?method=MpConnect')).length;
  const before = await connects();
  const resolved = [];
  let rejected = 0;
  try {
    for (let round = 0; round < 10; round++) {
      const writes = [];
      for (let i = 0; i < 20; i++) {
        const p = `r${round}/f${i}.txt`;
        writes.push(fs.writeText(`/acme/rejoin/${p}`, `round ${round} file ${i}`).then(() => resolved.push(p), () => rejected++));
      }
      const joined = fs.editChange('rejoin', null, change, true);
      await Promise.all(writes);
      assert.strictEqual((await joined).changeOid, change);
    }
    assert.strictEqual(rejected, 0);
    // The joins kept the session: no second connection.
    assert.strictEqual(await connects(), before);
    const expected = (p) => `round ${p.slice(1, p.indexOf('/'))} file ${p.slice(p.indexOf('/f') + 2, -4)}`;
    await until('every resolved write at the stock peer', () => resolved.every((p) => peer.text(p) === expected(p)), 20000);
    for (const p of resolved) assert.strictEqual(await fs.readText(`/acme/rejoin/${p}`), expected(p), p);
  } finally {
    peer.close();
  }
});

test('writes resolved before the connection drops reach the peers after the next join', async (t) => {
  const peer = await stockPeer('cut');
  const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws), { delay: 60 });
  const direct = h.sessionsThrough(proxy.base);
  try {
    const inst = new TolvFileSystem(config());
    await inst.editChange('cut', 'main', null, true);
    const resolved = [];
    const writer = (async () => {
      for (let i = 0; ; i++) {
        try {
          await inst.writeText(`/acme/cut/w${i}.txt`, `write ${i}`);
          resolved.push(`w${i}.txt`);
        } catch (e) {
          assert.match(e.message, /multiplayer session closed/);
          return;
        }
      }
    })();
    await until('writes under way, the first ones shared', () => resolved.length >= 30 && peer.text('w10.txt'), 20000);
    proxy.cut();
    await writer; // ends once writes are refused: the instance saw the connection end
    // The last writes never left, or were lost on the way.
    const missing = () => resolved.filter((p) => peer.text(p) === undefined);
    t.diagnostic(`${resolved.length} writes resolved, ${missing().length} missing at the peer after the cut`);

    await inst.editChange('cut', 'main', null, true);
    await until('every resolved write at the stock peer', () => missing().length === 0, 20000);
    for (const p of resolved) assert.strictEqual(peer.text(p), `write ${p.slice(1, -4)}`);
    await inst.writeText('/acme/cut/after.txt', 'after the join');
    await until('a later write at the stock peer', () => peer.text('after.txt') === 'after the join', 20000);
  } finally {
    direct();
    proxy.close();
    peer.close();
  }
});

// Starts an emulator of its own in a child process (so that it can be killed), with the
// organisation "acme" and a repository "gone".
async function emulatorProcess() {
  const p = spawn(process.execPath, [path.join(ROOT, 'emulator', 'main.js')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: p.stdout }).once('line', resolve);
    p.once('exit', () => reject(new Error('the emulator exited')));
  });
  const endpoints = JSON.parse(line);
  const ctl = async (method, route, body) => {
    const r = await fetch(endpoints.control + route, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return r.json();
  };
  await ctl('POST', '/orgs', { name: 'acme', keys: ['k-acme'] });
  await ctl('POST', '/repos', { org: 'acme', name: 'gone', files: { 'a.txt': 'seed' } });
  return { process: p, endpoints, ctl };
}

test('the end of a session is reported once, and its peers are gone', async () => {
  // [how the session ends, what the message says]
  const cases = [
    ['server closes', /^multiplayer session closed: the server closed the connection/],
    ['network cut', /^multiplayer session closed: /],
    ['server killed', /^multiplayer session closed: /],
  ];
  for (const [how, message] of cases) {
    let proxy = null;
    let direct = () => {};
    let killed = null;
    let cfg = config();
    let repo = 'ending';
    let ctl = h.ctl;
    if (how === 'network cut') {
      proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws));
      direct = h.sessionsThrough(proxy.base);
    } else if (how === 'server killed') {
      killed = await emulatorProcess();
      cfg = { ...cfg, apiBaseUrl: killed.endpoints.api_base_url, vcsUrl: killed.endpoints.grpc_url };
      repo = 'gone';
      ctl = killed.ctl;
    }
    try {
      const inst = new TolvFileSystem(cfg);
      await inst.editChange(repo, 'main', null, true);
      const session = killed ? (await ctl('GET', '/mp'))[0].session : await sessionOf(repo);
      await ctl('POST', `/mp/${session}/peers`, { count: 2 });
      await until(`${how}: the peers counted`, async () => (await inst.mpPeerCount(repo)) === 2, 20000);
      const seen = [];
      const sub = inst.mpSubscribe(repo, (e) => seen.push(e));
      const errors = () => seen.filter((e) => e.type === 'session-error');

      if (how === 'server closes') await ctl('POST', `/mp/${session}/close`, {});
      else if (how === 'network cut') proxy.cut();
      else killed.process.kill('SIGKILL');

      const [ended] = await until(`${how}: the session-error event`, () => errors().length && errors(), 20000);
      assert.match(ended.message, message, how);
      assert.strictEqual(ended.generation, 0);
      assert.strictEqual(ended.count, 0);
      assert.strictEqual(await inst.mpPeerCount(repo), 0, how);
      await assert.rejects(inst.writeText(`/acme/${repo}/after.txt`, 'x'), /multiplayer session closed/, how);
      await sleep(300);
      assert.strictEqual(errors().length, 1, `${how}: ${JSON.stringify(seen)}`);
      assert.strictEqual(await inst.mpPeerCount(repo), 0, how);
      sub.unsubscribe();
      if (how !== 'server killed') await ctl('DELETE', `/mp/${session}/peers`, {});
    } finally {
      direct();
      proxy?.close();
      if (killed && killed.process.exitCode === null) killed.process.kill('SIGKILL');
    }
  }
});
