#!/usr/bin/env node
// Counts acknowledged appends that go missing (not a timing: the target is 0) when one instance
// fires bursts of concurrent appends at files that do not exist yet, while a stock Yjs peer edits
// other files of the session every few milliseconds, so that the instance's view is reset again
// and again between a file's creation and the appenders' bytes. Each worker is a process of its
// own (one emulator, one instance, one peer); running several at once loads the machine, which is
// what the race needs.
//
//   node bench/append_bursts/run.js [build-dir] [--runs N] [--procs P] [--bursts B] [--width W]
//                                   [--peer-ms MS]
'use strict';
const path = require('node:path');
const { spawn } = require('node:child_process');
const { parseArgs, startEmulator, option } = require('../driver');

const procs = Number(option('--procs', 8));
const bursts = Number(option('--bursts', 300));
const width = Number(option('--width', 8));
const peerMs = Number(option('--peer-ms', 2));

const worker = process.argv.includes('--worker');
if (worker) process.argv.splice(process.argv.indexOf('--worker'), 1);
const { runs, buildDir } = parseArgs(3);

async function campaign() {
  process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
  const { TolvFileSystem } = require('../..');
  const { YjsPeer } = require('../../scripts/lib/yjs_peer');
  const emu = await startEmulator();
  try {
    const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: emu.endpoints.api_base_url, vcsUrl: emu.endpoints.grpc_url };
    const repo = await emu.ctl('POST', '/repos', { org: 'acme', name: 'camp', files: { 'seed.txt': 'seed' } });
    const fs = new TolvFileSystem(config);
    const { changeOid } = await fs.editChange('camp', 'main', null, true);
    const session = (await emu.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
    const res = await fetch(`${emu.endpoints.rest}/acme/camp/changes/${changeOid}/mp`, { method: 'POST', headers: { authorization: 'Bearer k-acme' } });
    const { token, session_uri: uri } = await res.json();
    const peer = new YjsPeer(`${uri}?token=${token}`);
    await peer.opened;
    let edits = 0;
    const editing = setInterval(() => peer.write(`peer/p${edits % 16}.txt`, `peer edit ${edits++}`), peerMs);
    const acked = new Map();
    let failed = 0;
    for (let b = 0; b < bursts; b++) {
      const p = `log/new${b}/a.txt`;
      await Promise.all(Array.from({ length: width }, async (_, k) => {
        const line = `line ${b}-${k}\n`;
        try {
          await fs.appendText(`/acme/camp/${p}`, line);
          if (!acked.has(p)) acked.set(p, []);
          acked.get(p).push(line);
        } catch {
          failed++;
        }
      }));
    }
    clearInterval(editing);
    // What was acknowledged is applied here; the server has it once the session has sent it.
    const text = (files, p) => (files[p] ? Buffer.from(files[p].content_base64, 'base64').toString() : '');
    let files;
    for (const deadline = Date.now() + 10_000; ;) {
      files = (await emu.ctl('GET', `/mp/${session}`)).files;
      const all = [...acked].every(([p, ls]) => ls.every((l) => text(files, p).includes(l)));
      if (all || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    let lines = 0;
    let missing = 0;
    for (const [p, ls] of acked) {
      const got = text(files, p);
      for (const l of ls) {
        lines++;
        if (got.split(l).length - 1 !== 1) missing++;
      }
    }
    peer.close();
    return { lines, missing, failed };
  } finally {
    await emu.stop();
  }
}

function runWorker() {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [__filename, buildDir, '--worker', '--bursts', String(bursts), '--width', String(width), '--peer-ms', String(peerMs)], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('exit', () => {
      try {
        resolve(JSON.parse(out.trim().split('\n').pop()));
      } catch {
        resolve({ lines: 0, missing: 0, failed: 0, crashed: true });
      }
    });
  });
}

async function main() {
  if (worker) {
    const r = await campaign();
    console.log(JSON.stringify(r));
    process.exit(0);
  }
  console.log(`append bursts: ${procs} processes at once, ${bursts} bursts of ${width} appends each`);
  for (let run = 1; run <= runs; run++) {
    const results = await Promise.all(Array.from({ length: procs }, runWorker));
    const sum = (k) => results.reduce((a, r) => a + (r[k] || 0), 0);
    const hit = results.filter((r) => r.missing).length;
    console.log(`run ${run}: ${sum('lines')} lines acknowledged, ${sum('missing')} missing ` +
      `(in ${hit} of ${procs} processes), ${sum('failed')} appends failed` +
      `${results.some((r) => r.crashed) ? ', a worker crashed' : ''}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
