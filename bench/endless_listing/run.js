#!/usr/bin/env node
// How long a listing that never ends takes to fail, and how much memory it takes meanwhile: a
// tree listing (ListTree) and an organisation's repository listing (REST), each served by an
// emulator process whose every page announces another, read by readdir in a process of its own
// (its peak resident set, VmHWM, is its own).
//
//   node bench/endless_listing/run.js [build-dir] [--runs N] [--tree-page N] [--repos-page N]
'use strict';
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { option, memoryStatus, runMainOrChild } = require('../driver');

const MiB = 1 << 20;
const root = path.resolve(__dirname, '..', '..');

async function child() {
  const [addon, endpointsJson, target] = process.argv.slice(3);
  const endpoints = JSON.parse(endpointsJson);
  const { TolvFileSystem } = require(addon);
  const fsys = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: endpoints.api_base_url,
    vcsUrl: endpoints.grpc_url,
  });
  const before = memoryStatus().VmRSS;
  const started = process.hrtime.bigint();
  let message = 'listed';
  try {
    await fsys.readdir(target);
  } catch (e) {
    message = e.message;
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  process.stdout.write(JSON.stringify({ seconds, growth: memoryStatus().VmHWM - before, message }) + '\n');
  process.exit(0);
}

async function main() {
  const runs = Number(option('--runs', '3'));
  const treePage = Number(option('--tree-page', '1000'));
  const reposPage = Number(option('--repos-page', '100'));
  const buildDir = path.resolve(root, process.argv.slice(2).filter((a) => !a.startsWith('--'))[0]
    || process.env.TOLV_BUILD_DIR || 'build');
  const addon = path.join(buildDir, 'tolv.node');
  const emu = spawn(process.execPath, [path.join(root, 'emulator', 'main.js')],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const endpoints = JSON.parse(await new Promise((resolve) => {
    readline.createInterface({ input: emu.stdout }).once('line', resolve);
  }));
  const control = async (method, p, body) => {
    const res = await fetch(endpoints.control + p, {
      // A new connection each time: a kept one may have timed out while a child ran.
      method, headers: { 'content-type': 'application/json', connection: 'close' },
      body: body && JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${p}: ${await res.text()}`);
    return res.json();
  };
  try {
    await control('POST', '/orgs', { name: 'acme', keys: ['k-acme'] });
    const repo = await control('POST', '/repos', { org: 'acme', name: 'r', files: { 'a.txt': 'a', 'b.txt': 'b' } });
    const kinds = [
      ['tree', '/acme/r', treePage,
        { method: 'ListTree', endless_pages: true, persistent: true, tree: repo.tree }],
      ['repos', '/acme', reposPage, { method: 'ListRepos', endless_pages: true, persistent: true }],
    ];
    for (const [kind, target, pageSize, fault] of kinds) {
      await control('POST', '/config', { page_size: pageSize });
      await control('POST', '/faults', fault);
      const seen = [];
      for (let i = 0; i < runs; i++) {
        const r = spawnSync(process.execPath, [__filename, '--child', addon, JSON.stringify(endpoints),
          target], { encoding: 'utf8' });
        if (r.status !== 0) throw new Error(`${kind}: ${r.stderr}`);
        seen.push(JSON.parse(r.stdout.trim().split('\n').pop()));
      }
      await control('DELETE', '/faults');
      console.log(`${kind.padEnd(5)} (pages of ${pageSize}): ` +
        seen.map((s) => `${s.seconds.toFixed(1)} s, +${(s.growth / MiB).toFixed(0)} MiB`).join('; '));
      console.log(`      ${seen[0].message}`);
    }
  } finally {
    emu.kill();
  }
}

runMainOrChild(main, child);
