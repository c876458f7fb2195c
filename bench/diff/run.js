#!/usr/bin/env node
// Line diff of two files with scattered edits, at 10 000, 100 000 and 1 000 000 lines:
// tolv_line_diff against `git diff --no-index --histogram` and GNU diff, on the same files in
// the same run.
//
//   node bench/diff/run.js [build-dir] [--runs N]
//
// Then, when it is built, bench_diff compares the in-memory diff with libgit2's in the same
// process (see diff_bench.cpp).
//
// Every tool runs as a whole process that reads the two files, diffs them and writes the
// changes without context lines to a pipe that is drained and discarded; the tools take turns
// run by run, in a rotating order. Prints the median wall time of each, the ratio peer / tolv
// (above 1 means tolv is faster) and the number of lines each reports removed and added.
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, builtTool, seededRandom, median } = require('../driver');

const { runs, buildDir } = parseArgs(21);
const tool = builtTool(buildDir, 'diff', 'tolv_line_diff');

// Code-like text: mostly distinct lines, with blank lines and closing braces repeated often;
// in the copy about one line in a hundred is changed, deleted or preceded by a new line.
// The same seed for every size, so the smaller files are not prefixes of the larger ones.
function makeFiles(lines) {
  const random = seededRandom(0x2545f491);
  const base = [];
  for (let i = 0; i < lines; i++) {
    const kind = random(20);
    if (kind === 0) base.push('');
    else if (kind === 1) base.push('    }');
    else base.push(`    value_${random(1000000)} = compute(${i}, ${random(97)});`);
  }
  const edited = [];
  let edits = 0;
  for (const line of base) {
    if (random(100) === 0) {
      edits++;
      const what = random(3);
      if (what === 0) {
        edited.push(`    edited_${random(1000000)}();`);
        continue;
      }
      if (what === 1) continue;
      edited.push(`    inserted_${random(1000000)}();`);
    }
    edited.push(line);
  }
  return { old: base.join('\n') + '\n', new: edited.join('\n') + '\n', edits };
}

const gitEnv = { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null', LC_ALL: 'C' };
const names = ['tolv', 'git', 'gnu'];

function peers(oldFile, newFile) {
  return {
    tolv: [tool, [oldFile, newFile], process.env],
    git: ['git', ['diff', '--no-index', '--histogram', '--no-color', '--no-ext-diff', '-U0', oldFile, newFile], gitEnv],
    gnu: ['diff', ['-U0', oldFile, newFile], { ...process.env, LC_ALL: 'C' }],
  };
}

function runOnce(peer, name, dir) {
  const [cmd, argv, env] = peer;
  const start = process.hrtime.bigint();
  const r = spawnSync(cmd, argv, { env, cwd: dir, maxBuffer: 1 << 30, encoding: 'buffer' });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (r.error) throw r.error;
  if (r.status !== 1) throw new Error(`${name} exited with ${r.status}: ${r.stderr}`);
  return { ms, out: r.stdout };
}

function changedLines(out) {
  let removed = 0;
  let added = 0;
  for (const line of out.toString('latin1').split('\n')) {
    if (line.startsWith('---') || line.startsWith('+++')) continue;
    if (line.startsWith('-')) removed++;
    else if (line.startsWith('+')) added++;
  }
  return { removed, added };
}

const labels = {
  tolv: 'tolv_line_diff',
  git: 'git diff --no-index --histogram',
  gnu: 'GNU diff',
};
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-diff-bench-'));
try {
  for (const lines of [10000, 100000, 1000000]) {
    const files = makeFiles(lines);
    const oldFile = path.join(dir, `old-${lines}.txt`);
    const newFile = path.join(dir, `new-${lines}.txt`);
    fs.writeFileSync(oldFile, files.old);
    fs.writeFileSync(newFile, files.new);
    const p = peers(oldFile, newFile);
    const n = lines >= 1000000 ? Math.max(5, Math.ceil(runs / 2)) : runs;
    const times = { tolv: [], git: [], gnu: [] };
    const last = {};
    for (const name of names) runOnce(p[name], name, dir);
    for (let i = 0; i < n; i++) {
      for (let k = 0; k < names.length; k++) {
        const name = names[(i + k) % names.length];
        const r = runOnce(p[name], name, dir);
        times[name].push(r.ms);
        last[name] = r.out;
      }
    }
    const ours = median(times.tolv);
    console.log(`${lines} lines, ${files.edits} scattered edits; ${n} runs each, median wall time`);
    for (const name of names) {
      const ms = median(times[name]);
      const c = changedLines(last[name]);
      const ratio = name === 'tolv' ? '' : `  ratio ${(ms / ours).toFixed(2)}x`;
      console.log(`  ${labels[name].padEnd(32)} ${ms.toFixed(2).padStart(9)} ms (-${c.removed} +${c.added} lines)${ratio}`);
    }
  }
} finally {
  if (!process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true });
  else console.log(dir);
}

const inProcess = path.join(buildDir, 'bench', 'diff', 'bench_diff');
if (fs.existsSync(inProcess)) {
  console.log('\nin-process diff against libgit2 (bench_diff)');
  const r = spawnSync(inProcess, ['--benchmark_filter=^diff/'], { stdio: 'inherit' });
  if (r.status !== 0) process.exit(r.status ?? 1);
}
