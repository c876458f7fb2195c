#!/usr/bin/env node
// What a stat of a large conflicted file costs, first and later, beside a plain file of the same
// size: a 1 000 000-line file (about 12 MB) whose two sides changed the same line differently,
// so that its text is the whole file with one conflict in it. Each run opens a fresh instance,
// switches to the conflicted change and stats each file 1 + LATER times, without a disk cache
// and with one (a fresh directory per run).
//
//   node bench/conflicts/run.js [build-dir] [--runs N]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, median, startEmulator } = require('../driver');

const { runs, buildDir } = parseArgs(5);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');

const LINES = 1_000_000;
const LATER = 10;

function texts() {
  const lines = [];
  for (let i = 0; i < LINES; i++) lines.push(`line ${i}\n`);
  const base = lines.join('');
  const mid = LINES / 2;
  const side = (s) => [...lines.slice(0, mid), `${s}\n`, ...lines.slice(mid + 1)].join('');
  return { base, left: side('left'), right: side('right') };
}

async function timedStats(tfs, p) {
  const ms = async () => {
    const t0 = process.hrtime.bigint();
    await tfs.stat(p);
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };
  const first = await ms();
  const later = [];
  for (let i = 0; i < LATER; i++) later.push(await ms());
  return { first, later: median(later), worst: Math.max(...later) };
}

const fmt = (x) => x.toFixed(x < 10 ? 2 : 0);
const spread = (xs) => `${fmt(Math.min(...xs))}–${fmt(Math.max(...xs))} (median ${fmt(median(xs))})`;

async function main() {
  const emu = await startEmulator();
  const { base, left, right } = texts();
  const repo = await emu.ctl('POST', '/repos', { org: 'acme', name: 'big', files: { 'plain.txt': base } });
  const change = await emu.ctl('POST', `/repos/${repo.id}/changes`, {
    conflicts: { 'conflicted.txt': { sides: [left, right], bases: [base] } },
  });
  const rows = {};
  for (let run = 0; run < runs; run++) {
    for (const disk of [false, true]) {
      const dir = disk ? fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-bench-conflicts-')) : null;
      const tfs = new TolvFileSystem({
        org: 'acme',
        apiKey: 'k-acme',
        repos: [],
        apiBaseUrl: emu.endpoints.api_base_url,
        vcsUrl: emu.endpoints.grpc_url,
        ...(disk ? { cache: { diskCache: { path: dir } } } : {}),
      });
      await tfs.editChange('big', null, change.change_id);
      for (const name of ['conflicted.txt', 'plain.txt']) {
        const key = `${name} ${disk ? 'disk cache' : 'memory only'}`;
        (rows[key] ??= []).push(await timedStats(tfs, `/acme/big/${name}`));
      }
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  emu.stop();
  console.log(`stat of a ${LINES}-line file, ms; ${runs} runs; first call, then the median of ${LATER} later calls`);
  for (const [key, rs] of Object.entries(rows)) {
    console.log(`${key.padEnd(32)} first ${spread(rs.map((r) => r.first))}`);
    console.log(`${''.padEnd(32)} later ${spread(rs.map((r) => r.later))}, worst ${fmt(Math.max(...rs.map((r) => r.worst)))}`);
  }
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
