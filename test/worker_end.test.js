'use strict';
// Worker threads ended while their calls wait on a service that never answers, or inside a
// multiplayer session: the calls are abandoned with their environment, and what they held
// (threads, sockets and other descriptors, working directories, mappings) goes back, while the
// main thread's instance goes on working.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { setup, clientConfig, runNode } = require('../emulator/testing');

const ROOT = path.join(__dirname, '..');
const WORKERS = 30;
const CYCLES = 50;

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'seed' } });
});
test.after(() => h.close());

// What the parent scripts below begin with: the instance's configuration, a client of the
// emulator's control API, a sleep, and the limits that stretch as the machine runs slowly.
const childPrelude = () => `
    const fs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    const { limit, stretch } = require(${JSON.stringify(path.join(ROOT, 'scripts', 'lib', 'slowness'))});
    const config = ${JSON.stringify(clientConfig(h))};
    const control = ${JSON.stringify(h.emu.endpoints.control)};
    const ctl = (method, p, body) =>
      fetch(control + p, { method, headers: { 'content-type': 'application/json' },
                           body: body && JSON.stringify(body) }).then((r) => r.json());
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));`;

test('workers ended with calls stuck on a silent service leave no threads, descriptors or directories behind', async (t) => {
  const src = `${childPrelude()}
    function measure() {
      const fds = fs.readdirSync('/proc/self/fd');
      const vm = Number(/VmSize:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
      return { fds: fds.length, threads: fs.readdirSync('/proc/self/task').length,
               dirs: fs.readdirSync(process.env.TMPDIR).length, vmMiB: Math.round(vm / 1024) };
    }
    // Each worker's instance opens the repository, then starts a gRPC call and a REST call that
    // the service never answers.
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const { TolvFileSystem } = require(workerData.root);
      const vfs = new TolvFileSystem(workerData.config);
      vfs.readText('/acme/site/a.txt').then(() => {
        if (workerData.quick) return parentPort.postMessage('done');
        vfs.listChanges('site').then(() => parentPort.postMessage('answered'), () => {});
        vfs.editChange('site', 'main', null, true).then(() => parentPort.postMessage('answered'), () => {});
      });
    \`;
    const start = (quick) => new Worker(body, { eval: true, workerData: { config, root: ${JSON.stringify(ROOT)}, quick } });
    const taken = async () => {
      const t = (await ctl('GET', '/faults')).taken;
      return [t.ListChanges?.delay ?? 0, t.CreateMpSession?.delay ?? 0];
    };
    (async () => {
      const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
      const main = new TolvFileSystem(config);
      await main.readText('/acme/site/a.txt');
      // Two workers that finish their calls first, so that what any worker leaves by design
      // (the module's per-process state) is in the baseline.
      const quick = async (count) => {
        for (let i = 0; i < count; i++) {
          const w = start(true);
          await new Promise((r) => w.on('message', (m) => m === 'done' && r()));
          await w.terminate();
        }
      };
      await quick(2);
      // fetch's HTTP parser reserves its WebAssembly memory (about 10 GiB of address space) on
      // first use: in the baseline too.
      await taken();
      const before = measure();
      // As many workers ended with nothing running: the address space the host itself keeps of
      // ended workers is the reference for the mappings.
      await quick(${WORKERS});
      const ordinary = measure();
      await ctl('POST', '/faults', [
        { method: 'ListChanges', delay_ms: 2000000000, persistent: true },
        { method: 'CreateMpSession', delay_ms: 2000000000, persistent: true },
      ]);
      let slowest = 0;
      const late = [];
      for (let n = 1; n <= ${WORKERS}; n++) {
        const w = start(false);
        w.on('message', (m) => console.log('unexpected ' + m));
        // Both calls have reached the service and wait there.
        for (const l = limit(20000); ; await sleep(10)) {
          const [grpc, rest] = await taken();
          if (grpc >= n && rest >= n) break;
          if (l.passed()) throw new Error('calls of worker ' + n + ' never reached the service within ' + l + ': ' + [grpc, rest]);
        }
        const ending = limit(20000);
        await w.terminate();
        slowest = Math.max(slowest, ending.elapsed());
        if (ending.passed()) late.push('worker ' + n + ': ' + ending);
      }
      const stuck = measure();
      // What the abandoned calls held goes back shortly after their workers ended.
      let after = measure();
      for (const l = limit(10000); !l.passed(); await sleep(50)) {
        after = measure();
        if (after.threads <= before.threads + 2 && after.fds <= before.fds + 4 && after.dirs <= before.dirs) break;
      }
      await ctl('DELETE', '/faults');
      const back = await main.readText('/acme/site/a.txt');
      console.log('result ' + JSON.stringify({ before, ordinary, stuck, after, slowest, late, back }));
      process.exit(0);
    })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });`;
  // Few malloc arenas: each thread that allocates may otherwise add one to the address space,
  // which hides what the calls themselves hold.
  const r = await runNode(src, { env: { MALLOC_ARENA_MAX: '2' }, tmpPrefix: 'tolv-worker-end-', timeoutMs: 180000 });
  assert.strictEqual(r.signal, null, r.out);
  assert.strictEqual(r.code, 0, r.out);
  assert.doesNotMatch(r.out, /unexpected|Fatal crash|terminate called/);
  const line = r.out.match(/^result (.*)$/m);
  assert.ok(line, r.out);
  const { before, after, late, back } = JSON.parse(line[1]);
  const report = JSON.stringify(JSON.parse(line[1]));
  t.diagnostic(report);
  assert.strictEqual(back, 'seed');
  // Per stuck worker the calls held about a thread, 7 descriptors and 2 directories; a few of
  // each may come and go with the process's own work.
  assert.ok(after.threads <= before.threads + 2, report);
  assert.ok(after.fds <= before.fds + 4, report);
  assert.ok(after.dirs <= before.dirs, report);
  // They held about 2 GiB of address space each.
  assert.ok(after.vmMiB <= before.vmMiB + 1024, report);
  // Ending a worker does not wait on its abandoned calls, which would never end (it waits at most
  // 2 s for them to give up; a loaded machine adds to that, and the limit of 20 s stretches).
  assert.deepStrictEqual(late, [], report);
});

test('workers ended with writes in flight release their write logs: 50 cycles leave no descriptors or directories', async (t) => {
  const src = `${childPrelude()}
    const measure = () => ({
      fds: fs.readdirSync('/proc/self/fd').length,
      dirs: fs.readdirSync(process.env.TMPDIR).filter((n) => n.startsWith('tolvfs-')).length,
    });
    // Each worker's instance writes a file whose upload the service holds (its bytes stay in
    // the write log, never stored), an ignored file, and starts a call the service never
    // answers; then the worker ends, by terminate() or by process.exit() inside it.
    const body = \`
      const { parentPort, workerData } = require('node:worker_threads');
      const { TolvFileSystem } = require(workerData.root);
      const vfs = new TolvFileSystem(workerData.config);
      parentPort.on('message', () => process.exit(0));
      vfs.readText('/acme/site/a.txt').then(async () => {
        if (workerData.quick) return parentPort.postMessage('done');
        await vfs.writeText('/acme/site/local.swp', 'ignored ' + workerData.n);
        vfs.listChanges('site').then(() => parentPort.postMessage('answered'), () => {});
        vfs.writeText('/acme/site/a.txt', 'unstored ' + workerData.n).then(() => parentPort.postMessage('answered'), () => {});
      });
    \`;
    const start = (n, quick) => new Worker(body, { eval: true, workerData: { config, root: ${JSON.stringify(ROOT)}, n, quick } });
    const taken = async () => {
      const t = (await ctl('GET', '/faults')).taken;
      return [t.ApplyOps?.delay ?? 0, t.ListChanges?.delay ?? 0];
    };
    (async () => {
      const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
      const main = new TolvFileSystem(config);
      await main.readText('/acme/site/a.txt');
      // Workers that end with nothing running first: the baseline holds what any worker leaves.
      for (let i = 0; i < 2; i++) {
        const w = start(i, true);
        await new Promise((r) => w.on('message', (m) => m === 'done' && r()));
        await w.terminate();
      }
      await taken();
      const before = measure();
      await ctl('POST', '/faults', [
        { method: 'ApplyOps', delay_ms: 2000000000, persistent: true },
        { method: 'ListChanges', delay_ms: 2000000000, persistent: true },
      ]);
      for (let n = 1; n <= ${CYCLES}; n++) {
        const w = start(n, false);
        w.on('message', (m) => console.log('unexpected ' + m));
        const ended = new Promise((r) => w.on('exit', r));
        for (const l = limit(20000); ; await sleep(10)) {
          const [upload, listing] = await taken();
          if (upload >= n && listing >= n) break;
          if (l.passed()) throw new Error('calls of worker ' + n + ' never reached the service within ' + l + ': ' + [upload, listing]);
        }
        if (n % 2) await w.terminate(); else w.postMessage('exit');
        await ended;
      }
      let after = measure();
      for (const l = limit(10000); !l.passed(); await sleep(50)) {
        after = measure();
        if (after.fds <= before.fds + 4 && after.dirs <= before.dirs) break;
      }
      await ctl('DELETE', '/faults');
      await main.writeText('/acme/site/b.txt', 'main goes on');
      const back = await main.readText('/acme/site/b.txt');
      console.log('result ' + JSON.stringify({ before, after, back }));
      process.exit(0);
    })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });`;
  const r = await runNode(src, { env: { MALLOC_ARENA_MAX: '2' }, tmpPrefix: 'tolv-worker-writes-', timeoutMs: 180000 });
  assert.strictEqual(r.signal, null, r.out);
  assert.strictEqual(r.code, 0, r.out);
  assert.doesNotMatch(r.out, /unexpected|Fatal crash|terminate called/);
  const line = r.out.match(/^result (.*)$/m);
  assert.ok(line, r.out);
  const { before, after, back } = JSON.parse(line[1]);
  const report = JSON.stringify({ before, after });
  t.diagnostic(report);
  assert.strictEqual(back, 'main goes on');
  // Each worker's instance held a write log (a descriptor and a directory) with unstored bytes.
  assert.ok(after.fds <= before.fds + 4, report);
  assert.ok(after.dirs <= before.dirs, report);
});

// Workers that each join a multiplayer session, subscribe to its events and write (shared and
// ignored files), ended at a random moment: while joining, or 0-400 ms into the writes. Whether
// the main thread uses the module too decides whether the ended worker was the module's only
// environment.
for (const { name, mainUsesModule } of [
  { name: 'the module only in the workers', mainUsesModule: false },
  { name: 'an instance on the main thread too', mainUsesModule: true },
]) {
  test(`workers ended inside a multiplayer session leave no threads, descriptors or directories behind (${name})`, async (t) => {
    const WORKERS = 60;
    const repo = `mp-${mainUsesModule ? 'main' : 'workers'}`;
    await h.ctl('POST', '/repos', { org: 'acme', name: repo, files: { 'a.txt': 'seed', '.gitignore': '*.log\n' } });
    const src = `${childPrelude()}
      const measure = () => ({
        fds: fs.readdirSync('/proc/self/fd').length,
        threads: fs.readdirSync('/proc/self/task').length,
        dirs: fs.readdirSync(process.env.TMPDIR).filter((n) => n.startsWith('tolvfs-')).length,
        rssMiB: Math.round(Number(/VmRSS:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) / 1024),
      });
      const body = \`
        const { parentPort, workerData } = require('node:worker_threads');
        const { TolvFileSystem } = require(workerData.root);
        const vfs = new TolvFileSystem(workerData.config);
        const at = (p) => '/acme/' + workerData.repo + '/' + p;
        (async () => {
          await vfs.editChange(workerData.repo, 'main', null, true);
          globalThis.subscription = vfs.mpSubscribe(workerData.repo, () => {});
          parentPort.postMessage('joined');
          for (let i = 0; ; i++) {
            await Promise.all([
              vfs.writeText(at('w' + workerData.n + '.txt'), 'round ' + i),
              vfs.writeText(at('w' + workerData.n + '.log'), 'local ' + i),
              vfs.readText(at('a.txt')),
            ]);
          }
        })().catch((e) => parentPort.postMessage('failed: ' + e.message));
      \`;
      // Ends worker n: odd ones from their start (mostly while joining), even ones once joined.
      const run = async (n) => {
        const w = new Worker(body, { eval: true, workerData: { config, root: ${JSON.stringify(ROOT)}, repo: ${JSON.stringify(repo)}, n } });
        w.on('error', () => {});
        const ended = new Promise((r) => w.on('exit', r));
        const joined = new Promise((r) => {
          w.on('message', (m) => { if (m !== 'joined') console.log('unexpected ' + m); r(); });
          w.on('exit', r);
        });
        if (n % 2 === 0) await joined;
        await sleep(Math.floor(Math.random() * 400));
        await w.terminate();
        await ended;
      };
      (async () => {
        if (${mainUsesModule}) {
          const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
          globalThis.main = new TolvFileSystem(config);
          await main.readText('/acme/site/a.txt');
        }
        // Workers ended the same way first: the baseline holds what the process keeps once
        // (the runtimes' and gRPC's threads).
        for (let n = 0; n < 4; n++) await run(n);
        const before = measure();
        for (let n = 0; n < ${WORKERS}; n++) await run(n);
        const ended = measure();
        // What the ended workers held goes back within seconds (a session left on purpose may
        // take a few to send what is pending).
        const connections = async () => (await ctl('GET', '/mp')).reduce((n, s) => n + s.connections, 0);
        let after = ended;
        for (const l = limit(15000); !l.passed(); await sleep(100)) {
          after = { ...measure(), connections: await connections() };
          if (after.fds <= before.fds + 6 && after.threads <= before.threads + 4 &&
              after.dirs <= before.dirs && after.connections === 0) break;
        }
        console.log('result ' + JSON.stringify({ before, ended, after }));
        process.exit(0);
      })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });`;
    const r = await runNode(src, { env: { MALLOC_ARENA_MAX: '2' }, tmpPrefix: 'tolv-worker-mp-', timeoutMs: 180000 });
    assert.strictEqual(r.signal, null, r.out);
    assert.strictEqual(r.code, 0, r.out);
    assert.doesNotMatch(r.out, /unexpected|Fatal crash|terminate called/);
    const line = r.out.match(/^result (.*)$/m);
    assert.ok(line, r.out);
    const { before, ended, after } = JSON.parse(line[1]);
    const per = (k) => ((after[k] - before[k]) / WORKERS).toFixed(2);
    const report = JSON.stringify({ before, ended, after, perWorker: { fds: per('fds'), threads: per('threads'), rssMiB: per('rssMiB') } });
    t.diagnostic(report);
    // Each worker's instance held a write log and an ephemeral store (descriptors and
    // directories), its session's connection and the tasks serving it; a few descriptors and
    // threads may come and go with the process's own work.
    assert.ok(after.fds <= before.fds + 6, report);
    assert.ok(after.threads <= before.threads + 4, report);
    assert.ok(after.dirs <= before.dirs, report);
    assert.strictEqual(after.connections, 0, report);
  });
}

// Workers that join a session, write files one after the other (each write awaited, so each was
// acknowledged) and end by themselves: every write is in the session's document once the
// process has exited. A connection dropped at the end, with its peers' frames unread, was reset
// by the kernel and the server lost what it had not read yet.
for (const { name, mainUsesModule, exit } of [
  { name: 'the module only in the workers', mainUsesModule: false, exit: false },
  { name: 'an instance on the main thread too', mainUsesModule: true, exit: false },
  { name: 'the workers calling process.exit', mainUsesModule: false, exit: true },
]) {
  test(`workers ending by themselves in a session leave every acknowledged write in the document (${name})`, async (t) => {
    const WRITERS = 8;
    const FILES = 30;
    const RUNS = 3;
    const missing = [];
    for (let run = 0; run < RUNS; run++) {
      const repo = `ends-${mainUsesModule ? 'main' : 'workers'}-${exit ? 'exit' : 'done'}-${run}`;
      const seeded = await h.ctl('POST', '/repos', { org: 'acme', name: repo, files: { 'a.txt': 'seed' } });
      const body = `
        const { workerData } = require('node:worker_threads');
        const { TolvFileSystem } = require(workerData.root);
        const vfs = new TolvFileSystem(workerData.config);
        (async () => {
          await vfs.editChange(workerData.repo, 'main', null, true);
          for (let i = 0; i < ${FILES}; i++) {
            await vfs.writeText('/acme/' + workerData.repo + '/w' + workerData.n + '/' + i + '.txt', 'write ' + i);
          }
          if (workerData.exit) process.exit(0);
        })().catch((e) => console.log('failed ' + e.message));`;
      const src = `${childPrelude()}
        (async () => {
          if (${mainUsesModule}) {
            const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
            globalThis.main = new TolvFileSystem(config);
            await main.readText('/acme/${repo}/a.txt');
          }
          const ended = [];
          for (let n = 0; n < ${WRITERS}; n++) {
            const w = new Worker(${JSON.stringify(body)}, { eval: true, workerData: { config, root: ${JSON.stringify(ROOT)}, repo: ${JSON.stringify(repo)}, n, exit: ${exit} } });
            ended.push(new Promise((r) => w.on('exit', r)));
          }
          await Promise.all(ended);
          console.log('ended');
        })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });`;
      const r = await runNode(src, { tmpPrefix: 'tolv-worker-ends-', timeoutMs: 120000 });
      assert.strictEqual(r.signal, null, r.out);
      assert.strictEqual(r.code, 0, r.out);
      assert.match(r.out, /^ended$/m, r.out);
      assert.doesNotMatch(r.out, /failed|Fatal crash|terminate called/);
      const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === seeded.id).session;
      const { files } = await h.ctl('GET', `/mp/${session}`);
      const lost = [];
      for (let n = 0; n < WRITERS; n++) {
        for (let i = 0; i < FILES; i++) {
          const f = files[`w${n}/${i}.txt`];
          if (!f || Buffer.from(f.content_base64, 'base64').toString() !== `write ${i}`) lost.push(`w${n}/${i}.txt`);
        }
      }
      missing.push(lost.length);
      if (lost.length) t.diagnostic(`run ${run}: ${lost.length} missing, first ${lost.slice(0, 5).join(', ')}`);
    }
    t.diagnostic(`acknowledged writes missing per run of ${WRITERS * FILES}: ${missing.join(', ')}`);
    assert.deepStrictEqual(missing, missing.map(() => 0));
  });
}

// Memory: 150 workers that each join a session, write and are terminated. What a session kept
// after its worker went (its document, index, connection, tasks) would grow the process by the
// same amount a worker; the resident size grows by what any ended worker leaves instead. With
// the allocator's default arenas and a document that grows with every worker (each writes 5
// files of up to 6 KiB), the pages its copies left free stayed resident in the arenas of the
// threads that made them: 330-420 KiB a worker; 25-75 KiB once they go back to the system.
for (const { name, arenas, growing, boundKiB } of [
  { name: 'two arenas', arenas: '2', growing: false, boundKiB: 160 },
  { name: 'the default arenas, a growing document', arenas: null, growing: true, boundKiB: 200 },
]) {
  test(`workers terminated after joining a session leave their memory behind only as any worker does: 150 of them (${name})`, async (t) => {
    // The sanitizer's quarantine keeps freed memory: there the workers only have to end cleanly.
    const asan = /libasan/.test(process.env.LD_PRELOAD ?? '');
    const WORKERS_MEASURED = asan ? 30 : 150;
    const repo = `mp-memory${growing ? '-grows' : ''}`;
    await h.ctl('POST', '/repos', { org: 'acme', name: repo, files: { 'a.txt': 'seed', 'd/b.txt': 'b', '.gitignore': '*.log\n' } });
    const src = `${childPrelude()}
      const rss = () => Number(/VmRSS:\\s+(\\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
      const body = \`
        const { parentPort, workerData } = require('node:worker_threads');
        const { TolvFileSystem } = require(workerData.root);
        const vfs = new TolvFileSystem(workerData.config);
        const at = (p) => '/acme/' + workerData.repo + '/' + p;
        (async () => {
          await vfs.editChange(workerData.repo, 'main', null, true);
          globalThis.subscription = vfs.mpSubscribe(workerData.repo, () => {});
          if (workerData.growing) {
            for (let i = 0; i < 5; i++) {
              const size = 200 + ((workerData.n * 7919 + i * 104729) % 6000);
              await vfs.writeText(at('w' + workerData.n + '/' + i + '.txt'), String(i).repeat(size));
            }
          } else {
            await vfs.writeText(at('w' + workerData.n + '.txt'), 'shared');
          }
          await vfs.writeText(at('w' + workerData.n + '.log'), 'local');
          await vfs.readText(at('d/b.txt'));
          parentPort.postMessage('joined');
        })().catch((e) => parentPort.postMessage('failed: ' + e.message));
      \`;
      const run = async (n) => {
        const w = new Worker(body, { eval: true, workerData: { config, root: ${JSON.stringify(ROOT)}, repo: ${JSON.stringify(repo)}, n, growing: ${growing} } });
        const ended = new Promise((r) => w.on('exit', r));
        const m = await new Promise((r) => { w.on('message', r); w.on('exit', () => r('exit')); });
        if (m !== 'joined') console.log('unexpected ' + m);
        await w.terminate();
        await ended;
      };
      (async () => {
        const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
        globalThis.main = new TolvFileSystem(config);
        await main.readText('/acme/${repo}/a.txt');
        // What the process keeps once (runtimes, gRPC, the allocator's arenas) is in the baseline.
        for (let n = 0; n < 10; n++) await run(n);
        await sleep(stretch(500));
        const points = [];
        for (let n = 1; n <= ${WORKERS_MEASURED}; n++) {
          await run(10 + n);
          // What an ended worker's environment left free goes back a moment after it ended.
          if (n % 10 === 0) {
            await sleep(stretch(500));
            points.push([n, rss()]);
          }
        }
        // The slope of the resident size over the workers ended (least squares), in KiB a worker.
        const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
        const mx = mean(points.map((p) => p[0])), my = mean(points.map((p) => p[1]));
        let num = 0, den = 0;
        for (const [x, y] of points) { num += (x - mx) * (y - my); den += (x - mx) ** 2; }
        console.log('result ' + JSON.stringify({ slopeKiB: Math.round(num / den), points }));
        process.exit(0);
      })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });`;
    // Without MALLOC_ARENA_MAX (an undefined variable is left out), as a user's process runs.
    const env = { MALLOC_ARENA_MAX: arenas ?? undefined };
    // About 30 s alone on an idle machine; the limit stretches with the machine's slowness (a
    // worker's start, join and end is a chain of thread wake-ups, each of which waits its turn
    // for a core on a busy machine).
    const r = await runNode(src, { env, tmpPrefix: 'tolv-worker-memory-', timeoutMs: 180000 });
    assert.strictEqual(r.signal, null, r.out);
    assert.strictEqual(r.code, 0, r.out);
    assert.doesNotMatch(r.out, /unexpected|failed|Fatal crash|terminate called/);
    const line = r.out.match(/^result (.*)$/m);
    assert.ok(line, r.out);
    const { slopeKiB, points } = JSON.parse(line[1]);
    t.diagnostic(`resident size grows ${slopeKiB} KiB per ended worker (${points[0][1]} KiB after 10, ${points.at(-1)[1]} KiB after ${points.at(-1)[0]})`);
    // Workers that load the module single-player leave 20-70 KiB each, depending on the
    // allocator's arenas; a session kept after its worker went left about 400 KiB.
    if (!asan) assert.ok(slopeKiB < boundKiB, `${slopeKiB} KiB per worker`);
  });
}
