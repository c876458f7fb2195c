'use strict';
// Reliability under faults: a campaign of writes, renames and deletes through TolvFileSystem
// while the emulator fails, cuts, delays and refuses calls at random (the seed is printed; set
// TOLV_FAULT_SEED to repeat a run), with one outage of the service in the middle; then what the
// calls acknowledged is compared with what reached the service. scripts/soak runs it longer.
const test = require('node:test');
const assert = require('node:assert');
const { Campaign, report, bounded } = require('../scripts/lib/fault_campaign');
const { limit, limited } = require('../scripts/lib/slowness');

const SEED = Number(process.env.TOLV_FAULT_SEED ?? 20261214);
const OPS = 1200;

test(`a fault campaign of ${OPS} operations loses no acknowledged write (seed ${SEED})`, limited(180_000, async (t) => {
  const campaign = await new Campaign({
    seed: SEED,
    ops: OPS,
    lanes: 6,
    phaseOps: 300,
    // The service unreachable for a few seconds in the middle of the third phase.
    outages: [{ at: 750, ms: 4000 }],
    log: (line) => t.diagnostic(line),
  }).start();
  t.after(() => campaign.close());
  const counts = await campaign.run_all();
  for (const line of report(counts, SEED)) t.diagnostic(line);

  assert.deepStrictEqual(counts.hung, [], 'every operation settles');
  assert.deepStrictEqual(counts.unclear, [], 'every rejection is an Error with a code and a message');
  assert.deepStrictEqual(counts.lost, [], 'no acknowledged write is lost');
  assert.deepStrictEqual(counts.unexpected, [], 'no path holds bytes no call could have left there');
  assert.deepStrictEqual(counts.diverged, [], 'once settled, every path reads here what the service holds');
  assert.ok(counts.ops >= 1000, `${counts.ops} operations`);
  assert.strictEqual(counts.outages.length, 1);
  // The campaign did meet every kind of fault it injects.
  for (const kind of ['UNAVAILABLE', 'INTERNAL', 'DEADLINE_EXCEEDED', 'cut_stream', 'delay', 'REST_503', 'lost_answer', 'refused']) {
    assert.ok(counts.faults[kind] > 0, `no ${kind} fault was taken`);
  }
}));

// ---- an outage, and writers that end while the service refuses their uploads ----

const path = require('node:path');
const os = require('node:os');
const nodeFs = require('node:fs');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const textOf = (f) => (f ? Buffer.from(f.content_base64, 'base64').toString() : undefined);

async function seeded(t, name, files) {
  const h = await setup();
  t.after(() => h.close());
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files });
  const committed = (change) => h.ctl('GET', `/repos/${repo.id}/changes/${change}?committed=1`).then((c) => c.files);
  return { h, repo, committed };
}

// Polls `fn` until it answers true or `ms` passes (stretched as the machine runs slowly);
// answers the last value.
async function until(fn, ms) {
  const l = limit(ms);
  for (;;) {
    const v = await fn();
    if (v || l.passed()) return v;
    await sleep(100);
  }
}

test('an outage: refused bytes stay buffered and the sweeper stores them once the service is back', limited(90_000, async (t) => {
  const { h, repo, committed } = await seeded(t, 'o', { 'x.txt': 'x0', 'w.txt': 'w0' });
  const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: h.emu.endpoints.api_base_url, vcsUrl: h.emu.endpoints.grpc_url });
  await fs.writeText('/acme/o/x.txt', 'x1');
  await fs.writeText('/acme/o/w.txt', 'w1');
  const change = (await fs.currentChange('o')).changeId;

  // The upload is refused: the call says so, the bytes stay buffered and readable here.
  await h.ctl('POST', '/faults', { method: 'ApplyOps', code: 'FAILED_PRECONDITION', persistent: true });
  await assert.rejects(fs.writeText('/acme/o/x.txt', 'x2 buffered'), (e) => e instanceof Error && e.code === 'GenericFailure' && /^modify_file on x\.txt: /.test(e.message));
  assert.strictEqual(await fs.readText('/acme/o/x.txt'), 'x2 buffered');

  // The service goes away for 4 s; the refusal is lifted meanwhile.
  await h.ctl('POST', '/outage', { ms: 4000 });
  await h.ctl('DELETE', '/faults');
  const during = fs.writeText('/acme/o/w.txt', 'w2 during the outage');
  assert.strictEqual(await fs.readText('/acme/o/x.txt'), 'x2 buffered');
  assert.strictEqual(textOf((await committed(change))['x.txt']), 'x1');
  await until(async () => !(await h.ctl('GET', '/outage')).down, 10_000);
  const back = (await h.ctl('GET', '/log')).at(-1)?.seq ?? 0;

  // A write made during the outage settles once the service is back, and is stored.
  const settled = await bounded(during, 45_000);
  assert.deepStrictEqual(settled, { ok: true, value: undefined });
  // Nothing asked for x.txt again: the sweeper stores it.
  const files = await until(async () => {
    const f = await committed(change);
    return textOf(f['x.txt']) === 'x2 buffered' && f;
  }, 40_000);
  assert.ok(files, 'the buffered bytes reached the service');
  assert.strictEqual(textOf(files['w.txt']), 'w2 during the outage');
  const uploads = (await h.ctl('GET', `/log?method=ApplyOps&since=${back}`)).filter((e) => e.status === 0);
  assert.ok(uploads.some((e) => e.request.ops[0].modify_file?.path === 'x.txt'), 'x.txt uploaded after the outage');
}));

// What an acknowledged write promises: its Promise settles once the bytes are stored and
// snapshotted on the service, so they outlive the process. Bytes still buffered are the
// process's own: the write log is not replayed, and a new process on the same write-log
// directory starts it afresh.
test('a writer that ends while uploads are refused loses exactly what was never acknowledged', limited(120_000, async (t) => {
  const cases = [
    { end: 'kill', fault: { code: 'UNAVAILABLE' } },
    { end: 'exit', fault: { code: 'FAILED_PRECONDITION' } },
  ];
  for (const c of cases) {
    const { h, repo, committed } = await seeded(t, 'p', { 'old.txt': 'old' });
    const cacheDir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tolv-faults-'));
    t.after(() => nodeFs.rmSync(cacheDir, { recursive: true, force: true }));
    const first = [['a.txt', 'a acknowledged'], ['old.txt', 'old acknowledged'], ['b.txt', 'b acknowledged']];
    const then = [['a.txt', 'a never acknowledged'], ['new.txt', 'new never acknowledged'], ['old.txt', 'old never acknowledged']];
    const child = (cfg) => {
      const p = spawn(process.execPath, [path.join(__dirname, '..', 'scripts', 'lib', 'fault_child.js'), JSON.stringify({
        grpc_url: h.emu.endpoints.grpc_url, api_base_url: h.emu.endpoints.api_base_url, cache_dir: cacheDir, repo: 'p', ...cfg,
      })], { stdio: ['pipe', 'pipe', 'inherit'] });
      const lines = [];
      const waiters = [];
      readline.createInterface({ input: p.stdout }).on('line', (l) => {
        lines.push(JSON.parse(l));
        for (const w of waiters.splice(0)) w();
      });
      const exited = new Promise((resolve) => p.once('exit', (code, signal) => resolve({ code, signal })));
      const seen = async (pred, ms = 30_000) => {
        const l = limit(ms);
        while (!lines.some(pred)) {
          if (l.passed()) throw new Error(`${c.end}: no line within ${l} in ${JSON.stringify(lines)}`);
          await Promise.race([new Promise((r) => waiters.push(r)), sleep(100)]);
        }
        return lines.find(pred);
      };
      return { p, lines, exited, seen };
    };

    const w = child({ first, then, end: c.end });
    await w.seen((l) => l.ready);
    const change = w.lines.find((l) => l.change).change;
    await h.ctl('POST', '/faults', { method: 'ApplyOps', persistent: true, ...c.fault });
    w.p.stdin.write('go\n');
    await w.seen((l) => l.issued);
    if (c.end === 'kill') {
      await sleep(800); // the uploads are being retried
      w.p.kill('SIGKILL');
    }
    const ended = await w.exited;
    assert.ok(c.end === 'kill' ? ended.signal === 'SIGKILL' : ended.code === 0, JSON.stringify(ended));
    await h.ctl('DELETE', '/faults');

    const acked = new Map(w.lines.filter((l) => l.acked).map((l) => [l.acked, l.text]));
    assert.deepStrictEqual([...acked], first, `${c.end}: only the first writes were acknowledged`);
    for (const l of w.lines.filter((x) => x.rejected)) assert.strictEqual(l.code, 'GenericFailure');
    await sleep(700);
    const files = await committed(change);
    const stored = Object.fromEntries(Object.entries(files).map(([p, f]) => [p, textOf(f)]));
    assert.deepStrictEqual(stored, Object.fromEntries(first), `${c.end}: the acknowledged writes, nothing else`);

    // A new process on the same write-log directory replays nothing and reads what was stored.
    const uploadsBefore = (await h.ctl('GET', '/log?method=ApplyOps')).length;
    const walDir = path.join(cacheDir, 'wal');
    nodeFs.writeFileSync(path.join(walDir, 'left-behind'), '');
    const second = child({ change_id: change, first: [], then: [], end: 'stay', read: first.concat([['new.txt']]) });
    await second.seen((l) => l.ready);
    assert.ok(!nodeFs.existsSync(path.join(walDir, 'left-behind')), 'the write-log directory starts afresh');
    second.p.stdin.write('go\n');
    const read = (await second.seen((l) => l.read)).read;
    assert.deepStrictEqual(read, {
      'a.txt': 'a acknowledged',
      'old.txt': 'old acknowledged',
      'b.txt': 'b acknowledged',
      'new.txt': { error: 'GenericFailure', message: `path not found: "/acme/p/new.txt"` },
    });
    assert.strictEqual((await second.exited).code, 0);
    assert.strictEqual((await h.ctl('GET', '/log?method=ApplyOps')).length, uploadsBefore, 'nothing replayed');
  }
}));

// ---- after a call the service carried out though this process was told it failed ----

const { YjsPeer } = require('../scripts/lib/yjs_peer');

// Reads every path here until each reads what the change's last snapshot holds, or `ms` pass;
// answers the paths that still differ, each with what it read and what is stored.
async function settledView(fs, h, repo, change, paths, ms = 20_000) {
  let differ = [];
  await until(async () => {
    const files = (await h.ctl('GET', `/repos/${repo.id}/changes/${change}?committed=1`)).files;
    differ = [];
    for (const p of paths) {
      const local = await fs.readText(`/acme/${repo.name}/${p}`).catch((e) => (/path not found/.test(e.message) ? 'absent' : `error ${e.message}`));
      const stored = files[p] ? textOf(files[p]) : 'absent';
      if (local !== stored) differ.push({ path: p, local, stored });
    }
    return differ.length === 0;
  }, ms);
  return differ;
}

test('after a call whose answer was lost, every path it touched reads what the service holds', limited(120_000, async (t) => {
  // The fault, the call that meets it (rejected), and a later write whose snapshot takes in
  // whatever the service carried out.
  const cases = [
    { name: 'a lost SnapshotChange answer on mv', fault: { method: 'SnapshotChange', code: 'FAILED_PRECONDITION', after: true }, op: (fs, P) => fs.mv(P('a'), P('sub/b')) },
    { name: 'a lost SnapshotChange answer on rm', fault: { method: 'SnapshotChange', code: 'FAILED_PRECONDITION', after: true }, op: (fs, P) => fs.rm(P('sub/x')) },
    { name: 'a lost SnapshotChange answer on a write', fault: { method: 'SnapshotChange', code: 'FAILED_PRECONDITION', after: true, times: 40 }, op: (fs, P) => fs.writeText(P('sub/x'), 'x written') },
    { name: 'a lost ApplyOps answer on a new file', fault: { method: 'ApplyOps', code: 'UNAVAILABLE', after: true }, op: (fs, P) => fs.writeText(P('sub/p'), 'p new'), then: true },
    { name: 'a lost ApplyOps answer on mv', fault: { method: 'ApplyOps', code: 'UNAVAILABLE', after: true }, op: (fs, P) => fs.mv(P('sub/x'), P('b')), then: true },
    { name: 'a refused SnapshotChange on mv', fault: { method: 'SnapshotChange', code: 'FAILED_PRECONDITION' }, op: (fs, P) => fs.mv(P('sub/x'), P('sub/y')), then: true },
    // No later write: the module takes the snapshot that shows what the service did itself.
    { name: 'a lost SnapshotChange answer on mv, the change unreadable just after', fault: [{ method: 'SnapshotChange', code: 'FAILED_PRECONDITION', after: true }, { method: 'GetChange', code: 'FAILED_PRECONDITION' }], op: (fs, P) => fs.mv(P('a'), P('sub/b')) },
    // A directory emptied here exists only here until the service holds something below it.
    { name: 'a lost ApplyOps answer on a file made again in a directory emptied here', before: async (fs, P) => { await fs.rm(P('sub/keep')); await fs.rm(P('sub/x')); }, fault: { method: 'ApplyOps', code: 'UNAVAILABLE', after: true }, op: (fs, P) => fs.writeText(P('sub/x'), 'x new') },
    { name: 'a lost ApplyOps answer on mv into a directory emptied here', before: async (fs, P) => { await fs.rm(P('sub/keep')); await fs.rm(P('sub/x')); }, fault: { method: 'ApplyOps', code: 'UNAVAILABLE', after: true }, op: (fs, P) => fs.mv(P('a'), P('sub/b')), then: true },
  ];
  const touched = ['a', 'b', 'sub/b', 'sub/p', 'sub/x', 'sub/y', 'sub/keep', 'c'];
  for (const [i, c] of cases.entries()) {
    const name = `lost${i}`;
    const { h, repo } = await seeded(t, name, { a: 'a0', 'sub/keep': 'k', 'sub/x': 'x0' });
    const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: h.emu.endpoints.api_base_url, vcsUrl: h.emu.endpoints.grpc_url });
    const P = (p) => `/acme/${name}/${p}`;
    await fs.writeText(P('a'), 'a1');
    // Every path is looked up once, so the inodes this process holds are the ones to go stale.
    if (c.before) await c.before(fs, P);
    for (const p of touched) await fs.readText(P(p)).catch(() => {});
    for (const fault of [c.fault].flat()) await h.ctl('POST', '/faults', fault);
    await assert.rejects(c.op(fs, P), (e) => e instanceof Error && e.code === 'GenericFailure', c.name);
    await h.ctl('DELETE', '/faults');
    if (c.then) await fs.writeText(P('c'), 'a later write');
    const change = (await fs.currentChange(name)).changeId;
    assert.deepStrictEqual(await settledView(fs, h, repo, change, touched), [], c.name);
  }
}));

test('catching up goes below a directory a later write placed while the catch-up ran', limited(60_000, async (t) => {
  const { h, repo } = await seeded(t, 'over', { 'd/a': 'a0', 'd/sub/p': 'p0', 'd/sub/keep': 'k' });
  const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: h.emu.endpoints.api_base_url, vcsUrl: h.emu.endpoints.grpc_url });
  const P = (p) => `/acme/over/${p}`;
  await fs.writeText(P('d/a'), 'a1');
  const touched = ['d/a', 'd/e', 'd/sub/p', 'd/sub/keep'];
  for (const p of touched) await fs.readText(P(p)).catch(() => {});
  // The service moves the file, its answer is lost: the module snapshots the change itself.
  await h.ctl('POST', '/faults', { method: 'ApplyOps', code: 'UNAVAILABLE', after: true });
  await assert.rejects(fs.mv(P('d/sub/p'), P('d/e')), (e) => e.code === 'GenericFailure');
  // The catch-up that snapshot starts waits on its first listing, while a write in `d` stores
  // and places `d` from its own, later snapshot.
  await h.ctl('POST', '/faults', { method: 'ListTree', delay_ms: 1500 });
  assert.ok(await until(async () => !(await h.ctl('GET', '/faults')).pending.ListTree, 10_000), 'the catch-up lists');
  await fs.writeText(P('d/a'), 'a2');
  const change = (await fs.currentChange('over')).changeId;
  assert.deepStrictEqual(await settledView(fs, h, repo, change, touched, 6000), []);
}));

test('a new instance on a change a killed process wrote into reads the bytes its own first snapshot takes in', limited(120_000, async (t) => {
  const runs = 3;
  for (let run = 0; run < runs; run++) {
    // In a directory: a write at the root brings the root up to its snapshot, not `sub`.
    const { h, repo } = await seeded(t, 'k', { 'sub/old.txt': 'old', 'sub/keep.txt': 'keep' });
    const cacheDir = nodeFs.mkdtempSync(path.join(os.tmpdir(), 'tolv-faults-'));
    t.after(() => nodeFs.rmSync(cacheDir, { recursive: true, force: true }));
    const p = spawn(process.execPath, [path.join(__dirname, '..', 'scripts', 'lib', 'fault_child.js'), JSON.stringify({
      grpc_url: h.emu.endpoints.grpc_url, api_base_url: h.emu.endpoints.api_base_url, cache_dir: cacheDir, repo: 'k',
      first: [['sub/first.txt', 'first']], then: [['sub/old.txt', 'old rewritten'], ['sub/new.txt', 'new'], ['sub/keep.txt', 'keep rewritten']], end: 'kill',
    })], { stdio: ['pipe', 'pipe', 'inherit'] });
    const exited = new Promise((resolve) => p.once('exit', resolve));
    const lines = [];
    readline.createInterface({ input: p.stdout }).on('line', (l) => lines.push(JSON.parse(l)));
    assert.ok(await until(() => lines.some((l) => l.ready), 30_000), 'the writer is ready');
    const change = lines.find((l) => l.change).change;
    // The uploads reach the change, their snapshots never do.
    await h.ctl('POST', '/faults', { method: 'SnapshotChange', code: 'FAILED_PRECONDITION', persistent: true });
    p.stdin.write('go\n');
    const applied = await until(async () => {
      const ch = await h.ctl('GET', `/repos/${repo.id}/changes/${change}`);
      const files = ch.files ?? {};
      return (textOf(files['sub/old.txt']) === 'old rewritten' && textOf(files['sub/keep.txt']) === 'keep rewritten' && files['sub/new.txt'] !== undefined) || undefined;
    }, 30_000);
    p.kill('SIGKILL');
    await exited;
    await h.ctl('DELETE', '/faults');
    assert.ok(applied, 'the uploads reached the change');

    const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: h.emu.endpoints.api_base_url, vcsUrl: h.emu.endpoints.grpc_url });
    await fs.editChange('k', null, change, false);
    const paths = ['sub/old.txt', 'sub/new.txt', 'sub/keep.txt', 'sub/first.txt'];
    for (const f of paths) await fs.readText(`/acme/k/${f}`).catch(() => {});
    await fs.writeText('/acme/k/mine.txt', 'mine');
    assert.deepStrictEqual(await settledView(fs, h, repo, change, [...paths, 'mine.txt']), [], `run ${run}`);
  }
}));

test('rm -r and cp -r of directories in a session, while resets drop what exists only here', limited(180_000, async (t) => {
  const { h, repo } = await seeded(t, 'm', { 'base.txt': 'b' });
  const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: h.emu.endpoints.api_base_url, vcsUrl: h.emu.endpoints.grpc_url });
  const { changeOid } = await fs.editChange('m', 'main', null, true);
  void repo;
  // Directories that hold only directories exist here alone while the copy makes them, and a
  // removal empties a chain of them at once: the session's own updates reset the view between
  // the steps, and a peer writing elsewhere resets it more often.
  const deep = ['d1', 'd1/d2', 'd1/d2/d3', 'd1/d2/d3/d4', 'd1/d2/d3/d4/d5'];
  const rejected = [];
  const rounds = async (label, n) => {
    for (let i = 0; i < n; i++) {
      const src = `/acme/m/${label}${i}`;
      await fs.writeText(`${src}/top.txt`, `top ${i}`);
      await fs.writeText(`${src}/${deep.at(-1)}/leaf.txt`, `leaf ${i}`);
      await fs.cp(src, `${src}-copy`, true).catch((e) => rejected.push(`cp ${label}${i}: ${e.message}`));
      await fs.rm(src, true).catch((e) => rejected.push(`rm ${label}${i}: ${e.message}`));
      await fs.rm(`${src}-copy`, true).catch((e) => rejected.push(`rm copy ${label}${i}: ${e.message}`));
    }
  };
  await rounds('alone', 50);
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/m/changes/${changeOid}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  t.after(() => peer.close());
  await peer.opened;
  let writing = true;
  const peerDone = (async () => {
    for (let k = 0; writing; k++) {
      peer.write(`peer/${k % 5}.txt`, `peer ${k}`);
      await sleep(15);
    }
  })();
  await rounds('peer', 50);
  writing = false;
  await peerDone;
  assert.deepStrictEqual(rejected, []);
}));

test('a directory moved in a session lists what it holds and is removed at once', limited(120_000, async (t) => {
  const { h } = await seeded(t, 'mvd', { 'base.txt': 'b' });
  const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: h.emu.endpoints.api_base_url, vcsUrl: h.emu.endpoints.grpc_url });
  await fs.editChange('mvd', 'main', null, true);
  // The session's own update resets the view a moment after each call; the calls right after
  // the move come before it or after it.
  const failed = [];
  for (let i = 0; i < 20; i++) {
    const src = `/acme/mvd/dir${i}`;
    await fs.writeText(`${src}/top.txt`, `top ${i}`);
    await fs.writeText(`${src}/d1/d2/leaf.txt`, `leaf ${i}`);
    await fs.mv(src, `${src}-moved`);
    const listed = (await fs.readdir(`${src}-moved`)).sort();
    if (JSON.stringify(listed) !== JSON.stringify(['d1', 'top.txt'])) failed.push(`readdir ${i}: ${listed.join(' ')}`);
    await fs.rm(`${src}-moved`, true).catch((e) => failed.push(`rm ${i}: ${e.message}`));
    if (await fs.exists(`${src}-moved`)) failed.push(`exists ${i}`);
  }
  assert.deepStrictEqual(failed, []);
}));
