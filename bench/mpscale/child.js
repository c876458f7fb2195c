#!/usr/bin/env node
// One measured session of bench/mpscale/run.js, in a process of its own:
//   node bench/mpscale/child.js tolv ADDON ENDPOINTS_JSON JOB_JSON
//   node --expose-gc bench/mpscale/child.js yjs JOB_JSON
// Prints one JSON line of figures (milliseconds, bytes).
//
// tolv: a new instance joins the session of the job's change (which nobody has joined yet), then
// writes new files, rewrites one file, reads existing files and waits for each of the
// server-side peer's edits until a read shows it.
// yjs: stock Yjs holding a document of the same shape, then writing new files into it, each
// write its own transaction with its update encoded.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { memoryStatus, seededRandom } = require('../driver');
const shape = require('./shape');

const now = () => Number(process.hrtime.bigint()) / 1e6;
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

// Peak RSS counted from here on: the kernel's high-water mark is reset (Linux >= 4.0).
function resetPeak() {
  try {
    fs.writeFileSync('/proc/self/clear_refs', '5');
    return true;
  } catch {
    return false;
  }
}

async function tolv(addon, endpoints, job) {
  process.env.TOLV_ADDON = addon;
  const { TolvFileSystem } = require(path.join(__dirname, '..', '..'));
  const ctl = async (method, p, body) => {
    const res = await fetch(endpoints.control + p, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`control ${method} ${p}: ${await res.text()}`);
    return res.json();
  };
  const tfs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: endpoints.api_base_url,
    vcsUrl: endpoints.grpc_url,
  });
  // What a process sets up once (runtimes, channels) is set up before anything is timed.
  await tfs.readText(job.warm);
  const at = (p) => `/acme/${job.repo}/${p}`;
  const random = seededRandom(0x2545f491 ^ job.size);

  const peaked = resetPeak();
  const before = memoryStatus();
  let t = now();
  await tfs.editChange(job.repo, null, job.change, true);
  const joinMs = now() - t;

  const writes = [];
  let cpu = process.cpuUsage();
  for (let k = 0; k < job.writes; k++) {
    const p = `${shape.leafDir(random(shape.leaves(job.size)))}/new-${k}.txt`;
    t = now();
    await tfs.writeText(at(p), shape.content(1e9 + k));
    writes.push(now() - t);
  }
  cpu = process.cpuUsage(cpu);
  const after = memoryStatus();
  const cpuPerWriteMs = (cpu.user + cpu.system) / 1000 / job.writes;
  const peakGrowth = (peaked ? after.VmHWM : Math.max(after.VmHWM, before.VmHWM)) - before.VmRSS;

  // The session's events: each phase below starts once the updates of the one before have been
  // followed (no event for a while), so that it pays only for its own operations.
  let wake = null;
  let lastEvent = now();
  const sub = tfs.mpSubscribe(job.repo, () => {
    lastEvent = now();
    if (wake) wake();
  });
  const settle = async () => {
    const deadline = now() + 10000;
    while (now() - lastEvent < 100 && now() < deadline) await new Promise((r) => setTimeout(r, 20));
  };

  await settle();
  const rewrites = [];
  const one = shape.filePath(0);
  for (let k = 0; k < job.rewrites; k++) {
    t = now();
    await tfs.writeText(at(one), `rewrite ${k}\n`);
    rewrites.push(now() - t);
  }

  await settle();
  // The same mix at every size: 10 files picked across the repository, read in turn (the first
  // read of each resolves its path afresh, the others find it resolved).
  const picked = [];
  while (picked.length < Math.min(10, job.size - 1)) {
    const i = 1 + random(job.size - 1);
    if (!picked.includes(i)) picked.push(i);
  }
  const reads = [];
  for (let k = 0; k < job.reads; k++) {
    const i = picked[k % picked.length];
    t = now();
    const text = await tfs.readText(at(shape.filePath(i)));
    reads.push(now() - t);
    if (text !== shape.content(i)) throw new Error(`read ${shape.filePath(i)}: wrong content`);
  }

  // The peer's edits, each awaited until a read shows it: a read after every event of the
  // session (and every few milliseconds, should an event come before the view follows).
  const session = (await ctl('GET', '/mp')).find((s) => s.repo_id === job.repoId && s.change_id === job.change);
  if (!session) throw new Error('no session for the change');
  await settle();
  const seen = [];
  for (let k = 0; k < job.edits; k++) {
    const p = shape.filePath(1 + random(job.size - 1));
    const text = `peer edit ${k}\n`;
    t = now();
    await ctl('POST', `/mp/${session.session}/edit`, { files: { [p]: text }, view: false });
    for (;;) {
      const event = new Promise((r) => {
        wake = r;
        setTimeout(r, 5);
      });
      if ((await tfs.readText(at(p))) === text) break;
      await event;
    }
    seen.push(now() - t);
  }
  sub.unsubscribe();
  return {
    join_ms: joinMs,
    write_ms: mean(writes),
    rewrite_ms: mean(rewrites),
    read_ms: mean(reads),
    edit_seen_ms: mean(seen),
    cpu_per_write_ms: cpuPerWriteMs,
    peak_growth: peakGrowth,
  };
}

// Stock Yjs: the document of the same shape ("fs": path -> {content, mode}), its RSS growth once
// built, then new-file writes, each its own transaction whose update is encoded.
function yjs(job) {
  const Y = require(path.join(__dirname, '..', '..', 'node_modules', 'yjs'));
  const gc = global.gc;
  gc();
  const before = memoryStatus().VmRSS;
  const doc = new Y.Doc();
  const fsMap = doc.getMap('fs');
  doc.transact(() => {
    for (let i = 0; i < job.size; i++) {
      const m = new Y.Map();
      m.set('content', new Uint8Array(Buffer.from(shape.content(i))));
      m.set('mode', BigInt(100644));
      fsMap.set(shape.filePath(i), m);
    }
  });
  gc();
  const held = memoryStatus().VmRSS - before;
  let bytes = 0;
  doc.on('update', (u) => {
    bytes += u.length;
  });
  const random = seededRandom(0x2545f491 ^ job.size);
  const writes = [];
  for (let k = 0; k < job.writes; k++) {
    const p = `${shape.leafDir(random(shape.leaves(job.size)))}/new-${k}.txt`;
    const t = now();
    doc.transact(() => {
      const m = new Y.Map();
      m.set('content', new Uint8Array(Buffer.from(shape.content(1e9 + k))));
      m.set('mode', BigInt(100644));
      fsMap.set(p, m);
    });
    writes.push(now() - t);
  }
  if (!bytes) throw new Error('no update encoded');
  return { write_ms: mean(writes), held_growth: held };
}

(async () => {
  const [kind, ...args] = process.argv.slice(2);
  const out = kind === 'yjs' ? yjs(JSON.parse(args[0])) : await tolv(args[0], JSON.parse(args[1]), JSON.parse(args[2]));
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
