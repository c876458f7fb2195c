'use strict';
// Text encodings of readText, writeText and appendText, through files of a repository on the
// emulator.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

let h;
let fs;
const b64 = (bytes) => ({ content_base64: Buffer.from(bytes).toString('base64') });
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', {
    org: 'acme',
    name: 'enc',
    files: {
      'empty.txt': '',
      'e9.bin': b64([0xe9]),
      'a41.bin': b64([0x41]),
      'hex.bin': b64([0x0a, 0xff]),
      'bad-utf8.bin': b64([0x61, 0xff]),
      'cut-utf8.bin': b64([0x61, 0xe2, 0x82]),
      'eacute.txt': '\u00e9',
      'ff.bin': b64([0xff]),
      'all.bin': b64([...Array(256).keys()]),
    },
  });
  fs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  });
});
test.after(() => h.close());

const P = (name) => `/acme/enc/${name}`;

test('reading in each encoding', async () => {
  const cases = [
    ['e9.bin', 'latin1', '\u00e9'],
    ['e9.bin', 'binary', '\u00e9'],
    ['e9.bin', 'hex', 'e9'],
    ['a41.bin', 'base64', 'QQ=='],
    ['a41.bin', 'ascii', 'A'],
    ['a41.bin', undefined, 'A'],
    ['hex.bin', 'hex', '0aff'],
    ['eacute.txt', 'utf8', '\u00e9'],
    ['eacute.txt', 'utf-8', '\u00e9'],
    ['eacute.txt', null, '\u00e9'],
  ];
  for (const [file, encoding, want] of cases) {
    assert.strictEqual(await fs.readText(P(file), encoding), want, `${file} ${encoding}`);
  }
  for (const encoding of [undefined, 'utf8', 'hex', 'ascii', 'latin1', 'binary', 'base64']) {
    assert.strictEqual(await fs.readText(P('empty.txt'), encoding), '', String(encoding));
  }
  assert.deepStrictEqual(await fs.readBytes(P('empty.txt')), Buffer.alloc(0));
  const all = Buffer.from([...Array(256).keys()]);
  assert.deepStrictEqual(Buffer.from(await fs.readText(P('all.bin'), 'latin1'), 'latin1'), all);
  assert.deepStrictEqual(Buffer.from(await fs.readText(P('all.bin'), 'base64'), 'base64'), all);
});

test('reading failures', async () => {
  const cases = [
    ['bad-utf8.bin', undefined, 'invalid utf-8 sequence of 1 bytes from index 1'],
    ['cut-utf8.bin', 'utf8', 'incomplete utf-8 byte sequence from index 1'],
    ['eacute.txt', 'ascii', 'invalid ascii: string contains non-ASCII characters'],
    ['ff.bin', 'ascii', 'invalid ascii: invalid utf-8 sequence of 1 bytes from index 0'],
    ['a41.bin', 'HEX', "unsupported encoding: 'HEX'"],
    ['a41.bin', 'UTF8', "unsupported encoding: 'UTF8'"],
    ['a41.bin', 'latin-1', "unsupported encoding: 'latin-1'"],
    ['a41.bin', 'Base64', "unsupported encoding: 'Base64'"],
    // The name is checked before the path is looked at.
    ['missing.txt', 'utf16le', "unsupported encoding: 'utf16le'"],
    ['missing.txt', '', "unsupported encoding: ''"],
  ];
  for (const [file, encoding, message] of cases) {
    await assert.rejects(fs.readText(P(file), encoding), { code: 'GenericFailure', message }, file);
  }
});

test('writing in each encoding stores the bytes the text stands for', async () => {
  const cases = [
    ['0aFf', 'hex', [0x0a, 0xff]],
    ['QQ==', 'base64', [0x41]],
    ['\u00e9', 'latin1', [0xe9]],
    ['\u00e9', 'binary', [0xe9]],
    ['\u00e9', undefined, [0xc3, 0xa9]],
    ['\u00e9', 'utf-8', [0xc3, 0xa9]],
    ['plain', 'ascii', [...Buffer.from('plain')]],
  ];
  for (const [i, [text, encoding, bytes]] of cases.entries()) {
    const file = P(`w/${i}.bin`);
    await fs.writeText(file, text, encoding);
    assert.deepStrictEqual([...(await fs.readBytes(file))], bytes, `${text} ${encoding}`);
  }
  await fs.appendText(P('w/0.bin'), '21', 'hex');
  assert.strictEqual(await fs.readText(P('w/0.bin'), 'hex'), '0aff21');
});

test('text that is not valid in its encoding changes nothing', async () => {
  const cases = [
    ['abc', 'hex', 'invalid hex: invalid hex string'],
    ['zz', 'hex', 'invalid hex: invalid hex string'],
    ['QQ', 'base64', 'invalid base64: invalid base64 string'],
    ['QQ=', 'base64', 'invalid base64: invalid base64 string'],
    ['QR==', 'base64', 'invalid base64: invalid base64 string'],
    ['QQ==\n', 'base64', 'invalid base64: invalid base64 string'],
    ['Q Q==', 'base64', 'invalid base64: invalid base64 string'],
    ['\u20ac', 'latin1', 'invalid latin1: string contains characters outside Latin-1 range'],
    ['caf\u00e9', 'ascii', 'invalid ascii: string contains non-ASCII characters'],
    ['x', 'utf16le', "unsupported encoding: 'utf16le'"],
  ];
  for (const [text, encoding, message] of cases) {
    await assert.rejects(fs.writeText(P('untouched.txt'), text, encoding), { code: 'GenericFailure', message });
    await assert.rejects(fs.appendText(P('untouched.txt'), text, encoding), { code: 'GenericFailure', message });
  }
  assert.strictEqual(await fs.readdir(P('')).then((n) => n.includes('untouched.txt')), false);
});

test('an API base ending in /v1 is the same base without it', async () => {
  const base = h.emu.endpoints.api_base_url;
  const list = (apiBaseUrl) =>
    new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl, vcsUrl: h.emu.endpoints.grpc_url })
      .readdir('/acme');
  assert.deepStrictEqual(await list(base), ['enc']);
  assert.deepStrictEqual(await list(`${base}/v1`), ['enc']);
  // Only "/v1" at the very end goes: with a slash after it the text stays, and the client's own
  // "/v1" follows it.
  await assert.rejects(list(`${base}/v1/`), { code: 'GenericFailure' });
});
