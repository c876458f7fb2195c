#!/usr/bin/env node
// Counts the reads that fail or answer bytes no version of the file held (not a timing: the
// target is 0), while a stock Yjs peer of the session keeps rewriting the files read.
//
// For each size S (files, in the shape of ../mpscale/shape.js), each run joins a session of a
// change of its own in a new process: the peer rewrites --files files (all of them when S is
// smaller), spread evenly across the repository, with contents no earlier round used, one
// transaction a file, a round every --gap ms; --readers readers read them in turn with
// readText until --reads reads are done, with --list each second read after a readdir of the
// file's directory (a listing makes inodes of every file there, which reads come to later).
// Printed per run and S: failed reads (rejected, or an answer that is not whole one of the
// versions the file held) / reads, the peer's rounds and the milliseconds the reads took.
//
//   node bench/mp_reads/run.js [build-dir] [--runs N] [--sizes 10,10000,100000] [--reads N]
//                              [--files N] [--readers N] [--gap MS] [--list]
//                              [--peer OTHER/build/tolv.node]
//
// With --peer, the same runs go to another build's addon too, taking turns at going first.
'use strict';
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { parseArgs, startEmulator, option, runMainOrChild } = require('../driver');
const shape = require('../mpscale/shape');

// The files rewritten and read: `count` of them spread evenly across the repository.
const picked = (size, count) => {
  const n = Math.min(count, size);
  return Array.from({ length: n }, (_, k) => Math.floor((k * size) / n));
};

async function child(addon, endpoints, job) {
  process.env.TOLV_ADDON = addon;
  const { TolvFileSystem } = require(path.join(__dirname, '..', '..'));
  const { YjsPeer } = require(path.join(__dirname, '..', '..', 'scripts', 'lib', 'yjs_peer'));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const tfs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: endpoints.api_base_url,
    vcsUrl: endpoints.grpc_url,
  });
  await tfs.editChange(job.repo, null, job.change, true);
  const res = await fetch(`${endpoints.rest}/acme/${job.repo}/changes/${job.change}/mp`, {
    method: 'POST',
    headers: { authorization: 'Bearer k-acme' },
  });
  const { token, session_uri: uri } = await res.json();
  const peer = new YjsPeer(`${uri}?token=${token}`);
  await peer.opened;
  const files = picked(job.size, job.files).map((i) => ({ path: shape.filePath(i), held: new Set([shape.content(i)]) }));
  for (const deadline = Date.now() + 60000; files.some((f) => peer.text(f.path) === undefined);) {
    if (Date.now() > deadline) throw new Error('the peer never had the files');
    await sleep(20);
  }
  for (const f of files) await tfs.readText(`/acme/${job.repo}/${f.path}`);

  let done = false;
  let rounds = 0;
  const rewriting = (async () => {
    while (!done) {
      rounds++;
      for (const f of files) {
        // Distinct from every other version, and of another length than the one before.
        const text = `round ${rounds} of ${f.path} `.padEnd(40 + (rounds % 7) * 13, '+') + '\n';
        f.held.add(text);
        peer.write(f.path, text);
      }
      await sleep(job.gap);
    }
  })();
  let reads = 0;
  const failures = [];
  const reader = async (first) => {
    for (let k = first; reads < job.reads; k++) {
      const f = files[k % files.length];
      reads++;
      try {
        if (job.list && k % 2) await tfs.readdir(`/acme/${job.repo}/${path.posix.dirname(f.path)}`);
        const got = await tfs.readText(`/acme/${job.repo}/${f.path}`);
        if (!f.held.has(got)) failures.push(`${f.path}: ${JSON.stringify(got.slice(0, 60))} (${got.length} bytes) is no version it held`);
      } catch (e) {
        failures.push(`${f.path}: ${e.message}`);
      }
    }
  };
  const started = Date.now();
  await Promise.all(Array.from({ length: job.readers }, (_, r) => reader(Math.floor((r * files.length) / job.readers))));
  const ms = Date.now() - started;
  done = true;
  await rewriting;
  peer.close();
  return { reads, failed: failures.length, rounds, ms, sample: failures.slice(0, 3) };
}

function runChild(args, label) {
  const r = spawnSync(process.execPath, args, { encoding: 'utf8', maxBuffer: 1 << 22 });
  if (r.status !== 0) throw new Error(`${label} failed: ${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

async function main() {
  const peerAddon = option('--peer', null);
  const sizes = option('--sizes', '10,10000,100000').split(',').map(Number);
  const reads = Number(option('--reads', '6000'));
  const gap = Number(option('--gap', '1'));
  const readers = Number(option('--readers', '2'));
  const count = Number(option('--files', '100'));
  const list = process.argv.includes('--list');
  if (list) process.argv.splice(process.argv.indexOf('--list'), 1);
  const { runs, buildDir } = parseArgs(3);
  const builds = [['this', path.join(buildDir, 'tolv.node')]];
  if (peerAddon) builds.push(['peer', path.resolve(peerAddon)]);
  const emu = await startEmulator(['--page-size', '1000']);
  const ctl = emu.ctl;
  emu.ctl = (...args) => ctl(...args).catch(() => ctl(...args));
  try {
    const repos = {};
    for (const size of sizes) {
      const files = {};
      for (let i = 0; i < size; i++) files[shape.filePath(i)] = shape.content(i);
      repos[size] = await emu.ctl('POST', '/repos', { org: 'acme', name: `reads-${size}`, files });
    }
    builds.forEach(([name, addon]) => console.log(`${name}: ${addon}`));
    console.log(`${reads} reads a run by ${readers} readers of up to ${count} files the peer rewrites, a round every ${gap} ms${list ? ', each second read after a readdir' : ''}`);
    console.log(['run', 'build', 'S', 'failed/reads', 'peer rounds', 'ms', 'first failures'].join('\t'));
    const totals = {};
    for (let r = 0; r < runs; r++) {
      for (const size of sizes) {
        const order = r % 2 ? [...builds].reverse() : builds;
        for (const [name, addon] of order) {
          const change = await emu.ctl('POST', `/repos/${repos[size].id}/changes`, {});
          const job = { repo: `reads-${size}`, change: change.change_id, size, reads, gap, readers, list, files: count };
          const m = runChild([__filename, '--child', JSON.stringify({ addon, endpoints: emu.endpoints, job })], `${name} at ${size}`);
          const t = ((totals[name] ??= {})[size] ??= { failed: 0, reads: 0 });
          t.failed += m.failed;
          t.reads += m.reads;
          console.log([r + 1, name, size, `${m.failed}/${m.reads}`, m.rounds, m.ms, m.sample.join(' | ')].join('\t'));
        }
      }
    }
    for (const [name, bySize] of Object.entries(totals)) {
      for (const [size, t] of Object.entries(bySize)) console.log(`total\t${name}\t${size}\t${t.failed}/${t.reads}`);
    }
  } finally {
    emu.stop();
  }
  process.exit(0);
}

runMainOrChild(main, async (arg) => {
  const { addon, endpoints, job } = JSON.parse(arg);
  process.stdout.write(JSON.stringify(await child(addon, endpoints, job)) + '\n');
  process.exit(0);
});
