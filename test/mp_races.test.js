'use strict';
// Multiplayer sessions under races: switches fired together, and writes, moves and removals that
// meet remote deletes of the same paths by a stock Yjs client of the session.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig } = require('../emulator/testing');
const { YjsPeer } = require('../scripts/lib/yjs_peer');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let h;
const repos = {};
const instances = [];
const open = () => {
  const fs = new TolvFileSystem(clientConfig(h));
  instances.push(fs);
  return fs;
};
const sessionOf = async (repo, change) =>
  (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repos[repo].id && s.change_id === change)?.session;
const docText = (view, p) => view.files[p] && Buffer.from(view.files[p].content_base64, 'base64').toString();
const changeFiles = async (repo, change) => (await h.ctl('GET', `/repos/${repos[repo].id}/changes/${change}`)).files;

// A stock Yjs client of the session of `change` that removes from the shared document every
// path `doomed` picks, as soon as the path shows up there.
async function deleter(repo, change, doomed) {
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/${repo}/changes/${change}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  await peer.opened;
  const files = peer.doc.getMap('fs');
  peer.deleted = 0;
  files.observe((event) => {
    const gone = [...event.keysChanged].filter((p) => files.has(p) && doomed(p));
    if (gone.length === 0) return;
    // After the update that brought them: a transaction of our own, sent like any other edit.
    setImmediate(() => {
      peer.doc.transact(() => {
        for (const p of gone) {
          if (files.has(p)) {
            files.delete(p);
            peer.deleted++;
          }
        }
      });
    });
  });
  return peer;
}

test.before(async () => {
  h = await setup();
  const many = { 'seed.txt': 'seed' };
  // A document of some size, so that each of its index builds takes a while.
  for (let i = 0; i < 1500; i++) many[`bulk/${String(i).padStart(4, '0')}.txt`] = `bulk ${i}`;
  for (const name of ['racing', 'doomed', 'moving']) {
    repos[name] = await h.ctl('POST', '/repos', { org: 'acme', name, files: name === 'racing' ? { 'a.txt': 'a' } : many });
  }
});
test.after(async () => {
  instances.length = 0;
  gc();
  await sleep(100);
  await h.close();
});

test('switches fired together leave the instance in the session of the change it stands on', async () => {
  const fs = open();
  const A = repos.racing.head_change_id;
  const B = (await h.ctl('POST', `/repos/${repos.racing.id}/changes`, { files: { 'b.txt': 'b' } })).change_id;
  await fs.editChange('racing', null, A, true);
  const wrong = [];
  for (let round = 0; round < 12; round++) {
    const probe = `probe-${round}.txt`;
    const fired = [
      fs.editChange('racing', null, A, true),
      fs.editChange('racing', null, B, true),
      fs.editChange('racing', null, A, true),
      fs.newChange('racing', 'main'),
      fs.editChange('racing', null, A, true),
    ];
    const settled = await Promise.allSettled(fired);
    for (const s of settled) assert.strictEqual(s.status, 'fulfilled', `round ${round}: ${s.reason}`);
    const made = settled[3].value.changeOid;
    const { changeId: on } = await fs.currentChange('racing');
    await fs.writeText(`/acme/racing/${probe}`, `round ${round}`);
    if (on === made) {
      // Not shared: the write is in the new change itself once it resolves.
      const files = await changeFiles('racing', made);
      if (!files[probe]) wrong.push(`round ${round}: on the new change, the write went elsewhere`);
      continue;
    }
    // On a change with a session: the write reaches the session's document.
    const session = await sessionOf('racing', on);
    assert.ok(session, `round ${round}: no session of ${on}`);
    await until(`round ${round}: the write in the session of ${on}`, async () =>
      docText(await h.ctl('GET', `/mp/${session}`), probe) === `round ${round}`, 30000);
  }
  assert.deepStrictEqual(wrong, []);
});

test('writes whose paths a peer deletes while they are stored resolve, none as an internal bug', async () => {
  const fs = open();
  const change = repos.doomed.head_change_id;
  await fs.editChange('doomed', null, change, true);
  const peer = await deleter('doomed', change, (p) => p.startsWith('gone/') || p.startsWith('top-'));
  try {
    const failures = [];
    const write = async (p) => {
      try {
        await fs.writeText(p, `bytes of ${p}`);
      } catch (e) {
        failures.push(`${p}: ${e.message}`);
      }
    };
    for (let round = 0; round < 25; round++) {
      const batch = [];
      for (let i = 0; i < 8; i++) {
        // One file alone in its directory, whose deletion takes the directory out of the tree,
        // and one in the repository root.
        batch.push(write(`/acme/doomed/gone/d${round}-${i}/f.txt`));
        batch.push(write(`/acme/doomed/top-${round}-${i}.txt`));
      }
      await Promise.all(batch);
    }
    assert.deepStrictEqual(failures, []);
    assert.ok(peer.deleted > 0, 'the peer deleted nothing');
  } finally {
    peer.close();
  }
});

test('mv and rm of paths a peer deletes meanwhile succeed or say the path is not found', async () => {
  const fs = open();
  const change = repos.moving.head_change_id;
  await fs.editChange('moving', null, change, true);
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/moving/changes/${change}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  try {
    await peer.opened;
    const odd = [];
    for (let round = 0; round < 4; round++) {
      const files = Array.from({ length: 40 }, (_, i) => `d/e/m${round}-${String(i).padStart(2, '0')}.txt`);
      await Promise.all(files.map((f) => fs.writeText(`/acme/moving/${f}`, f)));
      await until('the files at the peer', () => files.every((f) => peer.text(f) === f), 30000);
      // The peer deletes a third of the files, one transaction at a time, and edits another
      // file all along (every update of the document resets the instance's view), while the
      // instance moves and removes them all, a few at a time.
      let busy = true;
      const deleting = (async () => {
        const doomed = files.filter((_, i) => i % 3 === 0).reverse();
        for (let n = 0; busy; n++) {
          if (n < doomed.length) peer.doc.getMap('fs').delete(doomed[n]);
          peer.write('elsewhere.txt', `${round} ${n}`);
          await sleep(1);
        }
      })();
      const queue = files.map((f, i) => [f, i]);
      const worker = async () => {
        for (let next; (next = queue.shift()); ) {
          const [f, i] = next;
          const from = `/acme/moving/${f}`;
          const to = `/acme/moving/${f.replace('/m', '/moved-')}`;
          try {
            if (i % 2) await fs.mv(from, to);
            else await fs.rm(from);
          } catch (e) {
            if (e.message !== `path not found: ${JSON.stringify(from)}`) odd.push(`${i % 2 ? 'mv' : 'rm'} ${f}: ${e.message}`);
          }
        }
      };
      await Promise.all(Array.from({ length: 6 }, worker));
      busy = false;
      await deleting;
    }
    assert.deepStrictEqual(odd, []);
  } finally {
    peer.close();
  }
});
