#!/usr/bin/env node
// A multiplayer session's cost per operation as the repository grows, beside stock Yjs.
//
// For each size S (files, in the shape of ./shape.js), a new instance in a process of its own
// joins a session of a change nobody has joined yet, then makes new-file writes, rewrites of one
// file, reads of existing files, and waits for edits of the emulator's server-side peer until a
// read shows each. Printed per S: the mean per operation and its ratio to S = 10 in the same
// run, the client's CPU per write, the join time and the client's peak RSS growth over the join
// and the writes. Beside it, stock Yjs (node_modules/yjs) holding a document of the same shape
// and writing new files into it, each write its own transaction with its update encoded: its
// mean per write and the RSS growth of holding the document.
//
//   node bench/mpscale/run.js [build-dir] [--runs N] [--sizes 10,1000,10000,100000]
//                             [--peer OTHER/build/tolv.node] [--big-ops N]
//
// With --peer, the same client workload runs on another build's addon too, each in a process of
// its own, taking turns at going first. --big-ops: the writes and rewrites at 100 000 files and
// more (20 by default: a write of an index rebuilt in full takes seconds there), and half as
// many peer edits; reads stay 100. The emulator runs as its own process.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { parseArgs, startEmulator, option } = require('../driver');
const shape = require('./shape');

const peerAddon = option('--peer', null);
const sizes = option('--sizes', '10,1000,10000,100000').split(',').map(Number);
const bigOps = Number(option('--big-ops', '20'));
const { runs, buildDir } = parseArgs(1);
const ownAddon = path.join(buildDir, 'tolv.node');
const child = path.join(__dirname, 'child.js');

const opsFor = (size) => {
  const big = size >= 100000;
  return {
    writes: big ? bigOps : 100,
    rewrites: big ? bigOps : 100,
    reads: 100,
    edits: big ? Math.max(1, Math.floor(bigOps / 2)) : 50,
  };
};

function runChild(args, label) {
  const r = spawnSync(process.execPath, args, { encoding: 'utf8', maxBuffer: 1 << 20 });
  if (r.status !== 0) throw new Error(`${label} failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

const f = (x, d = 2) => (x >= 100 ? x.toFixed(0) : x.toFixed(d));
const mib = (b) => (b / (1 << 20)).toFixed(0);

async function main() {
  const emu = await startEmulator(['--page-size', '1000']);
  // A control connection left idle while a child ran may have been closed by the emulator: the
  // call is made once more on a new one.
  const ctl = emu.ctl;
  emu.ctl = (...args) => ctl(...args).catch(() => ctl(...args));
  try {
    const warm = await emu.ctl('POST', '/repos', { org: 'acme', name: 'warm', files: { 'w.txt': 'w' } });
    void warm;
    const repos = {};
    for (const size of sizes) {
      const files = {};
      for (let i = 0; i < size; i++) files[shape.filePath(i)] = shape.content(i);
      repos[size] = await emu.ctl('POST', '/repos', { org: 'acme', name: `scale-${size}`, files });
    }
    const builds = [['this', ownAddon]];
    if (peerAddon) builds.push(['peer', path.resolve(peerAddon)]);
    console.log(`shape: ${shape.describe}`);
    const notes = sizes.filter((s) => s >= 100000).map((s) => {
      const o = opsFor(s);
      return `at ${s}: ${o.writes} writes, ${o.rewrites} rewrites, ${o.reads} reads, ${o.edits} peer edits`;
    });
    console.log(`operations per S: 100 new-file writes, 100 rewrites of one file, 100 reads (10 files picked across the repository, in turn), 50 peer edits${notes.length ? `; ${notes.join('; ')}` : ''}`);
    builds.forEach(([name, addon]) => console.log(`${name}: ${addon}`));
    console.log('per operation in ms, (x) the ratio to S = 10 of the same build in the same run; cpu: client CPU ms per write; rss: peak RSS growth over join + writes');
    const header = ['run', 'build', 'S', 'write', 'rewrite', 'read', 'edit seen', 'cpu/write', 'join ms', 'rss MiB'];
    console.log(header.join('\t'));
    const summary = {}; // build -> size -> key -> [ratios]
    for (let r = 0; r < runs; r++) {
      const base = {};
      for (const size of sizes) {
        const order = r % 2 ? [...builds].reverse() : builds;
        const results = {};
        for (const [name, addon] of order) {
          // A change of its own: its session starts from the seed, untouched by earlier runs.
          const change = await emu.ctl('POST', `/repos/${repos[size].id}/changes`, {});
          const job = {
            repo: `scale-${size}`,
            repoId: repos[size].id,
            change: change.change_id,
            size,
            warm: '/acme/warm/w.txt',
            ...opsFor(size),
          };
          results[name] = runChild([child, 'tolv', addon, JSON.stringify(emu.endpoints), JSON.stringify(job)], `${name} at ${size}`);
        }
        const yjs = runChild(['--expose-gc', child, 'yjs', JSON.stringify({ size, writes: 100 })], `yjs at ${size}`);
        results.yjs = yjs;
        for (const [name] of [...builds, ['yjs']]) {
          const m = results[name];
          if (!base[name]) base[name] = m;
          const b = base[name];
          const cell = (key) => {
            if (m[key] === undefined) return '-';
            const ratio = m[key] / b[key];
            ((summary[name] ??= {})[size] ??= {})[key] ??= [];
            summary[name][size][key].push(ratio);
            return `${f(m[key])} (${ratio.toFixed(1)}x)`;
          };
          if (name === 'yjs') {
            console.log([r + 1, 'yjs', size, cell('write_ms'), '-', '-', '-', '-', '-', `${mib(m.held_growth)} held`].join('\t'));
          } else {
            console.log([r + 1, name, size, cell('write_ms'), cell('rewrite_ms'), cell('read_ms'), cell('edit_seen_ms'),
              cell('cpu_per_write_ms'), f(m.join_ms, 0), mib(m.peak_growth)].join('\t'));
          }
        }
      }
    }
    if (runs > 1) {
      console.log('ratios to S = 10 over the runs (lowest-highest):');
      for (const [name, bySize] of Object.entries(summary)) {
        for (const [size, byKey] of Object.entries(bySize)) {
          const cells = Object.entries(byKey).map(([k, xs]) => `${k.replace(/_ms$/, '')} ${Math.min(...xs).toFixed(1)}-${Math.max(...xs).toFixed(1)}x`);
          console.log(`${name}\t${size}\t${cells.join(', ')}`);
        }
      }
    }
  } finally {
    emu.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
