#!/usr/bin/env node
// One first read in a process of its own, for bench/napi/run.js to time builds side by side:
//   node bench/napi/first_read_child.js ADDON ENDPOINTS_JSON WARM_PATH PATH
// Loads ADDON, reads WARM_PATH through one instance (what a process sets up once is then set
// up, as for every run but the first of the in-process figure), then prints
// {"ms": ...}: a new instance and its readText of PATH.
'use strict';
const [addon, endpoints, warmPath, target] = process.argv.slice(2);
process.env.TOLV_ADDON = addon;
const { TolvFileSystem } = require('../..');

const { api_base_url: apiBaseUrl, grpc_url: vcsUrl } = JSON.parse(endpoints);
const newFs = () => new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl, vcsUrl });

(async () => {
  await newFs().readText(warmPath);
  const start = process.hrtime.bigint();
  const text = await newFs().readText(target);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(JSON.stringify({ ms, length: text.length }) + '\n');
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
