#!/usr/bin/env node
// Counts what an instance's own content and a peer's entries come through (not a timing: the
// targets are all kept and none lost). `rejoin`: 40 entries of its own (20 ignored files, 5 in
// an ignored directory, 5 links, 5 local copies of committed ignored files, 5 local empty
// directories), then three rounds of the server ending the session (closed, dropped, closed) and
// a join of the same change; counts the entries reading as written after each join. `beside`: 20
// files of its own under paths where a peer then writes tracked files (after it stops ignoring
// them); 10 removed, 5 moved to tracked paths, 5 to ignored ones; counts the peer's entries the
// document still holds, and the moved files that reached it.
//
//   node bench/own_files/run.js [build-dir] [--runs N]
'use strict';
const path = require('node:path');
const { parseArgs, startEmulator } = require('../driver');

const { runs, buildDir } = parseArgs(3);
process.env.TOLV_ADDON = path.join(buildDir, 'tolv.node');
const { TolvFileSystem } = require('../..');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, pred, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await pred()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(10);
  }
}

async function main() {
  const emu = await startEmulator();
  const config = { org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: emu.endpoints.api_base_url, vcsUrl: emu.endpoints.grpc_url };
  let seq = 0;
  const docText = (files, p) => files[p] && Buffer.from(files[p].content_base64, 'base64').toString();
  const joined = async (files) => {
    const name = `own-${seq++}`;
    const repo = await emu.ctl('POST', '/repos', { org: 'acme', name, files });
    const fs = new TolvFileSystem(config);
    await fs.editChange(name, null, repo.head_change_id, true);
    const session = (await emu.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
    const at = (p) => `/acme/${name}/${p}`;
    const doc = async () => (await emu.ctl('GET', `/mp/${session}`)).files;
    return { name, repo, fs, session, at, doc };
  };
  const read = (fs, p) => fs.readText(p).catch(() => null);

  const rejoin = async () => {
    const seed = { '.gitignore': '*.log\nout/\n', 'a.txt': 'a' };
    for (let i = 0; i < 5; i++) seed[`c${i}.log`] = `committed ${i}`;
    const s = await joined(seed);
    const checks = [];
    for (let i = 0; i < 20; i++) {
      await s.fs.writeText(s.at(`x${i}.log`), `own ${i}`);
      checks.push(async () => (await read(s.fs, s.at(`x${i}.log`))) === `own ${i}`);
    }
    for (let i = 0; i < 5; i++) {
      await s.fs.writeText(s.at(`out/k/z${i}.txt`), `out ${i}`);
      checks.push(async () => (await read(s.fs, s.at(`out/k/z${i}.txt`))) === `out ${i}`);
      await s.fs.symlink('a.txt', s.at(`l${i}.log`));
      checks.push(async () => (await s.fs.readlink(s.at(`l${i}.log`)).catch(() => null)) === 'a.txt');
      await s.fs.writeText(s.at(`c${i}.log`), `local copy ${i}`);
      checks.push(async () => (await read(s.fs, s.at(`c${i}.log`))) === `local copy ${i}`);
      await s.fs.mkdir(s.at(`fresh${i}`), false);
      checks.push(async () => JSON.stringify(await s.fs.readdir(s.at(`fresh${i}`)).catch(() => null)) === '[]');
    }
    let kept = 0;
    let written = 0;
    for (const body of [{}, { terminate: true }, {}]) {
      const seen = [];
      const sub = s.fs.mpSubscribe(s.name, (e) => seen.push(e));
      await emu.ctl('POST', `/mp/${s.session}/close`, body);
      await until('the session-error event', () => seen.some((e) => e.type === 'session-error'));
      sub.unsubscribe();
      await s.fs.editChange(s.name, null, s.repo.head_change_id, true);
      for (const check of checks) if (await check()) kept++;
      written += checks.length;
    }
    return `${kept}/${written}`;
  };

  const beside = async () => {
    const s = await joined({ '.gitignore': '*.log\n', 'a.txt': 'a' });
    const peerFiles = { '.gitignore': '*.tmp\n' };
    for (let i = 0; i < 20; i++) {
      await s.fs.writeText(s.at(`d/p${i}.log`), `mine ${i}`);
      peerFiles[`d/p${i}.log`] = `peer ${i}`;
    }
    await emu.ctl('POST', `/mp/${s.session}/edit`, { files: peerFiles });
    await until('the rules in the view', async () => (await read(s.fs, s.at('.gitignore'))) === '*.tmp\n');
    for (let i = 0; i < 10; i++) await s.fs.rm(s.at(`d/p${i}.log`)).catch(() => {});
    for (let i = 10; i < 15; i++) await s.fs.mv(s.at(`d/p${i}.log`), s.at(`t${i}.log`)).catch(() => {});
    for (let i = 15; i < 20; i++) await s.fs.mv(s.at(`d/p${i}.log`), s.at(`i${i}.tmp`)).catch(() => {});
    await sleep(200);
    const files = await s.doc();
    let lost = 0;
    for (let i = 0; i < 20; i++) if (docText(files, `d/p${i}.log`) !== `peer ${i}`) lost++;
    let shared = 0;
    for (let i = 10; i < 15; i++) if (docText(files, `t${i}.log`) === `mine ${i}`) shared++;
    return `${lost}/20 lost, ${shared}/5 moved in`;
  };

  console.log('case     per run');
  for (const [kind, run] of [['rejoin', rejoin], ['beside', beside]]) {
    const cells = [];
    for (let r = 0; r < runs; r++) cells.push(await run());
    console.log(`${kind.padEnd(8)} ${cells.join('  ')}`);
  }
  emu.stop();
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
