#!/usr/bin/env node
// Memory of a process whose multiplayer sessions of a large document end, in two shapes:
//
//   instances  (default) each cycle a new TolvFileSystem joins the session of a repository of
//              --files files (the shape of bench/mpscale), reads a file, leaves the session and
//              is dropped; the garbage collector runs and the resident set is printed. The
//              instance's document goes with it, so the resident set levels off after the
//              first cycles (--same: one instance joins and leaves again and again instead).
//   workers    each cycle a worker thread joins the session of a small repository whose
//              document grows (every worker writes 5 files of up to 6 KiB), reads a file and is
//              terminated; the resident set is printed every 10 and its slope over the
//              measured workers given in KiB a worker, with that of its anonymous part (less
//              the pages of mapped files, such as the node executable's). Every 10th worker the
//              resident set is read as it ends and again --read-after-ms (500) later, since
//              what an ended worker left goes back to the system a moment after its end, not
//              on its way; the second slope is of those readings.
//
// and two shapes that time what giving memory back may cost the calls and workers that follow:
//
//   rejoin     each cycle a new TolvFileSystem joins the session of a repository of --files
//              files (5 000 by default), lists a directory, leaves and is dropped; the next one
//              starts --pause-ms (400) later. Prints the median join and the median whole
//              cycle (join, list, leave, drop).
//   worker-cycle  each cycle a worker thread joins the session of a small repository, writes 5
//              files (the workers shape's) and is terminated; prints the median cycle, from the
//              worker's start to its 'exit' event.
//
//   node --expose-gc bench/memory/mp_cycles.js [build-dir]
//        [--shape instances|workers|rejoin|worker-cycle] [--cycles N] [--files N] [--same]
//        [--warm N] [--runs N] [--settle-ms N] [--pause-ms N] [--read-after-ms N] [--peer ADDON]
//
// --peer: another build's tolv.node, run beside this one: each run is a pair of processes, one
// of each build, in alternating order, against the same emulator; each pair's ratio (this build
// over the peer) is printed, and the medians over the pairs at the end.
//
// --settle-ms: how long after each leave the instances shape waits before it reads the resident
// set (6000 by default: a left session's connection holds its document up to 5 s).
//
// Each run is a process of its own (the emulator runs in another). The environment is passed
// on as it is: MALLOC_ARENA_MAX=2 before the command shows what the allocator's arenas keep.
// TOLV_BENCH_WRAP="heaptrack -o FILE" profiles the measured process.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startEmulator, option, median } = require('../driver');
const shape = require('../mpscale/shape');

const root = path.resolve(__dirname, '..', '..');
const KiB = 1024;
const statusKiB = (field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
const rssKiB = () => statusKiB('VmRSS');
// The resident set less the pages of mapped files: what the process's own memory takes. Node's
// executable pages count in the resident set once first run, and its optimising compiler's
// (some 3 MiB) come in whenever the measuring loop itself first gets hot.
const anonKiB = () => statusKiB('RssAnon');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (kib) => (kib / KiB).toFixed(0);
// With the measured process wrapped in a preload that writes glibc's mallinfo2 totals to
// $MSTAT_OUT (see TOLV_BENCH_WRAP), the allocator's bytes in use and free, in KiB.
const mallocKiB = () => {
  if (!process.env.MSTAT_OUT) return undefined;
  try {
    const m = JSON.parse(fs.readFileSync(process.env.MSTAT_OUT, 'utf8'));
    return { inuse: Math.round(m.inuse / KiB), free: Math.round(m.free / KiB), mmap: Math.round(m.mmap / KiB), trimMs: m.trim_ms };
  } catch {
    return undefined;
  }
};

// Collects the dropped instance and gives what it held time to go (`ms`): a left session's
// connection may hold its document a few seconds longer, sending what is pending.
async function settle(ms = 1500) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    gc();
    await sleep(150);
  }
}

// ---- measured process ------------------------------------------------------------------------

async function instances(p) {
  const { TolvFileSystem } = require(root);
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: p.endpoints.api_base_url, vcsUrl: p.endpoints.grpc_url };
  const rows = [];
  let kept = null;
  // One cycle's instance is referenced from this function's frame only: it is dropped once the
  // cycle returns, before the resident set is read.
  const cycle = async (c) => {
    const vfs = kept ?? new TolvFileSystem(config);
    if (p.same) kept = vfs;
    const joinStart = process.hrtime.bigint();
    await vfs.editChange(p.repo, 'main', null, true);
    const joinMs = Number(process.hrtime.bigint() - joinStart) / 1e6;
    const text = await vfs.readText(`/acme/${p.repo}/${shape.filePath(c % p.files)}`);
    if (text !== shape.content(c % p.files)) throw new Error('wrong content');
    await vfs.editChange(p.repo, 'main', null, false);
    return joinMs;
  };
  for (let c = 1; c <= p.cycles; c++) {
    const joinMs = await cycle(c);
    await settle(p.settle_ms);
    rows.push([c, rssKiB(), mallocKiB()]);
    process.stderr.write(`cycle ${c}: joined in ${joinMs.toFixed(0)} ms; RSS ${mib(rssKiB())} MiB ${JSON.stringify(mallocKiB() ?? '')}\n`);
  }
  return { rows };
}

// A worker thread that joins the session of `repo`, writes 5 files of up to 6 KiB (so that the
// document grows with every worker), with `read` reads a file, and is terminated once it is done;
// resolves once it ended.
async function sessionWorker(config, repo, n, { read = false } = {}) {
  const { Worker } = require('node:worker_threads');
  const body = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { TolvFileSystem } = require(workerData.root);
    const vfs = new TolvFileSystem(workerData.config);
    const at = (p) => '/acme/' + workerData.repo + '/' + p;
    (async () => {
      await vfs.editChange(workerData.repo, 'main', null, true);
      for (let i = 0; i < 5; i++) {
        const size = 200 + ((workerData.n * 7919 + i * 104729) % 6000);
        await vfs.writeText(at('w' + workerData.n + '/' + i + '.txt'), String(workerData.n % 10).repeat(size));
      }
      if (workerData.read) await vfs.readText(at('a.txt'));
      parentPort.postMessage('done');
    })().catch((e) => parentPort.postMessage('failed: ' + e.message));`;
  const w = new Worker(body, { eval: true, workerData: { config, root, repo, n, read } });
  const ended = new Promise((r) => w.on('exit', r));
  const m = await new Promise((r) => {
    w.on('message', r);
    w.on('exit', () => r('exit'));
  });
  if (m !== 'done') throw new Error(`worker ${n}: ${m}`);
  await w.terminate();
  await ended;
}

async function workers(p) {
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: p.endpoints.api_base_url, vcsUrl: p.endpoints.grpc_url };
  const run = (n) => sessionWorker(config, p.repo, n, { read: true });
  // The main thread holds an instance too, as an application would.
  const { TolvFileSystem } = require(root);
  globalThis.main = new TolvFileSystem(config);
  await globalThis.main.readText(`/acme/${p.repo}/a.txt`);
  for (let n = 0; n < p.warm; n++) await run(n);
  await settle();
  const rows = [[0, rssKiB(), undefined, anonKiB(), rssKiB()]];
  for (let n = 1; n <= p.cycles; n++) {
    await run(p.warm + n);
    if (n % 10 === 0) {
      const row = [n, rssKiB(), mallocKiB(), anonKiB()];
      // Read again a moment later: what the last workers left may go back once they ended.
      await sleep(p.read_after_ms);
      row.push(rssKiB());
      rows.push(row);
      process.stderr.write(`${n} workers: RSS ${mib(rssKiB())} MiB ${JSON.stringify(mallocKiB() ?? '')}\n`);
    }
  }
  await settle();
  rows.push([p.cycles, rssKiB(), undefined, anonKiB(), rssKiB()]);
  return { rows };
}

// Times of a cycle's parts, in milliseconds.
const since = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

async function rejoin(p) {
  const { TolvFileSystem } = require(root);
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: p.endpoints.api_base_url, vcsUrl: p.endpoints.grpc_url };
  const joins = [];
  const cycles = [];
  // The instance is referenced from this function's frame only, as in `instances`.
  const cycle = async (c) => {
    const t0 = process.hrtime.bigint();
    const vfs = new TolvFileSystem(config);
    await vfs.editChange(p.repo, 'main', null, true);
    const joinMs = since(t0);
    const leaf = c % shape.leaves(p.files);
    const names = await vfs.readdir(`/acme/${p.repo}/${shape.leafDir(leaf)}`);
    if (names.length === 0) throw new Error('empty listing');
    await vfs.editChange(p.repo, 'main', null, false);
    return [t0, joinMs];
  };
  for (let c = 0; c < p.warm + p.cycles; c++) {
    const [t0, joinMs] = await cycle(c);
    gc();
    const cycleMs = since(t0);
    if (c >= p.warm) {
      joins.push(joinMs);
      cycles.push(cycleMs);
    }
    if (process.env.TOLV_BENCH_TRACE) process.stderr.write(`cycle ${c} at ${(Number(t0) / 1e6).toFixed(1)}: join ${joinMs.toFixed(0)} ms, cycle ${cycleMs.toFixed(0)} ms\n`);
    await sleep(p.pause_ms);
  }
  return { joins, cycles };
}

async function workerCycles(p) {
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: p.endpoints.api_base_url, vcsUrl: p.endpoints.grpc_url };
  const { TolvFileSystem } = require(root);
  globalThis.main = new TolvFileSystem(config);
  await globalThis.main.readText(`/acme/${p.repo}/a.txt`);
  const cycles = [];
  for (let n = 0; n < p.warm + p.cycles; n++) {
    const t0 = process.hrtime.bigint();
    await sessionWorker(config, p.repo, n);
    const ms = since(t0);
    if (n >= p.warm) cycles.push(ms);
    if (process.env.TOLV_BENCH_TRACE) process.stderr.write(`worker ${n} at ${(Number(t0) / 1e6).toFixed(1)}: ${ms.toFixed(0)} ms\n`);
  }
  return { cycles };
}

const shapes = { instances, workers, rejoin, 'worker-cycle': workerCycles };

async function child() {
  const p = JSON.parse(process.env.TOLV_MEMORY_BENCH);
  process.env.TOLV_ADDON = p.addon;
  if (typeof gc !== 'function') throw new Error('run with --expose-gc');
  const result = await shapes[p.shape](p);
  process.stdout.write(`${JSON.stringify(result)}\n`);
  process.exit(0);
}

// ---- driver ----------------------------------------------------------------------------------

// Least-squares slope of y over x.
function slope(points) {
  const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
  const mx = mean(points.map((q) => q[0]));
  const my = mean(points.map((q) => q[1]));
  let num = 0;
  let den = 0;
  for (const [x, y] of points) {
    num += (x - mx) * (y - my);
    den += (x - mx) ** 2;
  }
  return num / den;
}

// What each shape measures by default.
const defaults = {
  instances: { files: 100000, cycles: 10, warm: 0 },
  workers: { files: 0, cycles: 150, warm: 10 },
  rejoin: { files: 5000, cycles: 15, warm: 3 },
  'worker-cycle': { files: 0, cycles: 60, warm: 5 },
};

// One measured process of `addon`: its line of results and its figures by name.
function measure(addon, params) {
  const wrap = (process.env.TOLV_BENCH_WRAP || '').split(' ').filter(Boolean);
  const argv = [...wrap, process.execPath, '--expose-gc', __filename, '--child'];
  const c = spawnSync(argv[0], argv.slice(1), {
    env: { ...process.env, TOLV_MEMORY_BENCH: JSON.stringify({ ...params, addon }) },
    stdio: ['ignore', 'pipe', process.env.TOLV_BENCH_TRACE ? 'inherit' : 'ignore'],
    encoding: 'utf8',
    maxBuffer: 16 << 20,
  });
  if (c.status !== 0) throw new Error(`measured process exited with ${c.status}${c.signal ? ` (${c.signal})` : ''}`);
  const line = c.stdout.trim().split('\n').reverse().find((l) => l.startsWith('{'));
  const result = JSON.parse(line);
  const spread = (xs) => `${median(xs).toFixed(0)} ms (${Math.min(...xs).toFixed(0)}-${Math.max(...xs).toFixed(0)})`;
  if (params.shape === 'rejoin') {
    const { joins, cycles } = result;
    return {
      text: `join ${spread(joins)}, cycle ${spread(cycles)}`,
      figures: { join: median(joins), cycle: median(cycles) },
    };
  }
  if (params.shape === 'worker-cycle') {
    return { text: `worker cycle ${spread(result.cycles)}`, figures: { cycle: median(result.cycles) } };
  }
  const { rows } = result;
  if (params.shape === 'workers') {
    const measured = rows.slice(0, -1);
    const s = slope(measured);
    const later = slope(measured.map((q) => [q[0], q[4]]));
    const anon = slope(measured.map((q) => [q[0], q[3]]));
    const settled = rows.at(-1)[1];
    return {
      text: `RSS ${mib(rows[0][1])} MiB at the baseline, ${mib(measured.at(-1)[1])} MiB after ${params.cycles} workers ` +
        `(${mib(settled)} settled); ${s.toFixed(0)} KiB per ended worker (slope), ${later.toFixed(0)} read ${params.read_after_ms} ms later, ` +
        `${((settled - rows[0][1]) / params.cycles).toFixed(0)} KiB per worker settled; ` +
        `anonymous: ${anon.toFixed(0)} KiB per ended worker (slope), ${((rows.at(-1)[3] - rows[0][3]) / params.cycles).toFixed(0)} settled`,
      figures: { 'KiB per worker': s, [`KiB per worker read ${params.read_after_ms} ms later`]: later, 'anonymous KiB per worker': anon },
    };
  }
  const half = rows.slice(Math.floor(rows.length / 2) - 1);
  const growth = (rows.at(-1)[1] - half[0][1]) / KiB;
  return {
    text: `RSS after each leave (MiB) ${rows.map((q) => mib(q[1])).join(' ')}; second half grew ${growth.toFixed(1)} MiB`,
    figures: { 'second half MiB': growth },
  };
}

async function main() {
  const shapeName = option('--shape', 'instances');
  if (!defaults[shapeName]) throw new Error(`unknown shape ${shapeName} (known: ${Object.keys(defaults).join(', ')})`);
  const same = process.argv.includes('--same');
  if (same) process.argv.splice(process.argv.indexOf('--same'), 1);
  const files = Number(option('--files', String(defaults[shapeName].files)));
  const cycles = Number(option('--cycles', String(defaults[shapeName].cycles)));
  const warm = Number(option('--warm', String(defaults[shapeName].warm)));
  const runs = Number(option('--runs', '1'));
  const settleMs = Number(option('--settle-ms', '6000'));
  const pauseMs = Number(option('--pause-ms', '400'));
  const readAfterMs = Number(option('--read-after-ms', '500'));
  const peerOption = option('--peer', null);
  const buildDir = path.resolve(root, process.argv[2] || process.env.TOLV_BUILD_DIR || 'build');
  const builds = [{ name: 'this', addon: path.join(buildDir, 'tolv.node') }];
  if (peerOption) builds.push({ name: 'peer', addon: path.resolve(peerOption) });
  for (const b of builds) {
    if (!fs.existsSync(b.addon)) throw new Error(`${b.addon} not found; build the target tolv.node first`);
  }
  const ownRepo = shapeName === 'workers' || shapeName === 'worker-cycle';
  const emu = await startEmulator(['--page-size', '1000']);
  // A control connection left idle while a measured process ran may have been closed by the
  // emulator: the call is made once more on a new one.
  const ctl = emu.ctl;
  emu.ctl = (...args) => ctl(...args).catch(() => ctl(...args));
  try {
    let repo;
    if (!ownRepo) {
      repo = `scale-${files}`;
      const tree = {};
      for (let i = 0; i < files; i++) tree[shape.filePath(i)] = shape.content(i);
      await emu.ctl('POST', '/repos', { org: 'acme', name: repo, files: tree });
    }
    const arenas = process.env.MALLOC_ARENA_MAX ? `MALLOC_ARENA_MAX=${process.env.MALLOC_ARENA_MAX}` : 'default arenas';
    const what = ownRepo ? `${warm} workers first` : `${files} files${warm ? `, ${warm} cycles first` : ''}`;
    const pause = shapeName === 'rejoin' ? `, ${pauseMs} ms between cycles` : '';
    console.log(`${shapeName}${same ? ' (one instance)' : ''}: ${cycles} cycles, ${what}${pause}; ${arenas}`);
    for (const b of builds) console.log(`  ${b.name}: ${b.addon}`);
    // figures[name][build] = the value of each run.
    const figures = {};
    for (let r = 0; r < runs; r++) {
      // Pairs alternate which build goes first.
      const order = r % 2 === 0 ? builds : [...builds].reverse();
      for (const b of order) {
        if (ownRepo) {
          // A repository of its own each process: its document starts from the seed again.
          repo = `grows-${r}-${b.name}`;
          await emu.ctl('POST', '/repos', { org: 'acme', name: repo, files: { 'a.txt': 'seed' } });
        }
        const params = { endpoints: emu.endpoints, shape: shapeName, repo, files, cycles, warm, same, settle_ms: settleMs, pause_ms: pauseMs, read_after_ms: readAfterMs };
        const m = measure(b.addon, params);
        console.log(`run ${r + 1} ${b.name}: ${m.text}`);
        for (const [k, v] of Object.entries(m.figures)) {
          figures[k] ??= {};
          (figures[k][b.name] ??= []).push(v);
        }
      }
      if (peerOption) {
        const ratios = Object.entries(figures).map(([k, f]) => `${k} ${(f.this[r] / f.peer[r]).toFixed(2)}`);
        console.log(`run ${r + 1} this / peer: ${ratios.join(', ')}`);
      }
    }
    if (peerOption) {
      for (const [k, f] of Object.entries(figures)) {
        const ratios = f.this.map((v, i) => v / f.peer[i]);
        const list = (xs) => xs.map((x) => x.toFixed(0)).join(' ');
        console.log(`${k}: this ${median(f.this).toFixed(0)} [${list(f.this)}], peer ${median(f.peer).toFixed(0)} [${list(f.peer)}]; ` +
          `this / peer median ${median(ratios).toFixed(2)} (${ratios.map((x) => x.toFixed(2)).join(' ')})`);
      }
    }
  } finally {
    emu.stop();
  }
}

if (process.argv.includes('--child')) {
  child().catch((e) => {
    console.error(e);
    process.exit(1);
  });
} else {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
