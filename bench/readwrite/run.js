#!/usr/bin/env node
// Warm reads of a repository while the same repository is written, next to the same reads while
// another repository is written (the control), in one run against one emulator process.
//
// One instance; readers loop on `readText` of the 50 files in the root of repository "same"
// (warm: each was read before, and both repositories were written for a second); writers loop
// on `writeText` of a file of their own in `up/` of "same" or of "other" (new content every
// time). Each phase runs for --seconds (default 3)
// with 1 and with 16 readers: no writer, 1 and 4 writers in the same repository, 1 and 4 in the
// other one. Reported per phase: reads a second and read latency p50/p99/max, writes a second;
// then, per run, the same-repository figures against the control's for 1 reader / 1 writer and
// 16 readers / 4 writers (read rate ratio, goal >= 0.5; p99 ratio, goal <= 5). Figures: median
// of the runs and their spread (min-max).
//
//   node bench/readwrite/run.js [build-dir] [--runs N] [--seconds S]
'use strict';
const path = require('node:path');
const { parseArgs, median, startEmulator, option } = require('../driver');

const seconds = Number(option('--seconds', '3'));
const { runs, buildDir } = parseArgs(3);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');

const FILES = 50;
const PHASES = [];
for (const readers of [1, 16]) {
  PHASES.push({ readers, writers: 0, repo: null });
  for (const writers of [1, 4]) {
    for (const repo of ['same', 'other']) PHASES.push({ readers, writers, repo });
  }
}
const label = (p) => `${p.readers} readers, ${p.writers ? `${p.writers} writers in ${p.repo}` : 'no writer'}`;

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

async function phase(fs, run, p, ms = seconds * 1000) {
  const end = Date.now() + ms;
  const latencies = [];
  let writes = 0;
  const reader = async (r) => {
    for (let i = r; Date.now() < end; i++) {
      const t0 = process.hrtime.bigint();
      await fs.readText(`/acme/same${run}/f${i % FILES}.txt`);
      latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  };
  const writer = async (w) => {
    for (let i = 0; Date.now() < end; i++) {
      await fs.writeText(`/acme/${p.repo}${run}/up/c${w}.txt`, `writer ${w} round ${i}\n`);
      writes++;
    }
  };
  const t0 = Date.now();
  await Promise.all([
    ...Array.from({ length: p.readers }, (_, r) => reader(r)),
    ...Array.from({ length: p.writers }, (_, w) => writer(w)),
  ]);
  const wall = (Date.now() - t0) / 1000;
  latencies.sort((a, b) => a - b);
  return {
    rate: latencies.length / wall,
    p50: quantile(latencies, 0.5),
    p99: quantile(latencies, 0.99),
    max: latencies[latencies.length - 1],
    writeRate: writes / wall,
  };
}

const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');
const spread = (xs, digits = 0) =>
  `${fmt(median(xs), digits)} (${fmt(Math.min(...xs), digits)}-${fmt(Math.max(...xs), digits)})`;

async function main() {
  const emu = await startEmulator();
  const results = PHASES.map(() => []);
  const goals = { '1/1': [], '16/4': [] };
  try {
    for (let run = 0; run < runs; run++) {
      const files = {};
      for (let i = 0; i < FILES; i++) files[`f${i}.txt`] = `file ${i}\n`.repeat(20);
      for (let w = 0; w < 4; w++) files[`up/c${w}.txt`] = 'first\n';
      for (const name of ['same', 'other']) {
        await emu.ctl('POST', '/repos', { org: 'acme', name: `${name}${run}`, files });
      }
      const fs = new TolvFileSystem({
        org: 'acme',
        apiKey: 'k-acme',
        repos: [],
        apiBaseUrl: emu.endpoints.api_base_url,
        vcsUrl: emu.endpoints.grpc_url,
      });
      // Warm: every file read once, a first write in each repository (its change exists).
      for (let i = 0; i < FILES; i++) await fs.readText(`/acme/same${run}/f${i}.txt`);
      // The first second of writing is slower wherever it goes (the code paths warm up): it is
      // spent here, in both repositories, and not measured.
      for (const repo of ['same', 'other']) await phase(fs, run, { readers: 1, writers: 4, repo }, 1000);
      const byPhase = {};
      // Every other run measures the control first, so that neither side always follows the
      // other.
      const swap = (i) => (PHASES[i].repo === 'same' ? i + 1 : PHASES[i].repo === 'other' ? i - 1 : i);
      const order = PHASES.map((_, i) => (run % 2 ? swap(i) : i));
      for (const i of order) {
        const p = PHASES[i];
        const r = await phase(fs, run, p);
        results[i].push(r);
        byPhase[`${p.readers}/${p.writers}/${p.repo}`] = r;
      }
      for (const [key, readers, writers] of [['1/1', 1, 1], ['16/4', 16, 4]]) {
        const same = byPhase[`${readers}/${writers}/same`];
        const other = byPhase[`${readers}/${writers}/other`];
        goals[key].push({ rate: same.rate / other.rate, p99: same.p99 / other.p99 });
      }
    }
  } finally {
    emu.stop();
  }
  console.log(`warm readText of ${FILES} root files beside writeText loops, ${seconds} s a phase, ` +
    `${runs} runs: median (min-max)`);
  for (let i = 0; i < PHASES.length; i++) {
    const rs = results[i];
    console.log(`${label(PHASES[i]).padEnd(36)} reads/s ${spread(rs.map((r) => r.rate))}, ` +
      `p50 ms ${spread(rs.map((r) => r.p50), 2)}, p99 ms ${spread(rs.map((r) => r.p99), 2)}, ` +
      `max ms ${spread(rs.map((r) => r.max), 1)}, writes/s ${spread(rs.map((r) => r.writeRate), 1)}`);
  }
  for (const [key, gs] of Object.entries(goals)) {
    console.log(`readers/writers ${key}, same repository against the other: ` +
      `read rate x${spread(gs.map((g) => g.rate), 2)} (goal >= 0.5), ` +
      `read p99 x${spread(gs.map((g) => g.p99), 2)} (goal <= 5)`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
