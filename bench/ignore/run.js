#!/usr/bin/env node
// Ignore decisions for 100 000 repository paths with the built-in global rules plus a
// 200-line .gitignore, on the same paths and rules in the same run:
//   - tolv_ignore_check (our matcher, timed in its process around the decisions alone);
//   - the npm package `ignore`, in this process on the same rules, also timed around the
//     decisions alone (its instances are built and their rules compiled before the clock
//     starts, afresh each run, so its cache of parent-directory answers starts empty as
//     tolv's matchers start without one);
//   - `git check-ignore --stdin` as a whole process. Its time is mostly the file system, not
//     matching: it probes the work tree for every path (with 100 000 paths, strace -c -f
//     counts about 34 failed newfstatat calls per path) and writes each answer with its own
//     write call, so its figure is what a git-based answer costs, not a matcher's speed.
//
//   node bench/ignore/run.js [build-dir] [--runs N]
//
// The peers run alternately, run by run, in rotating order. git gets the .gitignore at the
// top of an empty repository and the built-in rules as its excludes file; `ignore` gets the
// .gitignore as one instance and the built-in rules with the guard line as another, asked
// in that order, case-sensitive as git on Linux. Prints the median times, decisions per
// second, the ratios (above 1 means tolv is faster) and how many paths each peer answers
// differently from git (git decides parent directories first, tolv the path first, so a
// whitelisted file below an ignored directory would count as a difference).
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, builtTool, seededRandom, median } = require('../driver');
const ignore = require('ignore');

const { runs, buildDir } = parseArgs(11);
const tool = builtTool(buildDir, 'ignore', 'tolv_ignore_check');

// Every run sees the same input.
const random = seededRandom(0x1b873593);
const pick = (list) => list[random(list.length)];

// A .gitignore of 200 lines in the style of the common templates (build output, languages,
// tools), with project-specific rules of every shape after them.
const common = `# Build output
/build/
/dist/
out/
target/
bin/
obj/
*.o
*.a
*.so
*.so.*
*.dylib
*.exe
*.dll
*.class
*.jar

# Python
__pycache__/
*.py[cod]
*$py.class
*.egg-info/
.eggs/
.pytest_cache/
.mypy_cache/
.tox/
.coverage
.coverage.*
htmlcov/
.venv/
venv/

# Node
node_modules/
npm-debug.log*
yarn-debug.log*
yarn-error.log*
.next/
coverage/
*.tsbuildinfo
.eslintcache

# Logs and scratch files
*.log
logs/
*.tmp
*.bak
*.orig
*.rej
tmp/

# Environment
.env
.env.local
.env.*.local
!.env.example

# Editors
.vscode/*
!.vscode/settings.json
!.vscode/extensions.json
*.code-workspace
.history/

# Go, Rust, Java
vendor/
*.test
**/*.rs.bk
.gradle/
**/build/generated/
!gradle/wrapper/gradle-wrapper.jar

# C and C++
CMakeFiles/
CMakeCache.txt
cmake_install.cmake
compile_commands.json
*.gch
*.d

# Miscellaneous
*.pid
*.sqlite
.terraform/
*.tfstate
*.tfstate.*
.cache/
docs/_build/
**/fixtures/generated/**
src/**/*.generated.ts
/config/local.*.json

# Project rules
`.split('\n');
const gitignore = common.slice(0, -1);
for (let i = 0; gitignore.length < 200; i++) {
  const shapes = [
    `/services/svc${i}/tmp/`,
    `*.gen${i}`,
    `data/cache${i}/`,
    `report-${i}-*.html`,
    `!report-${i}-final.html`,
    `**/snapshots${i}/*.snap`,
    `assets/img${i}/*.[pP][nN][gG]`,
    `module${i}.lock`,
    `packages/*/out${i}/`,
    `scratch${i}_?.txt`,
  ];
  gitignore.push(shapes[i % shapes.length]);
}
if (gitignore.length !== 200) throw new Error('the .gitignore must have 200 lines');

// 100 000 distinct file paths of a large repository, in the order of a tree walk.
const dirNames = ['src', 'lib', 'test', 'tests', 'docs', 'build', 'dist', 'node_modules',
  'services', 'packages', 'scripts', 'config', 'assets', 'data', 'tools', '.vscode', '.idea',
  'vendor', 'target', 'internal', 'cmd', 'web', 'api', '__pycache__', 'components', 'utils',
  'fixtures', 'generated', 'logs', 'tmp', 'out', 'img', '.direnv', 'snapshots', 'core'];
const fileNames = ['index', 'main', 'util', 'helpers', 'README', 'config', 'report-3-final',
  'report-13-x', 'module7', 'scratch9_a', 'app', 'server', 'client', 'types', 'schema', 'core',
  'Thumbs', '.DS_Store', '.env', 'notes', 'data', 'test_main', 'workspace'];
const extensions = ['.c', '.h', '.cpp', '.py', '.pyc', '.js', '.ts', '.generated.ts', '.json',
  '.md', '.log', '.o', '.swp', '.tmp', '.class', '.rs', '.go', '.png', '.PNG', '.snap', '.gen4',
  '.lock', '.html', '.txt', '', '~', '.bak', '.d', '.xml'];
const paths = new Set();
while (paths.size < 100000) {
  const depth = 1 + random(6);
  const parts = [];
  for (let d = 1; d < depth; d++) {
    const r = random(10);
    parts.push(r < 7 ? pick(dirNames) : r < 9 ? `svc${random(40)}` : `pkg${random(200)}`);
  }
  parts.push(pick(fileNames) + pick(extensions));
  paths.add(parts.join('/'));
}
const pathList = [...paths].sort();

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-ignore-bench-'));
try {
  const repo = path.join(work, 'repo');
  const gitEnv = { ...process.env, HOME: work, XDG_CONFIG_HOME: work, GIT_CONFIG_NOSYSTEM: '1' };
  const init = spawnSync('git', ['init', '-q', repo], { env: gitEnv });
  if (init.status !== 0) throw new Error(`git init failed: ${init.stderr}`);
  const gitignoreFile = path.join(repo, '.gitignore');
  fs.writeFileSync(gitignoreFile, gitignore.join('\n') + '\n');
  const defaultsFile = path.join(work, 'default.tolvignore');
  const defaults = spawnSync(tool, ['--print-default-rules'], { maxBuffer: 1 << 20 });
  if (defaults.status !== 0) throw new Error('tolv_ignore_check --print-default-rules failed');
  fs.writeFileSync(defaultsFile, defaults.stdout);
  const input = Buffer.from(pathList.join('\n') + '\n');

  const runGit = () => spawnSync('git', ['-c', `core.excludesFile=${defaultsFile}`,
    'check-ignore', '--stdin'], { cwd: repo, env: gitEnv, input, maxBuffer: 1 << 28 });
  const runTolv = () => spawnSync(tool, [gitignoreFile, '--timing'],
    { input, maxBuffer: 1 << 28 });
  // The same two layers as tolv: the repository's .gitignore decides first, the global rules
  // (ending with the guard that keeps .tolvignore files) where it has no answer.
  const globalText = defaults.stdout.toString() + '!.tolvignore\n';
  const runIgnore = () => {
    const root = ignore({ ignorecase: false }).add(gitignore.join('\n') + '\n');
    const global = ignore({ ignorecase: false }).add(globalText);
    // Compiles every rule before the clock starts (the package builds its expressions on
    // first use); the path is not one of the measured ones.
    root.ignores('warm-up.none');
    global.ignores('warm-up.none');
    const ignored = [];
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    for (const p of pathList) {
      const r = root.test(p);
      if (r.ignored || (!r.unignored && global.ignores(p))) ignored.push(p);
    }
    const ns = Number(process.hrtime.bigint() - t0);
    const cpu = process.cpuUsage(c0);
    return { ns, cpuNs: (cpu.user + cpu.system) * 1000, ignored };
  };

  const gitTimes = [];
  const tolvTimes = [];
  const decideNs = [];
  const decideCpuNs = [];
  const ignoreNs = [];
  const ignoreCpuNs = [];
  let gitOut = null;
  let tolvOut = null;
  let ignoreOut = null;
  const peers = ['git', 'tolv', 'ignore'];
  for (let r = 0; r < runs; r++) {
    for (let k = 0; k < peers.length; k++) {
      const which = peers[(r + k) % peers.length];
      if (which === 'ignore') {
        const res = runIgnore();
        ignoreNs.push(res.ns);
        ignoreCpuNs.push(res.cpuNs);
        ignoreOut = res.ignored;
        continue;
      }
      const t0 = process.hrtime.bigint();
      const res = which === 'git' ? runGit() : runTolv();
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (which === 'git') {
        // check-ignore exits with 1 when no path is ignored; anything else is a failure.
        if (res.status !== 0 && res.status !== 1) throw new Error(`git: ${res.stderr}`);
        gitTimes.push(ms);
        gitOut = res.stdout.toString();
      } else {
        if (res.status !== 0) throw new Error(`tolv_ignore_check: ${res.stderr}`);
        tolvTimes.push(ms);
        tolvOut = res.stdout.toString();
        const m = /decide_ns (\d+) decide_cpu_ns (\d+)/.exec(res.stderr.toString());
        if (!m) throw new Error('tolv_ignore_check printed no decide_ns');
        decideNs.push(Number(m[1]));
        decideCpuNs.push(Number(m[2]));
      }
    }
  }
  const n = pathList.length;
  const gitSet = new Set(gitOut.split('\n').filter(Boolean));
  const tolvSet = new Set(tolvOut.split('\n').filter(Boolean));
  const ignoreSet = new Set(ignoreOut);
  const differ = (set) => pathList.filter((p) => gitSet.has(p) !== set.has(p)).length;

  const rate = (ms) => Math.round(n / (ms / 1000)).toLocaleString('en-US');
  const gitMs = median(gitTimes);
  const tolvMs = median(tolvTimes);
  const decideMs = median(decideNs) / 1e6;
  const decideCpuMs = median(decideCpuNs) / 1e6;
  const ignoreMs = median(ignoreNs) / 1e6;
  const ignoreCpuMs = median(ignoreCpuNs) / 1e6;
  const load = os.loadavg()[0].toFixed(1);
  console.log(`paths: ${n}, .gitignore: ${gitignore.length} lines + built-in rules, runs: ${runs}, ` +
    `load average ${load} on ${os.cpus().length} CPUs`);
  // CPU time shows what one core does even when other work shares the machine; the package's
  // includes its process's helper threads (garbage collection), which work for it.
  console.log('decisions alone, in process (median wall clock; CPU time):');
  console.log(`  tolv (C++):        ${decideMs.toFixed(1)} ms (${rate(decideMs)} paths/s); ` +
    `${decideCpuMs.toFixed(1)} ms CPU (${rate(decideCpuMs)} paths/s), ${tolvSet.size} ignored`);
  console.log(`  npm ignore (node): ${ignoreMs.toFixed(1)} ms (${rate(ignoreMs)} paths/s); ` +
    `${ignoreCpuMs.toFixed(1)} ms CPU (${rate(ignoreCpuMs)} paths/s), ${ignoreSet.size} ignored`);
  console.log(`  ratio ignore / tolv: ${(ignoreMs / decideMs).toFixed(2)} wall clock, ` +
    `${(ignoreCpuMs / decideCpuMs).toFixed(2)} CPU`);
  console.log('whole processes (start, reading rules and paths, deciding, writing answers):');
  console.log(`  tolv_ignore_check:        ${tolvMs.toFixed(1)} ms (${rate(tolvMs)} paths/s)`);
  console.log(`  git check-ignore --stdin: ${gitMs.toFixed(1)} ms (${rate(gitMs)} paths/s), ` +
    `${gitSet.size} ignored; mostly failed file-system probes, not matching`);
  console.log(`  ratio git / tolv: ${(gitMs / tolvMs).toFixed(2)}`);
  console.log(`paths answered differently from git: tolv ${differ(tolvSet)}, ` +
    `npm ignore ${differ(ignoreSet)}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
