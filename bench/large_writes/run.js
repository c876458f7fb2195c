#!/usr/bin/env node
// Peak memory of one large writeBytes (and writeText of as many ASCII characters) against one
// readBytes of the same size, each in a process of its own (so that its peak resident set is
// its own), against one emulator process that takes requests of any size:
//
//   node bench/large_writes/run.js [build-dir] [--runs N] [--mib 64,256]
//
// Each measured process mounts the repository, reads a small file (so the repository is open),
// fills a Buffer of random bytes (or a string of their base64 text) and then resets its peak
// (VmHWM) before the one call it measures. Printed per size and kind: the peak above the
// resident set just before the call, in MiB and as a multiple of the size, for every run.
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { option, memoryStatus, runMainOrChild } = require('../driver');

const MiB = 1 << 20;
const root = path.resolve(__dirname, '..', '..');

async function child() {
  const [addon, endpointsJson, kind, mibText] = process.argv.slice(3);
  const endpoints = JSON.parse(endpointsJson);
  const { TolvFileSystem } = require(addon);
  const size = Number(mibText) * MiB;
  const fsys = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [{ name: 'big' }],
    apiBaseUrl: endpoints.api_base_url,
    vcsUrl: endpoints.grpc_url,
  });
  await fsys.readText('/acme/big/small.txt');
  let data = null;
  if (kind === 'write') {
    data = crypto.randomBytes(size);
  } else if (kind === 'text') {
    data = crypto.randomBytes(size).toString('base64').slice(0, size);
  }
  global.gc?.();
  await new Promise((r) => setTimeout(r, 200));
  const before = memoryStatus().VmRSS;
  fs.writeFileSync('/proc/self/clear_refs', '5');
  if (kind === 'write') {
    await fsys.writeBytes(`/acme/big/w-${process.pid}.bin`, data);
  } else if (kind === 'text') {
    await fsys.writeText(`/acme/big/t-${process.pid}.txt`, data);
  } else {
    const got = await fsys.readBytes(`/acme/big/r${mibText}.bin`);
    if (got.length !== size) throw new Error(`read ${got.length} bytes`);
  }
  const peak = memoryStatus().VmHWM;
  process.stdout.write(JSON.stringify({ before, peak }) + '\n');
  process.exit(0);
}

async function main() {
  const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
  const runs = Number(option('--runs', '3'));
  const sizes = option('--mib', '64,256').split(',').map(Number);
  const buildDir = path.resolve(root, process.argv.slice(2).filter((a) => !a.startsWith('--'))[0]
    || process.env.TOLV_BUILD_DIR || 'build');
  void args;
  const addon = path.join(buildDir, 'tolv.node');
  const emu = spawn(process.execPath, [path.join(root, 'emulator', 'main.js'),
    '--max-message-bytes', String(2048 * MiB)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const endpoints = JSON.parse(await new Promise((resolve) => {
    readline.createInterface({ input: emu.stdout }).once('line', resolve);
  }));
  const control = async (p, body) => {
    const res = await fetch(endpoints.control + p, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${p}: ${await res.text()}`);
    return res.json();
  };
  await control('/orgs', { name: 'acme', keys: ['k-acme'] });
  const files = { 'small.txt': 'small\n' };
  for (const mib of sizes) files[`r${mib}.bin`] = { synthetic: { seed: mib, size: mib * MiB } };
  await control('/repos', { org: 'acme', name: 'big', files });
  try {
    for (const mib of sizes) {
      for (const kind of ['write', 'text', 'read']) {
        const multiples = [];
        for (let i = 0; i < runs; i++) {
          const r = spawnSync(process.execPath, [__filename, '--child', addon,
            JSON.stringify(endpoints), kind, String(mib)], { encoding: 'utf8' });
          if (r.status !== 0) throw new Error(`${kind} ${mib} MiB: ${r.stderr}`);
          const { before, peak } = JSON.parse(r.stdout.trim().split('\n').pop());
          multiples.push((peak - before) / (mib * MiB));
        }
        console.log(`${kind.padEnd(5)} ${String(mib).padStart(4)} MiB: peak above the start ` +
          multiples.map((m) => `${(m * mib).toFixed(0)} MiB (${m.toFixed(2)}x)`).join(', '));
      }
    }
  } finally {
    emu.kill();
  }
}

runMainOrChild(main, child);
