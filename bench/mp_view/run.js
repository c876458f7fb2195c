#!/usr/bin/env node
// Counts the calls that fail when fired beside multiplayer switches (not a timing: the target is
// 0): `leave`, reads (readText, readdir, stat, exists) fired along a switch from a session to
// single-player, 25 a round; `rejoin`, reads and namespace calls fired along the join of a
// session again after its server closed it and a write was refused, 13 a round. Each run is
// four rounds against one emulator process.
//
//   node bench/mp_view/run.js [build-dir] [--runs N]
'use strict';
const path = require('node:path');
const { parseArgs, startEmulator } = require('../driver');

const { runs, buildDir } = parseArgs(3);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ROUNDS = 4;

// Reads of the repository's deep paths; a failure is a rejected call or a listing that is
// neither change's.
function reads(fs, name, failed) {
  const at = (p) => `/acme/${name}/${p}`;
  const call = async (f, ok) => {
    try {
      if (!ok(await f())) failed.n++;
    } catch {
      failed.n++;
    }
  };
  return [
    call(() => fs.readText(at('d/e/f.txt')), (t) => t === 'A of f' || t === 'B of f'),
    call(() => fs.readdir(at('d/e')), (l) => l.includes('f.txt') && l.includes('g.txt')),
    call(() => fs.stat(at('d/e/f.txt')), (s) => s.size === 6),
    call(() => fs.readdir(at('')), (l) => l.includes('d') && l.includes('top.txt')),
    call(() => fs.exists(at('d/e/f.txt')), (e) => e === true),
  ];
}

async function main() {
  const emu = await startEmulator();
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: emu.endpoints.api_base_url, vcsUrl: emu.endpoints.grpc_url };
  let seq = 0;
  const twoChanges = async () => {
    const name = `view-${seq++}`;
    const repo = await emu.ctl('POST', '/repos', { org: 'acme', name, files: { 'd/e/f.txt': 'A of f', 'd/e/g.txt': 'A of g', 'top.txt': 'A top' } });
    const B = (await emu.ctl('POST', `/repos/${repo.id}/changes`, { files: { 'd/e/f.txt': 'B of f', 'd/e/g.txt': 'B of g', 'top.txt': 'B top' } })).change_id;
    return { name, repo, A: repo.head_change_id, B };
  };
  const leave = async () => {
    const { name, A, B } = await twoChanges();
    const fs = new TolvFileSystem(config);
    const failed = { n: 0 };
    let made = 0;
    for (let round = 0; round < ROUNDS; round++) {
      await fs.editChange(name, null, A, true);
      await fs.readText(`/acme/${name}/d/e/f.txt`);
      const switched = fs.editChange(name, null, round % 2 ? A : B, false);
      const fired = [];
      for (const ms of [0, 1, 3, 6, 10]) {
        if (ms) await sleep(ms);
        fired.push(...reads(fs, name, failed));
      }
      made += fired.length;
      await Promise.all([switched.catch(() => failed.n++), ...fired]);
    }
    return { made, failed: failed.n };
  };
  const rejoin = async () => {
    const { name, repo, A } = await twoChanges();
    const fs = new TolvFileSystem(config);
    const failed = { n: 0 };
    let made = 0;
    for (let round = 0; round < ROUNDS; round++) {
      await fs.editChange(name, 'main', null, true);
      await fs.readText(`/acme/${name}/d/e/f.txt`);
      const session = (await emu.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id && s.change_id === A).session;
      await emu.ctl('POST', `/mp/${session}/close`, {});
      // Until the instance knows the connection is gone: the write of an existing file is
      // refused.
      for (let n = 0; ; n++) {
        try {
          await fs.writeText(`/acme/${name}/d/e/g.txt`, `probe ${n}`);
        } catch {
          break;
        }
      }
      const ns = async (f) => f().catch(() => failed.n++);
      const fired = [
        ...reads(fs, name, failed),
        ...reads(fs, name, failed),
        ns(() => fs.mkdir(`/acme/${name}/made-${round}/x`, true)),
        ns(() => fs.readdir(`/acme/${name}/d`)),
        ns(() => fs.stat(`/acme/${name}/top.txt`)),
      ];
      made += fired.length;
      await Promise.all([fs.editChange(name, 'main', null, true).catch(() => failed.n++), ...fired]);
    }
    return { made, failed: failed.n };
  };
  console.log('case     calls failed / made, per run');
  for (const [kind, run] of [['leave', leave], ['rejoin', rejoin]]) {
    const cells = [];
    for (let r = 0; r < runs; r++) {
      const { made, failed } = await run();
      cells.push(`${failed}/${made}`);
    }
    console.log(`${kind.padEnd(8)} ${cells.join('  ')}`);
  }
  emu.stop();
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
