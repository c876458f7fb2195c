'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { setup } = require('../testing');

async function withRepos(t) {
  const s = await setup();
  t.after(() => s.close());
  const names = ['alpha', 'beta', 'gamma', 'delta', 'epsilon'];
  const repos = {};
  for (const [i, name] of names.entries()) {
    repos[name] = await s.ctl('POST', '/repos', {
      org: 'acme', name, tags: i % 2 ? { team: 'web' } : { team: 'core', lang: 'c' },
    });
  }
  return { ...s, repos };
}

test('the repository record names the gRPC repository id and the head change', async (t) => {
  const s = await withRepos(t);
  const r = await s.rest('GET', '/acme/beta');
  assert.strictEqual(r.status, 200);
  assert.strictEqual(r.body.id, s.repos.beta.id);
  assert.deepStrictEqual(Object.keys(r.body).sort(),
    ['created_at', 'default_bookmark', 'head_change_id', 'id', 'name', 'org', 'tags']);
  assert.match(r.body.head_change_id, /^[k-z]{32}$/);
  assert.ok(!Number.isNaN(Date.parse(r.body.created_at)));
  assert.deepStrictEqual(r.body.tags, { team: 'web' });
});

test('refusals carry the JSON error body', async (t) => {
  const s = await withRepos(t);
  const cases = [
    ['GET', '/acme/beta', null, 401, 'unauthorized'],
    ['GET', '/acme/beta', 'wrong', 401, 'unauthorized'],
    ['GET', '/acme/beta', 'k-other', 403, 'forbidden'],
    ['GET', '/acme/nothing', 'k-acme', 404, 'not_found'],
    ['GET', '/nobody/beta', 'k-acme', 404, 'not_found'],
    ['GET', '/acme/repos?limit=0', 'k-acme', 400, 'invalid_argument'],
    ['GET', '/acme/repos?limit=101', 'k-acme', 400, 'invalid_argument'],
    ['GET', '/acme/repos?cursor=bogus', 'k-acme', 400, 'invalid_argument'],
    ['POST', '/acme/beta/changes/ZZZ/mp', 'k-acme', 400, 'invalid_argument'],
    ['POST', `/acme/beta/changes/${'z'.repeat(32)}/mp`, 'k-acme', 404, 'not_found'],
  ];
  for (const [method, p, key, status, code] of cases) {
    const r = await s.rest(method, p, key);
    assert.strictEqual(r.status, status, `${method} ${p}`);
    assert.strictEqual(r.body.error.code, code, `${method} ${p}`);
    assert.strictEqual(typeof r.body.error.message, 'string');
  }
});

test('the listing pages with cursor and limit and filters by tags', async (t) => {
  const s = await withRepos(t);
  const walk = async (query) => {
    const names = [];
    let cursor = null;
    let pages = 0;
    for (;;) {
      const q = new URLSearchParams(query);
      if (cursor) q.set('cursor', cursor);
      const qs = q.toString();
      const r = await s.rest('GET', `/acme/repos${qs ? '?' + qs : ''}`);
      assert.strictEqual(r.status, 200);
      pages++;
      names.push(...r.body.repos.map((x) => x.name));
      if (!r.body.has_more) {
        assert.strictEqual(r.body.next_cursor, null);
        return { names, pages };
      }
      cursor = r.body.next_cursor;
    }
  };
  assert.deepStrictEqual(await walk({}), { names: ['alpha', 'beta', 'delta', 'epsilon', 'gamma'], pages: 3 });
  assert.deepStrictEqual(await walk({ limit: '4' }), { names: ['alpha', 'beta', 'delta', 'epsilon', 'gamma'], pages: 2 });
  assert.deepStrictEqual((await walk({ tags: 'team:web' })).names, ['beta', 'delta']);
  assert.deepStrictEqual((await walk({ tags: 'lang,team:core' })).names, ['alpha', 'epsilon', 'gamma']);
});

test('a multiplayer session request answers an address and a token', async (t) => {
  const s = await withRepos(t);
  const head = (await s.rest('GET', '/acme/alpha')).body.head_change_id;
  const r = await s.rest('POST', `/acme/alpha/changes/${head}/mp`);
  assert.strictEqual(r.status, 200);
  assert.match(r.body.session_uri, /^ws:\/\/127\.0\.0\.1:\d+\/v1\/mp\/[0-9a-f]+$/);
  assert.match(r.body.token, /^[0-9a-f]{32}$/);
  assert.strictEqual(s.emu.sessions.size, 1);
});

test('REST faults answer a scripted status and body', async (t) => {
  const s = await withRepos(t);
  await s.ctl('POST', '/faults', [
    { method: 'GetRepo', status: 503, times: 2 },
    { method: 'ListRepos', status: 500, body: { error: { code: 'boom', message: 'line\nbreak', details: { a: 1 } } } },
  ]);
  assert.strictEqual((await s.rest('GET', '/acme/alpha')).status, 503);
  assert.strictEqual((await s.rest('GET', '/acme/alpha')).status, 503);
  assert.strictEqual((await s.rest('GET', '/acme/alpha')).status, 200);
  const r = await s.rest('GET', '/acme/repos');
  assert.deepStrictEqual([r.status, r.body.error.details], [500, { a: 1 }]);
  const log = await s.ctl('GET', '/log?method=GetRepo');
  assert.deepStrictEqual(log.map((e) => e.status), [503, 503, 200]);
  assert.strictEqual(log[0].metadata.authorization, 'Bearer k-acme');
  assert.strictEqual(log[0].path, '/v1/acme/alpha');
});

test('a repository name is one percent-decoded path segment', async (t) => {
  const s = await setup();
  t.after(() => s.close());
  await s.ctl('POST', '/repos', { org: 'acme', name: 'a/b c' });
  const r = await s.rest('GET', '/acme/a%2Fb%20c');
  assert.strictEqual(r.status, 200);
  assert.strictEqual(r.body.name, 'a/b c');
});
