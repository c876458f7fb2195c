#!/usr/bin/env node
// TolvFileSystem against its peers, all in one run against one emulator process:
//   warm-read    warm readText of a 4 KiB file   vs fs.promises.readFile of the same bytes on tmpfs
//   cold-read    readBytes of a 64 MiB file on a new instance
//                                                vs a bare @grpc/grpc-js client's GetBlob
//   write        writeText round trips per second vs the bare ApplyOps + SnapshotChange pair
//   first-read   first readText of one file of a 100 000-file repository on a new instance
//                                                vs `git clone` of the same tree from a local bare repository
//
//   node bench/napi/run.js [build-dir] [--runs N] [--only name,...] [--peer ADDON]
//
// With --peer (the tolv.node of another build), first-read also times that build against this
// one, each run of each in a process of its own (bench/napi/first_read_child.js), taking turns.
//
// The emulator runs as its own process (emulator/main.js, listings paged by 1000), so serving
// costs the measuring process nothing. Timings are medians over the runs; ratios are stated so
// that above 1 means tolv is faster.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, seededRandom, median, startEmulator, option } = require('../driver');

const onlyAt = process.argv.indexOf('--only');
const only = onlyAt >= 0 ? process.argv.splice(onlyAt, 2)[1].split(',') : null;
const peerAddon = option('--peer', null);
const { runs, buildDir } = parseArgs(7);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');
const grpc = require('@grpc/grpc-js');
const { VCSService } = require('../../emulator/testing');
const v8 = require('node:v8');
const vm = require('node:vm');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
// Lets the instances of a finished run go: the process-wide cache registry shares its budget
// among the live instances, so a run would otherwise leave the next one a smaller cache.
async function collect() {
  for (let i = 0; i < 5; i++) {
    gc();
    await new Promise((r) => setTimeout(r, 20));
  }
}

const root = path.resolve(__dirname, '..', '..');
const now = () => Number(process.hrtime.bigint()) / 1e6; // milliseconds
const fmt = (x, digits = 2) => x.toFixed(digits);
// The ratios of the runs paired in order (each tolv run next to the peer run after it): their
// lowest and highest, so one run's figure shows the spread of the machine's load too.
const spread = (ratios) => `${fmt(Math.min(...ratios))}-${fmt(Math.max(...ratios))}x`;


let emu;
const newFs = () =>
  new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: emu.endpoints.api_base_url,
    vcsUrl: emu.endpoints.grpc_url,
  });
const metadata = () => {
  const md = new grpc.Metadata();
  md.set('authorization', 'Bearer k-acme');
  return md;
};

// Milliseconds per call of `op` over about `ms` milliseconds, `inFlight` calls at a time.
async function perCall(op, ms, inFlight = 1) {
  let calls = 0;
  const start = now();
  const end = start + ms;
  const worker = async () => {
    while (now() < end) {
      await op();
      calls++;
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  return (now() - start) / calls;
}

async function warmRead() {
  const random = seededRandom(0x9e3779b9);
  const text = Array.from({ length: 4096 }, () => String.fromCharCode(32 + random(95))).join('');
  await emu.ctl('POST', '/repos', { org: 'acme', name: 'warm', files: { 'f4k.txt': text } });
  const tolv = newFs();
  const file = '/acme/warm/f4k.txt';
  const dir = fs.mkdtempSync(path.join('/dev/shm', 'tolv-bench-'));
  const shm = path.join(dir, 'f4k.txt');
  fs.writeFileSync(shm, text);
  try {
    if ((await tolv.readText(file)) !== text || (await fsp.readFile(shm, 'utf8')) !== text) {
      throw new Error('warm-read: the two reads differ');
    }
    for (const inFlight of [1, 32]) {
      const t = [];
      const n = [];
      for (let i = 0; i < runs; i++) {
        t.push(await perCall(() => tolv.readText(file), 300, inFlight));
        n.push(await perCall(() => fsp.readFile(shm, 'utf8'), 300, inFlight));
      }
      const tm = median(t);
      const nm = median(n);
      console.log(
        `warm-read, ${inFlight} in flight: readText ${fmt(tm * 1000, 1)} us/call, ` +
          `fs.promises.readFile ${fmt(nm * 1000, 1)} us/call, ratio ${fmt(nm / tm)}x ` +
          `(runs ${spread(t.map((x, i) => n[i] / x))})`,
      );
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function grpcjsRead(target, repoId, oidHex) {
  // The existing peer of the VCS benchmark: a new client per read, GetBlob of the whole blob.
  const peer = path.join(root, 'bench', 'vcs', 'grpcjs_blob_read.js');
  const r = spawnSync(process.execPath, [peer, target, repoId, oidHex, 'k-acme', '1'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`grpc-js peer failed: ${r.stderr}`);
  return JSON.parse(r.stdout)[0];
}

async function coldRead() {
  const size = 64 << 20;
  const random = seededRandom(0x85ebca6b);
  const body = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4) body.writeUInt32LE(random(0x100000000), i);
  const repo = await emu.ctl('POST', '/repos', {
    org: 'acme',
    name: 'cold',
    files: { 'big.bin': { content_base64: body.toString('base64') } },
  });
  const change = await emu.ctl('GET', `/repos/${repo.id}/changes/${repo.head_change_id}`);
  const oid = change.files['big.bin'].oid;
  const t = [];
  const g = [];
  for (let i = 0; i < runs; i++) {
    await collect();
    const start = now();
    const bytes = await newFs().readBytes('/acme/cold/big.bin');
    t.push(now() - start);
    if (!bytes.equals(body)) throw new Error('cold-read: wrong content');
    const peer = grpcjsRead(emu.endpoints.grpc, repo.id, oid);
    if (peer.bytes !== size) throw new Error('cold-read: the peer read a wrong length');
    g.push(peer.secs * 1000);
  }
  const tm = median(t);
  const gm = median(g);
  const mib = size / (1 << 20);
  console.log(
    `cold-read 64 MiB: readBytes ${fmt(tm, 0)} ms (${fmt((mib / tm) * 1000, 0)} MiB/s), ` +
      `grpc-js ${fmt(gm, 0)} ms (${fmt((mib / gm) * 1000, 0)} MiB/s), ratio ${fmt(gm / tm)}x`,
  );
}

async function writes() {
  const repo = await emu.ctl('POST', '/repos', { org: 'acme', name: 'writes', files: { 'w.txt': 'start' } });
  const tolv = newFs();
  await tolv.newChange('writes', 'main');
  await tolv.writeText('/acme/writes/w.txt', 'warm');

  // The peer: the two calls the service needs for one stored write, on one connection.
  const peerChange = await emu.ctl('POST', `/repos/${repo.id}/changes`, { message: 'peer' });
  const client = new VCSService(emu.endpoints.grpc, grpc.credentials.createInsecure());
  const unary = (method, req) =>
    new Promise((resolve, reject) => client[method](req, metadata(), (e, r) => (e ? reject(e) : resolve(r))));
  const changeId = { id: Buffer.from(peerChange.change_id_hex, 'hex') };
  let n = 0;
  const peerWrite = async () => {
    const content = Buffer.from(`peer ${n++}`);
    await unary('ApplyOps', { repo_id: repo.id, change_id: changeId, ops: [{ modify_file: { path: 'w.txt', content } }] });
    await unary('SnapshotChange', { repo_id: repo.id, change_id: changeId });
  };
  let i = 0;
  const t = [];
  const p = [];
  try {
    for (let r = 0; r < runs; r++) {
      t.push(await perCall(() => tolv.writeText('/acme/writes/w.txt', `tolv ${i++}`), 500));
      p.push(await perCall(peerWrite, 500));
    }
  } finally {
    client.close();
  }
  const tm = median(t);
  const pm = median(p);
  console.log(
    `write: writeText ${fmt(1000 / tm, 0)} round trips/s (${fmt(tm)} ms), ` +
      `bare ApplyOps + SnapshotChange ${fmt(1000 / pm, 0)}/s (${fmt(pm)} ms), ratio ${fmt(pm / tm)}x ` +
      `(runs ${spread(t.map((x, i) => p[i] / x))})`,
  );
}

async function firstRead() {
  const files = {};
  const name = (i) => `d${String(Math.floor(i / 1000)).padStart(2, '0')}/e${Math.floor(i / 100) % 10}/f${String(i % 100).padStart(2, '0')}.txt`;
  for (let i = 0; i < 100000; i++) files[name(i)] = `file ${i}\n`;
  const target = name(42317);
  await emu.ctl('POST', '/repos', { org: 'acme', name: 'wide', files });

  // The same tree in a local bare git repository.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-bench-git-'));
  try {
    const work = path.join(tmp, 'work');
    for (const [p, content] of Object.entries(files)) {
      fs.mkdirSync(path.join(work, path.dirname(p)), { recursive: true });
      fs.writeFileSync(path.join(work, p), content);
    }
    const git = (args, cwd) => {
      const r = spawnSync('git', args, { cwd, encoding: 'utf8' });
      if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
    };
    const env = ['-c', 'user.name=bench', '-c', 'user.email=bench@localhost'];
    git(['init', '-q', '-b', 'main'], work);
    git(['add', '-A'], work);
    git([...env, 'commit', '-q', '-m', 'seed'], work);
    git(['clone', '-q', '--bare', work, path.join(tmp, 'bare.git')], tmp);

    const t = [];
    const g = [];
    const gitRuns = Math.min(runs, 3);
    for (let r = 0; r < runs; r++) {
      await collect();
      const start = now();
      const text = await newFs().readText(`/acme/wide/${target}`);
      t.push(now() - start);
      if (text !== files[target]) throw new Error('first-read: wrong content');
      if (r >= gitRuns) continue;
      const out = path.join(tmp, `clone-${r}`);
      const gitStart = now();
      git(['clone', '-q', `file://${path.join(tmp, 'bare.git')}`, out], tmp);
      const cloned = fs.readFileSync(path.join(out, target), 'utf8');
      g.push(now() - gitStart);
      if (cloned !== files[target]) throw new Error('first-read: git read a wrong content');
      fs.rmSync(out, { recursive: true, force: true });
    }
    const tm = median(t);
    const gm = median(g);
    console.log(
      `first-read of 1 of 100 000 files: new instance + readText ${fmt(tm, 1)} ms, ` +
        `git clone + read ${fmt(gm, 0)} ms, tolv takes 1/${fmt(gm / tm, 0)} of the time`,
    );
    if (peerAddon) await firstReadBesidePeer(target, files[target]);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// The first read by this build and by the peer, each run of each in a new process.
async function firstReadBesidePeer(target, content) {
  await emu.ctl('POST', '/repos', { org: 'acme', name: 'firstwarm', files: { 'w.txt': 'w' } });
  const child = path.join(__dirname, 'first_read_child.js');
  const once = (addon) => {
    const args = [child, addon, JSON.stringify(emu.endpoints), '/acme/firstwarm/w.txt', `/acme/wide/${target}`];
    const r = spawnSync(process.execPath, args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`first-read child of ${addon} failed: ${r.stderr}`);
    const out = JSON.parse(r.stdout.trim().split('\n').pop());
    if (out.length !== content.length) throw new Error(`first-read child of ${addon}: wrong content`);
    return out.ms;
  };
  // The walks the instances above started after their reads would still be asking the
  // emulator: they are let go, and the emulator left to settle.
  await collect();
  let seq = 0;
  for (let since = now(); now() - since < 200; await new Promise((r) => setTimeout(r, 20))) {
    const fresh = await emu.ctl('GET', `/log?since=${seq}`);
    if (fresh.length) [seq, since] = [fresh.at(-1).seq, now()];
  }
  const own = path.join(buildDir, 'tolv.node');
  const t = [];
  const p = [];
  // Taking turns at going first.
  for (let r = 0; r < runs; r++) {
    if (r % 2) p.push(once(peerAddon));
    t.push(once(own));
    if (!(r % 2)) p.push(once(peerAddon));
  }
  const range = (xs) => `${fmt(Math.min(...xs), 1)}-${fmt(Math.max(...xs), 1)}`;
  console.log(
    `first-read, each run in a process of its own: this build ${fmt(median(t), 1)} ms ` +
      `(runs ${range(t)}), peer ${peerAddon} ${fmt(median(p), 1)} ms (runs ${range(p)}), ` +
      `ratio ${fmt(median(p) / median(t))}x (runs ${spread(t.map((x, i) => p[i] / x))})`,
  );
}

const benches = { 'warm-read': warmRead, 'cold-read': coldRead, write: writes, 'first-read': firstRead };

(async () => {
  emu = await startEmulator(['--page-size', '1000']);
  try {
    for (const [n, run] of Object.entries(benches)) {
      if (!only || only.includes(n)) await run();
    }
  } finally {
    emu.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
