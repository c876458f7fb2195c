// Shared scaffolding of the benchmark drivers that run one of our tools against a peer tool as
// whole processes: the command line `[build-dir] [--runs N]`, finding the built tool, a
// deterministic random source for the generated input, and the median of the timings.
'use strict';
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// Parses `[build-dir] [--runs N]` from process.argv. The build directory defaults to
// $TOLV_BUILD_DIR, then "build", relative to the repository root.
function parseArgs(defaultRuns) {
  const args = process.argv.slice(2);
  let runs = defaultRuns;
  const runsAt = args.indexOf('--runs');
  if (runsAt >= 0) {
    runs = Number(args[runsAt + 1]);
    args.splice(runsAt, 2);
  }
  const buildDir = path.resolve(root, args[0] || process.env.TOLV_BUILD_DIR || 'build');
  return { runs, buildDir };
}

// The path of the built executable `target` under <build-dir>/bench/<subdir>; exits with
// status 2 and a hint when it has not been built.
function builtTool(buildDir, subdir, target) {
  const tool = path.join(buildDir, 'bench', subdir, target);
  if (!fs.existsSync(tool)) {
    console.error(`${tool} not found; build the target ${target} first`);
    process.exit(2);
  }
  return tool;
}

// A pseudo-random source (xorshift32) from a fixed seed, so every run sees the same input:
// random(n) is an integer in [0, n).
function seededRandom(seed) {
  let s = seed >>> 0;
  return function random(n) {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s % n;
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Starts the emulator in a child process (extra arguments after main.js) with the organisation
// "acme" (key "k-acme"); answers its endpoints, a control-API caller and a stop function.
async function startEmulator(args = []) {
  const { spawn } = require('node:child_process');
  const readline = require('node:readline');
  const child = spawn(process.execPath, ['--no-warnings', path.join(root, 'emulator', 'main.js'), ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`emulator exited with ${code}`)));
  });
  const endpoints = JSON.parse(line);
  const ctl = async (method, p, body) => {
    const res = await fetch(endpoints.control + p, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`control ${method} ${p}: ${await res.text()}`);
    return res.json();
  };
  await ctl('POST', '/orgs', { name: 'acme', keys: ['k-acme'] });
  return { endpoints, ctl, stop: () => child.stdin.end() };
}

// Takes `name VALUE` out of process.argv and answers VALUE, or `fallback` when it is absent.
function option(name, fallback) {
  const at = process.argv.indexOf(name);
  if (at < 0) return fallback;
  const v = process.argv[at + 1];
  process.argv.splice(at, 2);
  return v;
}

// This process's peak and current sizes from /proc/self/status (VmHWM, VmRSS, RssAnon, RssFile,
// RssShmem), in bytes.
function memoryStatus() {
  const out = {};
  for (const line of require('node:fs').readFileSync('/proc/self/status', 'utf8').split('\n')) {
    const m = /^(VmHWM|VmRSS|RssAnon|RssFile|RssShmem):\s+(\d+) kB/.exec(line);
    if (m) out[m[1]] = Number(m[2]) * 1024;
  }
  return out;
}

// Runs `main`, or `child` with the argument after "--child" when the driver started itself as a
// measured child process; either one's failure ends the process with status 1.
function runMainOrChild(main, child) {
  const at = process.argv.indexOf('--child');
  const run = at >= 0 ? child(process.argv[at + 1]) : main();
  run.catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = {
  parseArgs,
  builtTool,
  seededRandom,
  median,
  startEmulator,
  option,
  memoryStatus,
  runMainOrChild,
};
