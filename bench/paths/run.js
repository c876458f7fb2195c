#!/usr/bin/env node
// Deep paths: `mkdir` with `recursive` of a new chain of 100, 200, 400 and 800 directories in a
// repository, on a new TolvFileSystem per run, against fs.promises.mkdir of the same chain
// under the system's temporary directory. The cost should grow with the depth: the last line
// gives the time at depth 800 over the time at depth 400 (about 2 when it is linear).
//
//   node bench/paths/run.js [build-dir] [--runs N]
//
// Timings are medians over the runs, with the least and the most in brackets.
'use strict';
const fsp = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, median, startEmulator } = require('../driver');

const { runs, buildDir } = parseArgs(5);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');

const depths = [100, 200, 400, 800];
const now = () => Number(process.hrtime.bigint()) / 1e6; // milliseconds
const chain = (depth) => Array.from({ length: depth }, (_, i) => `d${i}`).join('/');
const spread = (xs) => `${median(xs).toFixed(1)} ms [${Math.min(...xs).toFixed(1)}-${Math.max(...xs).toFixed(1)}]`;

async function main() {
  const emu = await startEmulator();
  try {
    await emu.ctl('POST', '/repos', { org: 'acme', name: 'deep', files: { 'README.md': 'deep\n' } });
    const tolv = Object.fromEntries(depths.map((d) => [d, []]));
    const local = Object.fromEntries(depths.map((d) => [d, []]));
    const ratios = [];
    for (let run = 0; run < runs; run++) {
      const fs = new TolvFileSystem({
        org: 'acme',
        apiKey: 'k-acme',
        repos: [],
        apiBaseUrl: emu.endpoints.api_base_url,
        vcsUrl: emu.endpoints.grpc_url,
      });
      // Opens the repository, so that every timing below is the chain's own.
      await fs.readdir('/acme/deep');
      const tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'tolv-paths-bench-'));
      try {
        for (const depth of depths) {
          // A chain of its own per depth and run: nothing of it exists before.
          let start = now();
          await fs.mkdir(`/acme/deep/r${run}-${depth}/${chain(depth)}`, true);
          tolv[depth].push(now() - start);
          start = now();
          await fsp.mkdir(path.join(tmp, `${depth}`, chain(depth)), { recursive: true });
          local[depth].push(now() - start);
        }
      } finally {
        await fsp.rm(tmp, { recursive: true, force: true });
      }
      ratios.push(tolv[800][run] / tolv[400][run]);
    }
    console.log(`mkdir -p, ${runs} runs (tolv | fs.promises on ${os.tmpdir()} | fs/tolv, above 1: tolv faster)`);
    for (const depth of depths) {
      const ratio = median(local[depth]) / median(tolv[depth]);
      console.log(`  depth ${String(depth).padStart(3)}: ${spread(tolv[depth])} | ${spread(local[depth])} | ${ratio.toFixed(1)}`);
    }
    console.log(`  time at depth 800 / depth 400: ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}]`);
  } finally {
    emu.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
