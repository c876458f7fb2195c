'use strict';
// Whole-file writes racing switches of their repository's change: each write lands whole in one
// change (its create and its bytes together), never as an empty file in one change or session
// and its bytes in another; none fails, none is lost. See scripts/lib/write_switches.js.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, clientConfig } = require('../emulator/testing');
const { CASES, LEADS, round, joinRound } = require('../scripts/lib/write_switches');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const ROUNDS = 3;

let h;
const instances = [];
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
  instances.length = 0;
  gc();
  await new Promise((r) => setTimeout(r, 100));
  await h.close();
});

const counts = (w) => `${w.writes} writes: ${w.split.length} split, ${w.rejected.length} rejected, ${w.missing.length} missing`;

const names = {
  'sp-sp': 'single-player to single-player',
  'sp-mp': 'single-player to multiplayer',
  'mp-sp': 'multiplayer to single-player',
  'mp-mp': 'multiplayer to multiplayer',
  'mp-3': 'three multiplayer switches at once',
  'link-sp-sp': 'through a link from another repository, single-player to single-player',
  'link-mp-mp': 'through a link from another repository, multiplayer to multiplayer',
};

for (const kind of Object.keys(CASES)) {
  test(`writes of new and existing files fired with a switch, ${names[kind]}: each lands whole in one change`, async (t) => {
    const wrong = [];
    for (let r = 0; r < ROUNDS; r++) {
      const w = await round(env, kind, { lead: LEADS[r % LEADS.length] });
      t.diagnostic(`round ${r}: ${counts(w)}`);
      for (const what of ['split', 'rejected', 'missing']) for (const x of w[what]) wrong.push(`round ${r} ${what}: ${x}`);
    }
    assert.deepStrictEqual(wrong, []);
  });
}

test('writes waiting behind a join the session never or only slowly answers, then a switch away: each lands whole in one change', async (t) => {
  const wrong = [];
  for (const fault of [{ drop_sync: true }, { sync_delay_ms: 2000 }]) {
    const w = await joinRound(env, fault);
    const label = JSON.stringify(fault);
    t.diagnostic(`${label}: ${counts(w)}; the join ${w.joinError ? `failed: ${w.joinError}` : 'completed'}`);
    for (const what of ['split', 'rejected', 'missing']) for (const x of w[what]) wrong.push(`${label} ${what}: ${x}`);
  }
  assert.deepStrictEqual(wrong, []);
});
