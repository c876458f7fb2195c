#!/usr/bin/env node
// What a remote update costs a local write in a multiplayer session of a 4 000-file document:
// every update of the shared document resets the repository's inodes, so a writeText that
// meets one resolves its path again. Measured, in one run against one emulator process:
//   single-player   writeText of an existing file of a 4 000-file repository
//   session, quiet  the same in a multiplayer session nobody else edits
//   session, edited the same while a stock Yjs peer writes into the document every 20 ms
// Each run makes 100 sequential writes per setting; the extra latency is the edited session's
// against the quiet one. Timings: median and worst per run, then their spread over the runs.
//
//   node bench/resets/run.js [build-dir] [--runs N]
'use strict';
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { parseArgs, median, startEmulator } = require('../driver');

const { runs, buildDir } = parseArgs(3);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');
const { YjsPeer } = require('../../scripts/lib/yjs_peer');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const FILES = 4000;
const WRITES = 100;

async function timedWrites(fs, p) {
  const times = [];
  for (let i = 0; i < WRITES; i++) {
    const t0 = process.hrtime.bigint();
    await fs.writeText(p, `write ${i}`);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return { median: median(times), worst: Math.max(...times) };
}

async function main() {
  const emu = await startEmulator();
  const files = {};
  for (let i = 0; i < FILES; i++) files[`d${i % 40}/f${i}.txt`] = `file ${i}\n`;
  const config = () => ({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: emu.endpoints.api_base_url,
    vcsUrl: emu.endpoints.grpc_url,
  });
  const rows = { sp: [], quiet: [], edited: [] };
  for (let run = 0; run < runs; run++) {
    await emu.ctl('POST', '/repos', { org: 'acme', name: `sp${run}`, files });
    await emu.ctl('POST', '/repos', { org: 'acme', name: `mp${run}`, files });
    let fs = new TolvFileSystem(config());
    await fs.readText(`/acme/sp${run}/d1/f1.txt`);
    rows.sp.push(await timedWrites(fs, `/acme/sp${run}/d1/f1.txt`));

    const { changeOid } = await fs.editChange(`mp${run}`, 'main', null, true);
    await fs.readText(`/acme/mp${run}/d1/f1.txt`);
    await sleep(200);
    rows.quiet.push(await timedWrites(fs, `/acme/mp${run}/d1/f1.txt`));

    const res = await fetch(`${emu.endpoints.rest}/acme/mp${run}/changes/${changeOid}/mp`, {
      method: 'POST',
      headers: { authorization: 'Bearer k-acme' },
    });
    const { token, session_uri: uri } = await res.json();
    const peer = new YjsPeer(`${uri}?token=${token}`);
    await peer.opened;
    await sleep(500); // the peer has the document
    let edits = 0;
    const editing = setInterval(() => peer.write(`d2/f${2 + 40 * (edits++ % 10)}.txt`, `peer ${edits}`), 20);
    rows.edited.push(await timedWrites(fs, `/acme/mp${run}/d1/f1.txt`));
    clearInterval(editing);
    peer.close();
    fs = null;
    for (let i = 0; i < 5; i++) {
      gc();
      await sleep(20);
    }
  }
  emu.stop();

  const spread = (xs) => `${Math.min(...xs).toFixed(1)}-${Math.max(...xs).toFixed(1)}`;
  const show = (name, rs) =>
    console.log(`${name.padEnd(16)} median ${spread(rs.map((r) => r.median))} ms   worst ${spread(rs.map((r) => r.worst))} ms`);
  console.log(`writeText of an existing file, ${FILES}-file repository, ${WRITES} writes per run, ${runs} runs (spread over runs)`);
  show('single-player', rows.sp);
  show('session, quiet', rows.quiet);
  show('session, edited', rows.edited);
  const extraMedian = rows.edited.map((r, i) => r.median - rows.quiet[i].median);
  const extraWorst = rows.edited.map((r, i) => r.worst - rows.quiet[i].worst);
  console.log(`extra while a peer edits: median ${spread(extraMedian)} ms, worst ${spread(extraWorst)} ms`);
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
