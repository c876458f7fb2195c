'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const addonPath = process.env.TOLV_ADDON || path.join(__dirname, '..', 'build', 'tolv.node');

test('the module loads with require()', () => {
  const tolv = require('..');
  assert.strictEqual(typeof tolv, 'object');
});

test('the module exports only the two Node-API entry points', () => {
  const out = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' });
  const names = out
    .split('\n')
    .map((l) => l.trim().split(/\s+/)[2])
    .filter(Boolean)
    .sort();
  assert.deepStrictEqual(names, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('the module links no shared library that clashes with node', () => {
  const out = execFileSync('readelf', ['-d', addonPath], { encoding: 'utf8' });
  const needed = [...out.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
  for (const lib of needed) {
    assert.ok(
      !/^lib(curl|grpc|gpr|upb|ssl|crypto|z|cares|brotli|zstd|lz4)[.+_-]/.test(lib),
      `${lib} is linked dynamically: ${needed.join(', ')}`,
    );
  }
  assert.ok(fs.statSync(addonPath).size > 0);
});
