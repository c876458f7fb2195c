'use strict';
// Calls that touch many entries or more than one repository, fired with switches: `rm -r` and
// `cp -r` of a directory land wholly in one change, and reads through a link into a repository
// that switches in and out of its session come from one view of it. See
// scripts/lib/tree_switches.js.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, clientConfig } = require('../emulator/testing');
const { OPS, LEADS, treeTrial, linkReads } = require('../scripts/lib/tree_switches');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const TRIALS = 16;

let h;
let instances = [];
const env = {
  ctl: (...a) => h.ctl(...a),
  open: () => {
    const fs = new TolvFileSystem(clientConfig(h));
    instances.push(fs);
    return fs;
  },
};

test.before(async () => {
  h = await setup();
});
test.after(async () => {
  instances = [];
  gc();
  await new Promise((r) => setTimeout(r, 100));
  await h.close();
});

for (const session of [false, true]) {
  for (const op of Object.keys(OPS)) {
    const from = session ? 'from a session' : 'single-player';
    test(`${op} of a directory fired with a switch, ${from}: lands wholly in one change`, async (t) => {
      const wrong = [];
      let trials = 0;
      for (let trial = 0; trial < TRIALS; trial++) {
        const v = await treeTrial(env, op, { session, lead: LEADS[trial % LEADS.length] });
        const found = ['split', 'rejected', 'missing'].filter((what) => v[what]);
        for (const what of found) wrong.push(`trial ${trial} ${what}: ${v[what]}`);
        if (found.length) trials++;
        instances = [];
        gc();
      }
      t.diagnostic(`${trials} of ${TRIALS} trials wrong`);
      assert.deepStrictEqual(wrong, []);
    });
  }
}

test('reads through links into a repository switching out of its session and back in stand on one view', async (t) => {
  const { reads, failures } = await linkReads(env, { rounds: 8 });
  t.diagnostic(`${failures.length} of ${reads} reads failed`);
  assert.ok(reads >= 100, `${reads} reads`);
  assert.deepStrictEqual(failures, [], `${failures.length} of ${reads} reads failed`);
});
