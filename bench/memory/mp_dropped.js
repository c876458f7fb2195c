#!/usr/bin/env node
// Memory of multiplayer instances that are dropped: each instance joins the session of one
// 3 000-file document, reads a file and is dropped; after every 50 the garbage collector runs
// and the resident set is printed. What a dropped instance held should come back, so the
// resident set levels off.
//
//   node --expose-gc bench/memory/mp_dropped.js [--instances N] [--files N] [--single]
//
// --single joins no session (the single-player baseline).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { setup, clientConfig } = require('../../emulator/testing');
const { TolvFileSystem } = require(path.join(__dirname, '..', '..'));

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : dflt;
};
const instances = arg('--instances', 200);
const files = arg('--files', 3000);
const single = process.argv.includes('--single');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssMiB = () => {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return Math.round(Number(m[1]) / 1024);
};

(async () => {
  if (typeof gc !== 'function') throw new Error('run with --expose-gc');
  const h = await setup();
  const tree = {};
  for (let i = 0; i < files; i++) tree[`dir${i % 50}/file${i}.txt`] = `content of file ${i}\n`.repeat(4);
  await h.ctl('POST', '/repos', { org: 'acme', name: 'doc', files: tree });
  const config = clientConfig(h);
  const rows = [];
  for (let n = 1; n <= instances; n++) {
    let vfs = new TolvFileSystem(config);
    if (!single) await vfs.editChange('doc', 'main', null, true);
    await vfs.readText('/acme/doc/dir1/file1.txt');
    vfs = null;
    if (n % 50 === 0) {
      for (let i = 0; i < 5; i++) {
        gc();
        await sleep(100);
      }
      rows.push([n, rssMiB()]);
      if (process.env.SHOW_DIRS) console.log(fs.readdirSync(require("node:os").tmpdir()).filter((d) => d.includes(`-${process.pid}-`)).length, "dirs");
      const m = process.memoryUsage();
      console.log(`${n} instances: RSS ${rssMiB()} MiB (JS heap ${Math.round(m.heapUsed / 2 ** 20)} MiB, external ${Math.round(m.external / 2 ** 20)} MiB)`);
    }
  }
  if (process.env.SETTLE_MS) {
    await sleep(Number(process.env.SETTLE_MS));
    gc();
    await sleep(200);
    console.log(`after ${process.env.SETTLE_MS} ms: RSS ${rssMiB()} MiB`);
  }
  await h.close();
  console.log(JSON.stringify(rows));
  process.exit(0);
})();
