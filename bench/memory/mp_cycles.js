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
//              the pages of mapped files, such as the node executable's).
//
//   node --expose-gc bench/memory/mp_cycles.js [build-dir] [--shape instances|workers]
//        [--cycles N] [--files N] [--same] [--warm N] [--runs N] [--settle-ms N]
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
const { startEmulator, option } = require('../driver');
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

async function workers(p) {
  const { Worker } = require('node:worker_threads');
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: p.endpoints.api_base_url, vcsUrl: p.endpoints.grpc_url };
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
      await vfs.readText(at('a.txt'));
      parentPort.postMessage('joined');
    })().catch((e) => parentPort.postMessage('failed: ' + e.message));`;
  const run = async (n) => {
    const w = new Worker(body, { eval: true, workerData: { config, root, repo: p.repo, n } });
    const ended = new Promise((r) => w.on('exit', r));
    const m = await new Promise((r) => {
      w.on('message', r);
      w.on('exit', () => r('exit'));
    });
    if (m !== 'joined') throw new Error(`worker ${n}: ${m}`);
    await w.terminate();
    await ended;
  };
  // The main thread holds an instance too, as an application would.
  const { TolvFileSystem } = require(root);
  globalThis.main = new TolvFileSystem(config);
  await globalThis.main.readText(`/acme/${p.repo}/a.txt`);
  for (let n = 0; n < p.warm; n++) await run(n);
  await settle();
  const rows = [[0, rssKiB(), undefined, anonKiB()]];
  for (let n = 1; n <= p.cycles; n++) {
    await run(p.warm + n);
    if (n % 10 === 0) {
      rows.push([n, rssKiB(), mallocKiB(), anonKiB()]);
      process.stderr.write(`${n} workers: RSS ${mib(rssKiB())} MiB ${JSON.stringify(mallocKiB() ?? '')}\n`);
    }
  }
  await settle();
  rows.push([p.cycles, rssKiB(), undefined, anonKiB()]);
  return { rows };
}

async function child() {
  const p = JSON.parse(process.env.TOLV_MEMORY_BENCH);
  process.env.TOLV_ADDON = p.addon;
  if (typeof gc !== 'function') throw new Error('run with --expose-gc');
  const result = await (p.shape === 'workers' ? workers(p) : instances(p));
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

async function main() {
  const shapeName = option('--shape', 'instances');
  const same = process.argv.includes('--same');
  if (same) process.argv.splice(process.argv.indexOf('--same'), 1);
  const files = Number(option('--files', '100000'));
  const cycles = Number(option('--cycles', shapeName === 'workers' ? '150' : '10'));
  const warm = Number(option('--warm', '10'));
  const runs = Number(option('--runs', '1'));
  const settleMs = Number(option('--settle-ms', '6000'));
  const buildDir = path.resolve(root, process.argv[2] || process.env.TOLV_BUILD_DIR || 'build');
  const addon = path.join(buildDir, 'tolv.node');
  if (!fs.existsSync(addon)) throw new Error(`${addon} not found; build the target tolv.node first`);
  const emu = await startEmulator(['--page-size', '1000']);
  // A control connection left idle while a measured process ran may have been closed by the
  // emulator: the call is made once more on a new one.
  const ctl = emu.ctl;
  emu.ctl = (...args) => ctl(...args).catch(() => ctl(...args));
  try {
    let repo;
    if (shapeName !== 'workers') {
      repo = `scale-${files}`;
      const tree = {};
      for (let i = 0; i < files; i++) tree[shape.filePath(i)] = shape.content(i);
      await emu.ctl('POST', '/repos', { org: 'acme', name: repo, files: tree });
    }
    const arenas = process.env.MALLOC_ARENA_MAX ? `MALLOC_ARENA_MAX=${process.env.MALLOC_ARENA_MAX}` : 'default arenas';
    console.log(`${shapeName}${same ? ' (one instance)' : ''}: ${cycles} cycles, ${shapeName === 'workers' ? `${warm} workers before the baseline` : `${files} files`}; ${arenas}; ${addon}`);
    for (let r = 0; r < runs; r++) {
      if (shapeName === 'workers') {
        // A repository of its own each run: its document starts from the seed again.
        repo = `grows-${r}`;
        await emu.ctl('POST', '/repos', { org: 'acme', name: repo, files: { 'a.txt': 'seed' } });
      }
      const params = { addon, endpoints: emu.endpoints, shape: shapeName, repo, files, cycles, warm, same, settle_ms: settleMs };
      const wrap = (process.env.TOLV_BENCH_WRAP || '').split(' ').filter(Boolean);
      const argv = [...wrap, process.execPath, '--expose-gc', __filename, '--child'];
      const c = spawnSync(argv[0], argv.slice(1), {
        env: { ...process.env, TOLV_MEMORY_BENCH: JSON.stringify(params) },
        stdio: ['ignore', 'pipe', process.env.TOLV_BENCH_TRACE ? 'inherit' : 'ignore'],
        encoding: 'utf8',
        maxBuffer: 16 << 20,
      });
      if (c.status !== 0) throw new Error(`measured process exited with ${c.status}${c.signal ? ` (${c.signal})` : ''}`);
      const line = c.stdout.trim().split('\n').reverse().find((l) => l.startsWith('{'));
      const { rows } = JSON.parse(line);
      if (shapeName === 'workers') {
        const measured = rows.slice(0, -1);
        const s = slope(measured);
        const settled = rows.at(-1)[1];
        console.log(`run ${r + 1}: RSS ${mib(rows[0][1])} MiB at the baseline, ${mib(measured.at(-1)[1])} MiB after ${cycles} workers ` +
          `(${mib(settled)} settled); ${s.toFixed(0)} KiB per ended worker (slope), ${((settled - rows[0][1]) / cycles).toFixed(0)} KiB per worker settled; ` +
          `anonymous: ${slope(measured.map((q) => [q[0], q[3]])).toFixed(0)} KiB per ended worker (slope), ${((rows.at(-1)[3] - rows[0][3]) / cycles).toFixed(0)} settled`);
      } else {
        const half = rows.slice(Math.floor(rows.length / 2) - 1);
        const growth = rows.at(-1)[1] - half[0][1];
        console.log(`run ${r + 1}: RSS after each leave (MiB) ${rows.map((q) => mib(q[1])).join(' ')}; ` +
          `second half grew ${(growth / KiB).toFixed(1)} MiB`);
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
