'use strict';
// The crash reporter: a fatal signal prints the red banner and a backtrace, then the process
// dies of that same signal.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { stretch } = require('../scripts/lib/slowness');

const ROOT = path.join(__dirname, '..');
const BANNER = Buffer.from('\n\x1b[1;31mFatal crash \u2014 backtrace:\x1b[0m\n\n');

const withoutEnv = (names) => {
  const env = { ...process.env };
  for (const n of names) delete env[n];
  return env;
};

// Runs `script` in a child node that loaded the module, with the printer's variables as given
// in `extra`; answers its signal, status and standard error.
function runClean(script, extra = {}) {
  const src = `require(${JSON.stringify(ROOT)}); ${script}`;
  const r = spawnSync(process.execPath, ['-e', src], {
    env: { ...withoutEnv(['NO_COLOR', 'FORCE_COLOR', 'TOLV_BACKTRACE_SHOW_HIDDEN']), ...extra },
    timeout: stretch(60000),
  });
  return { signal: r.signal, status: r.status, stderr: r.stderr };
}

test('a fatal signal prints the banner and a backtrace, then kills with the same signal', () => {
  for (const signal of ['SIGSEGV', 'SIGBUS', 'SIGFPE', 'SIGILL', 'SIGTRAP', 'SIGABRT']) {
    const r = runClean(`process.kill(process.pid, '${signal}')`);
    assert.strictEqual(r.signal, signal, `${signal}: ${r.stderr}`);
    assert.ok(r.stderr.subarray(0, BANNER.length).equals(BANNER), `${signal}: ${r.stderr}`);
    const text = r.stderr.toString();
    assert.match(text, /frames:( 0x[0-9a-f]{16})+\n/);
    assert.match(text, / BACKTRACE /);
    assert.match(text, /\n {0,1}\d+: \S.*\n {4}at /);
    assert.strictEqual(text.split('Fatal crash').length, 2, 'reported once');
  }
});

test('abort() from JavaScript is reported and dies of SIGABRT', () => {
  const r = runClean('process.abort()');
  assert.strictEqual(r.signal, 'SIGABRT');
  assert.ok(r.stderr.includes(BANNER));
  assert.match(r.stderr.toString(), /abort/);
});

test('colour follows NO_COLOR and FORCE_COLOR; the banner is always red', () => {
  const esc = (buf) => buf.subarray(BANNER.length).includes(0x1b);
  const plain = runClean(`process.kill(process.pid, 'SIGSEGV')`, { NO_COLOR: '1', FORCE_COLOR: '1' });
  assert.ok(plain.stderr.subarray(0, BANNER.length).equals(BANNER));
  assert.ok(!esc(plain.stderr), 'no escape sequences after the banner with NO_COLOR');
  const forced = runClean(`process.kill(process.pid, 'SIGSEGV')`, { FORCE_COLOR: '1' });
  assert.ok(esc(forced.stderr), 'escape sequences with FORCE_COLOR');
});

test('the reporter hides its own frames unless asked to show them', () => {
  const crash = `process.kill(process.pid, 'SIGSEGV')`;
  const hidden = runClean(crash).stderr.toString();
  assert.match(hidden, /\u22ee \d+ frames? hidden \u22ee/);
  assert.doesNotMatch(hidden, /on_crash/);
  for (const value of ['1', 'y', 'on']) {
    const shown = runClean(crash, { TOLV_BACKTRACE_SHOW_HIDDEN: value }).stderr.toString();
    assert.match(shown, /on_crash/, value);
    assert.doesNotMatch(shown, /frames? hidden/, value);
  }
  const other = runClean(crash, { TOLV_BACKTRACE_SHOW_HIDDEN: 'true' }).stderr.toString();
  assert.doesNotMatch(other, /on_crash/);
});

test('loading the module in a worker as well installs the reporter once', () => {
  const r = runClean(`
    const { Worker } = require('node:worker_threads');
    const w = new Worker('require(${JSON.stringify(ROOT)})', { eval: true });
    w.on('exit', () => process.kill(process.pid, 'SIGSEGV'));
  `);
  assert.strictEqual(r.signal, 'SIGSEGV');
  assert.strictEqual(r.stderr.toString().split('Fatal crash').length, 2);
});

test('WebAssembly out-of-bounds traps stay JavaScript errors', () => {
  // (module (memory 1) (func (export "f") (param i32) (result i32) (i32.load (local.get 0))))
  const r = runClean(`
    const bytes = new Uint8Array([0,97,115,109,1,0,0,0,1,6,1,96,1,127,1,127,3,2,1,0,5,3,1,0,1,
      7,5,1,1,102,0,0,10,9,1,7,0,32,0,40,2,0,11]);
    const f = new WebAssembly.Instance(new WebAssembly.Module(bytes)).exports.f;
    for (let i = 0; i < 3; i++) {
      try { f(1 << 30); } catch (e) { if (!(e instanceof WebAssembly.RuntimeError)) throw e; }
    }
    process.kill(process.pid, 'SIGSEGV');
  `);
  // The traps were the engine's; the reporter still reports the real crash afterwards.
  assert.strictEqual(r.signal, 'SIGSEGV');
  assert.strictEqual(r.stderr.toString().split('Fatal crash').length, 2);
});
