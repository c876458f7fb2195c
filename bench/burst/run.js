// Many calls at once on a new instance, next to the same calls on a warm one.
//
//   node bench/burst/run.js [build-dir] [--runs N] [--calls 3000,20000] [--ulimit 1024]
//
// For each number of calls, each run starts a fresh node process (its descriptors counted alone)
// against one emulator (in a process of its own) holding four repositories of 50 files: a new
// instance makes that many concurrent readText calls spread over every file (cold), then the
// same calls again (warm). Reported per phase: rejections, requests by kind from the emulator's
// log, the peak of open descriptors (sampled from a worker thread every 2 ms), the descriptors
// still open 6 s after the cold burst (past the REST client's idle age), and wall time. With
// --ulimit the measured process runs under `ulimit -n` of that value; a count of -1 means the
// process could not list its own descriptors (it had none left). Prints the median and the
// spread (min-max) of the runs.
'use strict';
const path = require('node:path');
const { execFile } = require('node:child_process');
const { parseArgs, startEmulator, median } = require('../driver');

const REPOS = ['alpha', 'beta', 'gamma', 'delta'];
const FILES = 50;

function measured(addon, endpoints, calls) {
  return `
    const nodeFs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    const { TolvFileSystem } = require(${JSON.stringify(addon)});
    const endpoints = ${JSON.stringify(endpoints)};
    const ctl = async (method, p) => (await fetch(endpoints.control + p, { method })).json();
    const fds = () => { try { return nodeFs.readdirSync('/proc/self/fd').length; } catch { return -1; } };
    // Sampled off the JavaScript thread, which a burst keeps busy.
    const sampler = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const fs = require('node:fs');
      let peak = 0;
      // A host that cannot list a directory any more is told by a peak of -1.
      setInterval(() => {
        try { if (peak >= 0) peak = Math.max(peak, fs.readdirSync('/proc/self/fd').length); } catch { peak = -1; }
      }, 2);
      parentPort.on('message', () => { parentPort.postMessage(peak); peak = 0; });
    \`, { eval: true });
    const peak = () => new Promise((r) => { sampler.once('message', r); sampler.postMessage(0); });
    const repos = ${JSON.stringify(REPOS)};
    const burst = async (fs) => {
      await ctl('DELETE', '/log');
      await peak();
      const t0 = process.hrtime.bigint();
      const results = await Promise.allSettled(Array.from({ length: ${calls} }, (_, i) =>
        fs.readText('/acme/' + repos[i % repos.length] + '/f' + (Math.floor(i / repos.length) % ${FILES}) + '.txt')));
      const wall = Number(process.hrtime.bigint() - t0) / 1e6;
      const rejected = results.filter((r) => r.status === 'rejected');
      const requests = {};
      for (const e of await ctl('GET', '/log')) requests[e.method] = (requests[e.method] || 0) + 1;
      return { wall, rejected: rejected.length, reason: rejected[0] && rejected[0].reason.message,
               requests, peak: await peak() };
    };
    (async () => {
      const before = fds();
      const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [],
        apiBaseUrl: endpoints.api_base_url, vcsUrl: endpoints.grpc_url });
      const cold = await burst(fs);
      await new Promise((r) => setTimeout(r, 6000));
      cold.settled = fds();
      const warm = await burst(fs);
      let hostOk = true;
      try { nodeFs.readdirSync('/'); } catch { hostOk = false; }
      process.stdout.write(JSON.stringify({ before, cold, warm, hostOk }));
      process.exit(0);
    })();
  `;
}

function runMeasured(addon, endpoints, calls, limit) {
  const src = measured(addon, endpoints, calls);
  const cmd = limit ? ['bash', ['-c', `ulimit -n ${limit} && exec "$0" -e "$1"`, process.execPath, src]]
    : [process.execPath, ['-e', src]];
  return new Promise((resolve, reject) =>
    execFile(cmd[0], cmd[1], { maxBuffer: 1 << 24, timeout: 600000 }, (e, out, err) =>
      e ? reject(new Error(`${e.message}\n${err}`)) : resolve(JSON.parse(out))));
}

const spread = (xs) => `${median(xs)} (${Math.min(...xs)}-${Math.max(...xs)})`;

(async () => {
  const { runs, buildDir } = parseArgs(3);
  const args = process.argv.slice(2);
  const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
  const callCounts = (opt('--calls') || '3000,20000').split(',').map(Number);
  const limit = opt('--ulimit');
  const addon = path.join(buildDir, 'tolv.node');
  const emu = await startEmulator(['--page-size', '1000']);
  try {
    for (const name of REPOS) {
      const files = {};
      for (let i = 0; i < FILES; i++) files[`f${i}.txt`] = `${name} ${i}\n`;
      await emu.ctl('POST', '/repos', { org: 'acme', name, files });
    }
    for (const calls of callCounts) {
      const results = [];
      for (let r = 0; r < runs; r++) results.push(await runMeasured(addon, emu.endpoints, calls, limit));
      console.log(`=== ${calls} concurrent readText${limit ? ` (ulimit -n ${limit})` : ''}, ${runs} runs: median (min-max)`);
      for (const phase of ['cold', 'warm']) {
        const ps = results.map((x) => x[phase]);
        const kinds = [...new Set(ps.flatMap((p) => Object.keys(p.requests)))].sort();
        console.log(`${phase}: wall ms ${spread(ps.map((p) => Math.round(p.wall)))}, rejected ${spread(ps.map((p) => p.rejected))}` +
          `, peak fds ${spread(ps.map((p) => p.peak))}` +
          (phase === 'cold' ? `, settled fds ${spread(ps.map((p) => p.settled))} (before ${spread(results.map((x) => x.before))})` : ''));
        console.log(`  requests: ${kinds.map((k) => `${k} ${spread(ps.map((p) => p.requests[k] || 0))}`).join(', ')}`);
        const reason = ps.find((p) => p.reason);
        if (reason) console.log(`  first rejection: ${reason.reason}`);
      }
      console.log(`host's own readdirSync worked after the runs: ${results.every((x) => x.hostOk)}`);
    }
  } finally {
    emu.stop();
  }
})();
