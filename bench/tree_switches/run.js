#!/usr/bin/env node
// Counts what becomes of tree operations and reads through links fired with switches
// (scripts/lib/tree_switches.js): per run, of 16 trials each, the `rm -r` and `cp -r` of a
// 24-file directory that landed split across two changes (or failed, or nowhere), on a
// single-player repository and on one in a session, switched to another change; and of the
// reads through links into a repository switching out of its session and back in (8 switches),
// those that failed. Not a timing: the target is 0.
//
//   node bench/tree_switches/run.js [build-dir] [--runs N] [--trials N]
'use strict';
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { parseArgs, startEmulator, option } = require('../driver');

const trials = Number(option('--trials', '16'));
const { runs, buildDir } = parseArgs(3);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');
const { OPS, LEADS, treeTrial, linkReads } = require('../../scripts/lib/tree_switches');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

async function main() {
  const emu = await startEmulator();
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: emu.endpoints.api_base_url, vcsUrl: emu.endpoints.grpc_url };
  let instances = [];
  const env = {
    ctl: emu.ctl,
    open: () => {
      const fs = new TolvFileSystem(config);
      instances.push(fs);
      return fs;
    },
  };
  console.log('case               wrong of made, per run (split/rejected/missing)');
  for (const session of [false, true]) {
    for (const op of Object.keys(OPS)) {
      const cells = [];
      for (let run = 0; run < runs; run++) {
        const n = { split: 0, rejected: 0, missing: 0 };
        for (let t = 0; t < trials; t++) {
          const v = await treeTrial(env, op, { session, lead: LEADS[t % LEADS.length], settleMs: 2000 });
          for (const k of Object.keys(n)) if (v[k]) n[k]++;
          if (process.env.VERBOSE) for (const k of Object.keys(n)) if (v[k]) console.log(`  ${op} run ${run} trial ${t} ${k}: ${v[k]}`);
          instances = [];
          gc();
        }
        cells.push(`${n.split}/${n.rejected}/${n.missing} of ${trials}`);
      }
      console.log(`${`${op} ${session ? 'session' : 'single'}`.padEnd(19)}${cells.join('   ')}`);
    }
  }
  const cells = [];
  for (let run = 0; run < runs; run++) {
    const { reads, failures } = await linkReads(env, { rounds: 8 });
    if (process.env.VERBOSE) for (const f of failures) console.log(`  link reads run ${run}: ${f}`);
    cells.push(`${failures.length} of ${reads}`);
    instances = [];
    gc();
  }
  console.log(`${'reads via links'.padEnd(19)}${cells.join('   ')}`);
  emu.stop();
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
