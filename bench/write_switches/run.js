#!/usr/bin/env node
// Counts what becomes of whole-file writes fired together with switches of their repository's
// change (scripts/lib/write_switches.js): per case and run, the writes split across two changes,
// rejected and missing, for single-player and multiplayer switches both ways, three multiplayer
// switches at once, writes made through a link from another repository (link-sp-sp,
// link-mp-mp), and writes waiting behind a join the session never (drop_sync) or only
// slowly (sync_delay_ms 2000) answers followed by a switch away. Each run is one round: six
// writers write until the switches have ended (8 writes for the joins), against one emulator
// process. Not a timing: the target is 0 / 0 / 0.
//
//   node bench/write_switches/run.js [build-dir] [--runs N] [--cases sp-sp,mp-3,join-drop,...]
'use strict';
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { parseArgs, startEmulator, option } = require('../driver');

const only = option('--cases', null);
const { runs, buildDir } = parseArgs(5);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');
const { CASES, LEADS, round, joinRound } = require('../../scripts/lib/write_switches');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const JOINS = { 'join-drop': { drop_sync: true }, 'join-slow': { sync_delay_ms: 2000 } };

async function main() {
  const emu = await startEmulator();
  const config = {
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: emu.endpoints.api_base_url,
    vcsUrl: emu.endpoints.grpc_url,
  };
  let instances = [];
  const env = {
    ctl: emu.ctl,
    open: () => {
      const fs = new TolvFileSystem(config);
      instances.push(fs);
      return fs;
    },
  };
  const cases = [...Object.keys(CASES), ...Object.keys(JOINS)].filter((c) => !only || only.split(',').includes(c));
  console.log('case        writes per run       split per run        rejected per run     missing per run');
  for (const kind of cases) {
    const rows = { split: [], rejected: [], missing: [] };
    const made = [];
    for (let run = 0; run < runs; run++) {
      const w = kind in JOINS ? await joinRound(env, JOINS[kind]) : await round(env, kind, { lead: LEADS[run % LEADS.length] });
      made.push(w.writes);
      for (const what of Object.keys(rows)) rows[what].push(w[what].length);
      if (process.env.VERBOSE) for (const what of Object.keys(rows)) for (const x of w[what]) console.log(`  ${kind} run ${run} ${what}: ${x}`);
      instances = [];
      gc();
    }
    const col = (xs) => xs.join(' ').padEnd(21);
    console.log(`${kind.padEnd(12)}${col(made)}${col(rows.split)}${col(rows.rejected)}${col(rows.missing)}`);
  }
  emu.stop();
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
