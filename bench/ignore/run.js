#!/usr/bin/env node
// Ignore decisions for 100 000 repository paths with the built-in global rules plus a
// 200-line .gitignore: tolv_ignore_check against `git check-ignore --stdin`, on the same paths
// and rules in the same run.
//
//   node bench/ignore/run.js [build-dir] [--runs N]
//
// Both tools run as whole processes that read the rules and the paths, decide every path and
// write the ignored ones to a pipe, alternating run by run. git gets the .gitignore at the top
// of an empty repository and the built-in rules as its excludes file. Prints the median wall
// time of each, path checks per second, the ratio git / tolv (above 1 means tolv is faster),
// tolv's in-process decision rate, and how many paths the two answer differently (git decides
// parent directories first, tolv the path first, so a whitelisted file below an ignored
// directory counts as a difference).
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, builtTool, seededRandom, median } = require('../driver');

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

  const gitTimes = [];
  const tolvTimes = [];
  const decideNs = [];
  let gitOut = null;
  let tolvOut = null;
  for (let r = 0; r < runs; r++) {
    for (const which of r % 2 === 0 ? ['git', 'tolv'] : ['tolv', 'git']) {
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
        const m = /decide_ns (\d+)/.exec(res.stderr.toString());
        if (m) decideNs.push(Number(m[1]));
      }
    }
  }
  const gitMs = median(gitTimes);
  const tolvMs = median(tolvTimes);
  const n = pathList.length;
  const gitSet = new Set(gitOut.split('\n').filter(Boolean));
  const tolvSet = new Set(tolvOut.split('\n').filter(Boolean));
  let differ = 0;
  for (const p of pathList) if (gitSet.has(p) !== tolvSet.has(p)) differ++;

  const rate = (ms) => Math.round(n / (ms / 1000)).toLocaleString('en-US');
  console.log(`paths: ${n}, .gitignore: ${gitignore.length} lines + built-in rules, runs: ${runs}`);
  console.log(`git check-ignore --stdin: ${gitMs.toFixed(1)} ms (${rate(gitMs)} paths/s), ` +
    `${gitSet.size} ignored`);
  console.log(`tolv_ignore_check:        ${tolvMs.toFixed(1)} ms (${rate(tolvMs)} paths/s), ` +
    `${tolvSet.size} ignored`);
  console.log(`ratio git / tolv: ${(gitMs / tolvMs).toFixed(2)}`);
  const decideMs = median(decideNs) / 1e6;
  console.log(`tolv decisions alone: ${decideMs.toFixed(1)} ms (${rate(decideMs)} paths/s)`);
  console.log(`paths answered differently: ${differ}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
