#!/usr/bin/env node
// Line diff of two 100 000-line files with scattered edits: tolv_line_diff against
// `git diff --no-index --histogram`, on the same files in the same run.
//
//   node bench/diff/run.js [build-dir] [--runs N]
//
// Both tools run as whole processes that read the two files, diff them and write the changes
// to a pipe that is drained and discarded, alternating run by run. Prints the median wall time
// of each and the ratio git / tolv (above 1 means tolv is faster).
'use strict';
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs, builtTool, seededRandom, median } = require('../driver');

const { runs, buildDir } = parseArgs(21);
const tool = builtTool(buildDir, 'diff', 'tolv_line_diff');

// Every run diffs the same files.
const random = seededRandom(0x2545f491);

// Code-like text: mostly distinct lines, with blank lines and closing braces repeated often.
const LINES = 100000;
const base = [];
for (let i = 0; i < LINES; i++) {
  const kind = random(20);
  if (kind === 0) base.push('');
  else if (kind === 1) base.push('    }');
  else base.push(`    value_${random(1000000)} = compute(${i}, ${random(97)});`);
}
// About one line in a hundred is changed, deleted or preceded by a new line.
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

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-diff-bench-'));
const oldFile = path.join(dir, 'old.txt');
const newFile = path.join(dir, 'new.txt');
fs.writeFileSync(oldFile, base.join('\n') + '\n');
fs.writeFileSync(newFile, edited.join('\n') + '\n');

const gitEnv = { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null', LC_ALL: 'C' };
const peers = {
  tolv: [tool, [oldFile, newFile], process.env],
  git: ['git', ['diff', '--no-index', '--histogram', '--no-color', '--no-ext-diff', oldFile, newFile], gitEnv],
};

function runOnce(name) {
  const [cmd, argv, env] = peers[name];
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

const times = { tolv: [], git: [] };
let last = {};
runOnce('tolv');
runOnce('git');
for (let i = 0; i < runs; i++) {
  for (const name of i % 2 === 0 ? ['tolv', 'git'] : ['git', 'tolv']) {
    const r = runOnce(name);
    times[name].push(r.ms);
    last[name] = r.out;
  }
}
if (!process.env.KEEP) fs.rmSync(dir, { recursive: true, force: true }); else console.log(dir);

const tolvMs = median(times.tolv);
const gitMs = median(times.git);
const t = changedLines(last.tolv);
const g = changedLines(last.git);
console.log(`files: ${LINES} lines, ${edits} scattered edits; ${runs} runs each, median wall time`);
console.log(`tolv_line_diff:                     ${tolvMs.toFixed(2)} ms (-${t.removed} +${t.added} lines)`);
console.log(`git diff --no-index --histogram:    ${gitMs.toFixed(2)} ms (-${g.removed} +${g.added} lines)`);
console.log(`ratio git / tolv: ${(gitMs / tolvMs).toFixed(2)}x`);
