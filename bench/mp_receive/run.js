#!/usr/bin/env node
// Memory of an instance that only reads while a stock Yjs peer of its session appends to one
// file at full speed: each append sets the file map's "content" to the bytes before and a line,
// one transaction each (as the instance's own writes do), so every update the instance receives
// carries the whole file, which grows to a few hundred KiB.
//
// Each run is a process of its own: it joins the session of a new change with multiplayer,
// subscribes to its events and reads the file every --read-ms while the peer makes --appends
// appends of --line bytes. Printed per run, in MiB: the resident set and what lies outside the
// JS heap, with the heap, external and ArrayBuffer sizes (see `memory`): before the appends, the highest seen during them, once the
// instance has read the last append, and after a settle of --settle-ms (the garbage collector
// runs meanwhile); then the growth outside the heap at the end and after the settle, also less
// the ArrayBuffers (which hold the buffers of JavaScript code: with --together, the peer's and
// the emulator's).
//
//   node bench/mp_receive/run.js [build-dir] [--runs N] [--appends N] [--line BYTES]
//                                [--read-ms MS] [--settle-ms MS] [--load N] [--together]
//                                [--peer OTHER/build/tolv.node]
//
// By default the emulator and the peer run in the driver's process, so that only the instance's
// own memory is measured. --together runs them in the measured process, as the JavaScript tests
// do: their buffers (every update passes through both) then count too, and share its allocator.
// --load N: N processes spin on the CPU for the whole campaign (bounded in time, ended by pid),
// so that the instance's threads compete for the cores as on a busy machine.
// --peer: the same runs go to another build's addon too, taking turns at going first.
// TOLV_BENCH_WRAP="heaptrack -o FILE" profiles the measured process.
'use strict';
const { spawn } = require('node:child_process');
const path = require('node:path');
const { parseArgs, startEmulator, option, runMainOrChild } = require('../driver');

const root = path.resolve(__dirname, '..', '..');
const FILE = 'logs/app.log';
const REPO = 'receive';
const MiB = 2 ** 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The process's memory: resident (VmRSS), and outside the JS heap (the anonymous resident set
// less the heap's committed size: the pages of mapped files, such as node's executable, whose
// code pages come in as more of it runs, do not count), also less the ArrayBuffers.
function memory() {
  const m = process.memoryUsage();
  const anon = Number(/RssAnon:\s+(\d+) kB/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
  const outside = anon - m.heapTotal;
  return { rss: m.rss, outside, native: outside - m.arrayBuffers, heap: m.heapTotal, external: m.external, arrayBuffers: m.arrayBuffers };
}

// A new repository holding FILE, in the emulator behind `ctl`; answers its id.
async function makeRepo(ctl) {
  return (await ctl('POST', '/repos', { org: 'acme', name: REPO, files: { [FILE]: 'first line\n' } })).id;
}

// A stock Yjs peer of the session of `change`, once it holds FILE.
async function joinPeer(endpoints, change) {
  const { YjsPeer } = require(path.join(root, 'scripts', 'lib', 'yjs_peer'));
  const res = await fetch(`${endpoints.rest}/acme/${REPO}/changes/${change}/mp`, {
    method: 'POST',
    headers: { authorization: 'Bearer k-acme' },
  });
  const { token, session_uri: uri } = await res.json();
  const peer = new YjsPeer(`${uri}?token=${token}`);
  await peer.opened;
  for (const deadline = Date.now() + 30000; peer.text(FILE) === undefined; await sleep(20)) {
    if (Date.now() > deadline) throw new Error('the peer never had the file');
  }
  return peer;
}

// A function that has the emulator behind `ctl` forget the frames it recorded of the session of
// `change`: it keeps every frame its clients sent, which would be all the appends.
async function forgetter(ctl, change) {
  const session = (await ctl('GET', '/mp')).find((s) => s.change_id === change)?.session;
  if (!session) throw new Error(`no session of change ${change}`);
  return () => ctl('DELETE', `/mp/${session}/frames`);
}

// Appends `appends` lines of `line` bytes to FILE as the peer, one transaction each, as fast as
// the connection takes them, with `forget()` every 100 appends; answers the file's final length
// and the milliseconds it took.
async function append(peer, appends, line, forget) {
  const Y = require(path.join(root, 'node_modules', 'yjs'));
  const map = peer.doc.getMap('fs').get(FILE);
  if (!(map instanceof Y.Map)) throw new Error('the peer has no file map');
  const started = Date.now();
  let content = Buffer.from(map.get('content'));
  for (let i = 0; i < appends; i++) {
    const text = `${String(i).padStart(8, '0')} `.padEnd(line - 1, 'abcdefghij'[i % 10]) + '\n';
    const next = Buffer.allocUnsafe(content.length + text.length);
    content.copy(next);
    next.write(text, content.length, 'latin1');
    content = next;
    peer.doc.transact(() => map.set('content', new Uint8Array(next.buffer, next.byteOffset, next.length)));
    // Full speed, but no faster than the socket drains: a few MiB may wait in the peer.
    while (peer.ws.bufferedAmount > 4 * MiB) await sleep(1);
    if (i % 16 === 15) await new Promise(setImmediate);
    if (i % 100 === 99) await forget();
  }
  await forget();
  return { length: content.length, ms: Date.now() - started };
}

// ---- measured process ------------------------------------------------------------------------

async function child(arg) {
  const job = JSON.parse(arg);
  process.env.TOLV_ADDON = job.addon;
  const { TolvFileSystem } = require(root);
  let { endpoints, change } = job;
  let ctl = null;
  if (job.together) {
    // The emulator of the JavaScript tests, in this process.
    ({ endpoints } = await require(path.join(root, 'emulator')).startEmulator());
    ctl = async (method, p, body) => {
      const res = await fetch(endpoints.control + p, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
      if (!res.ok) throw new Error(`control ${method} ${p}: ${await res.text()}`);
      return res.json();
    };
    await ctl('POST', '/orgs', { name: 'acme', keys: ['k-acme'] });
    change = (await ctl('POST', `/repos/${await makeRepo(ctl)}/changes`, {})).change_id;
  }
  const tfs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: endpoints.api_base_url, vcsUrl: endpoints.grpc_url });
  await tfs.editChange(REPO, null, change, true);
  let events = 0;
  const sub = tfs.mpSubscribe(REPO, () => events++);
  const file = `/acme/${REPO}/${FILE}`;
  let last = await tfs.readText(file);
  const peer = job.together ? await joinPeer(endpoints, change) : null;
  for (let i = 0; i < 10; i++) {
    gc();
    await sleep(50);
  }
  const before = memory();
  let peak = before;
  // The peer's last append: its length, and how long the appends took.
  let done = null;
  if (peer) {
    append(peer, job.appends, job.line, await forgetter(ctl, change)).then((d) => (done = d));
  } else {
    process.on('message', (m) => m.done && (done = m.done));
    process.send({ ready: true });
  }
  let reads = 0;
  for (let deadline = Infinity; ; ) {
    last = await tfs.readText(file);
    reads++;
    const now = memory();
    if (now.outside > peak.outside) peak = now;
    if (done) {
      if (last.length === done.length) break;
      deadline = Math.min(deadline, Date.now() + 120000);
      if (Date.now() > deadline) throw new Error(`the instance read ${last.length} bytes, not the peer's ${done.length}`);
    }
    await sleep(job.readMs);
  }
  const end = memory();
  peer?.close();
  for (const until = Date.now() + job.settleMs; Date.now() < until; ) {
    gc();
    await sleep(150);
  }
  const settled = memory();
  sub.unsubscribe();
  await new Promise((resolve) => process.send({ result: { before, peak, end, settled, reads, events, ...done } }, resolve));
  // The instance's session and an emulator of its own would hold the process open.
  process.exit(0);
}

// ---- driver ----------------------------------------------------------------------------------

// Runs one measured process through `job`; answers its result.
async function measure(job, ctl) {
  const wrap = (process.env.TOLV_BENCH_WRAP || '').split(' ').filter(Boolean);
  const argv = [...wrap, process.execPath, '--expose-gc', __filename, '--child', JSON.stringify(job)];
  const c = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const exited = new Promise((resolve) => c.once('exit', resolve));
  const message = (is) =>
    Promise.race([
      new Promise((resolve) => c.on('message', (m) => is(m) && resolve(m))),
      exited.then((code) => {
        throw new Error(`the measured process exited with ${code}`);
      }),
    ]);
  let result;
  if (job.together) {
    ({ result } = await message((m) => m.result));
  } else {
    await message((m) => m.ready);
    const peer = await joinPeer(job.endpoints, job.change);
    const done = await append(peer, job.appends, job.line, await forgetter(ctl, job.change));
    c.send({ done });
    ({ result } = await message((m) => m.result));
    peer.close();
  }
  await exited;
  return result;
}

// `n` processes that spin on the CPU for at most `seconds`; answers a function that ends them.
function spinners(n, seconds) {
  const procs = Array.from({ length: n }, () =>
    spawn(process.execPath, ['-e', `for (const end = Date.now() + ${seconds * 1000}; Date.now() < end; );`], { stdio: 'ignore' }));
  return () => {
    for (const p of procs) {
      if (p.exitCode === null && p.signalCode === null) process.kill(p.pid, 'SIGKILL');
    }
  };
}

const mib = (b) => (b / MiB).toFixed(1);
const row = (m) => `${mib(m.rss)}/${mib(m.outside)}/${mib(m.native)} (heap ${mib(m.heap)}, ext ${mib(m.external)}, ab ${mib(m.arrayBuffers)})`;

async function main() {
  const appends = Number(option('--appends', '10000'));
  const line = Number(option('--line', '23'));
  const readMs = Number(option('--read-ms', '50'));
  const settleMs = Number(option('--settle-ms', '5000'));
  const load = Number(option('--load', '0'));
  const peerAddon = option('--peer', null);
  const together = process.argv.includes('--together');
  if (together) process.argv.splice(process.argv.indexOf('--together'), 1);
  const { runs, buildDir } = parseArgs(3);
  const builds = [['this', path.join(buildDir, 'tolv.node')]];
  if (peerAddon) builds.push(['peer', path.resolve(peerAddon)]);
  const emu = together ? null : await startEmulator();
  const stopLoad = load > 0 ? spinners(load, 3600) : () => {};
  try {
    const repo = emu && (await makeRepo(emu.ctl));
    builds.forEach(([name, addon]) => console.log(`${name}: ${addon}`));
    console.log(`${appends} appends of ${line} bytes by a stock peer${together ? ' in the measured process' : ''}; the instance reads every ${readMs} ms${load ? `; ${load} CPU spinners` : ''}`);
    console.log('MiB: resident/outside the JS heap/outside it and its ArrayBuffers (heap committed, external, ArrayBuffers)');
    const growth = {};
    for (let r = 0; r < runs; r++) {
      for (const [name, addon] of r % 2 ? [...builds].reverse() : builds) {
        const job = { addon, together, readMs, settleMs, appends, line };
        if (emu) Object.assign(job, { endpoints: emu.endpoints, change: (await emu.ctl('POST', `/repos/${repo}/changes`, {})).change_id });
        const m = await measure(job, emu?.ctl);
        const g = [m.end.outside - m.before.outside, m.settled.outside - m.before.outside, m.end.native - m.before.native, m.settled.native - m.before.native];
        (growth[name] ??= []).push(g);
        console.log(`run ${r + 1} ${name}: ${m.length} bytes in ${m.ms} ms, ${m.reads} reads, ${m.events} events`);
        console.log(`  before   ${row(m.before)}`);
        console.log(`  peak     ${row(m.peak)}`);
        console.log(`  end      ${row(m.end)}`);
        console.log(`  settled  ${row(m.settled)}`);
        console.log(`  growth outside the heap: end ${mib(g[0])} MiB, settled ${mib(g[1])} MiB; less ArrayBuffers: end ${mib(g[2])} MiB, settled ${mib(g[3])} MiB`);
      }
    }
    for (const [name, gs] of Object.entries(growth)) {
      const list = (k) => gs.map((g) => mib(g[k])).join(' ');
      console.log(`${name}: growth outside the heap, end ${list(0)} MiB, settled ${list(1)} MiB; less ArrayBuffers, end ${list(2)} MiB, settled ${list(3)} MiB`);
    }
  } finally {
    stopLoad();
    emu?.stop();
  }
  process.exit(0);
}

runMainOrChild(main, child);
