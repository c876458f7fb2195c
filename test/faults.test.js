'use strict';
// Reliability under faults: a campaign of writes, renames and deletes through TolvFileSystem
// while the emulator fails, cuts, delays and refuses calls at random (the seed is printed; set
// TOLV_FAULT_SEED to repeat a run), with one outage of the service in the middle; then what the
// calls acknowledged is compared with what reached the service. scripts/soak runs it longer.
const test = require('node:test');
const assert = require('node:assert');
const { Campaign, report, bounded } = require('../scripts/lib/fault_campaign');

const SEED = Number(process.env.TOLV_FAULT_SEED ?? 20261214);
const OPS = 1200;

test(`a fault campaign of ${OPS} operations loses no acknowledged write (seed ${SEED})`, { timeout: 240_000 }, async (t) => {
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
  assert.ok(counts.ops >= 1000, `${counts.ops} operations`);
  assert.strictEqual(counts.outages.length, 1);
  // The campaign did meet every kind of fault it injects.
  for (const kind of ['UNAVAILABLE', 'INTERNAL', 'DEADLINE_EXCEEDED', 'cut_stream', 'delay', 'REST_503', 'lost_answer', 'refused']) {
    assert.ok(counts.faults[kind] > 0, `no ${kind} fault was taken`);
  }
});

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

// Polls `fn` until it answers true or `ms` passes; answers the last value.
async function until(fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await sleep(100);
  }
}

test('an outage: refused bytes stay buffered and the sweeper stores them once the service is back', { timeout: 90_000 }, async (t) => {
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
});

// What an acknowledged write promises: its Promise settles once the bytes are stored and
// snapshotted on the service, so they outlive the process. Bytes still buffered are the
// process's own: the write log is not replayed, and a new process on the same write-log
// directory starts it afresh.
test('a writer that ends while uploads are refused loses exactly what was never acknowledged', { timeout: 120_000 }, async (t) => {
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
        const end = Date.now() + ms;
        while (!lines.some(pred)) {
          if (Date.now() > end) throw new Error(`${c.end}: no line in ${JSON.stringify(lines)}`);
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
});
