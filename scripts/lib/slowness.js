'use strict';
// How slowly this machine runs now against an idle one, for the limits and waits of the tests:
// 1 while every thread that wants a core gets one, n while n times as many want one as there
// are cores. A limit set as what a test needs on an idle machine (`limit(ms)`) stretches by it,
// so that a machine busy with other work makes a test slower, not failed, and a hung test still
// fails once its limit has passed at the slowness the machine ran at meanwhile.
//
// Two readings, the larger counts:
//  - the load average over the last minute per core: the threads that ran or waited to run;
//  - the share of a core that a short busy loop of the calling thread got, from the kernel's
//    count of its time running and waiting to run (/proc/thread-self/schedstat): it sees load
//    that came within the minute. It costs 20 ms of a core, so a limit reads it only when it
//    would otherwise pass.
// It is at most SLOWNESS_CAP, so that a hung test still ends well inside the run's own limits
// (scripts/lib/watchdog) and CI's. TOLV_TEST_SLOWNESS sets a floor: a run that knows it is slow
// (under a sanitizer, say) says so.
//
//   node scripts/lib/slowness.js   prints the slowness now, for the scripts
const fs = require('node:fs');
const os = require('node:os');

// A stretched limit is at most this many times its idle value.
const SLOWNESS_CAP = 5;

const floor = () => {
  const f = Number(process.env.TOLV_TEST_SLOWNESS);
  return Number.isFinite(f) && f > 1 ? f : 1;
};
const clamp = (f) => Math.max(floor(), Math.min(SLOWNESS_CAP, f));

// The load average of the last minute per core.
const loadPerCore = () => os.loadavg()[0] / os.availableParallelism();

// The nanoseconds the calling thread has run; null where the kernel does not count them.
function ranNs() {
  try {
    return Number(fs.readFileSync('/proc/thread-self/schedstat', 'utf8').split(' ')[0]);
  } catch {
    return null;
  }
}

// The time a busy loop of `ms` took, over the time it ran: 1 on a core of its own, 3 where it got
// a third of one.
function probe(ms = 20) {
  const ran0 = ranNs();
  if (ran0 === null) return 1;
  const t0 = process.hrtime.bigint();
  let wall = 0;
  while (wall < ms * 1e6) wall = Number(process.hrtime.bigint() - t0);
  const ran = ranNs() - ran0;
  return ran > 0 ? wall / ran : 1;
}

// The slowness now: with the probe (`deep`) or from the load average alone.
function slowness({ deep = true } = {}) {
  return clamp(Math.max(loadPerCore(), deep ? probe() : 1));
}

// A limit of `ms` on an idle machine, from now: it passes once the time since exceeds `ms`
// times the highest slowness read meanwhile. The load average is read again at most once a
// second as it is asked, the probe only when the limit would pass otherwise (at most once a
// second too).
class Limit {
  constructor(ms) {
    this.ms = ms;
    this.start = Date.now();
    this.factor = slowness({ deep: false });
    this.readAt = this.start;
    this.probedAt = 0;
  }

  elapsed() {
    return Date.now() - this.start;
  }

  // The time it allows at the slowness seen so far, in ms.
  allowed() {
    return this.ms * this.factor;
  }

  passed() {
    const now = Date.now();
    if (now - this.readAt >= 1000) {
      this.factor = Math.max(this.factor, slowness({ deep: false }));
      this.readAt = now;
    }
    if (now - this.start <= this.allowed()) return false;
    if (now - this.probedAt >= 1000) {
      this.factor = Math.max(this.factor, slowness());
      this.probedAt = Date.now();
    }
    return Date.now() - this.start > this.allowed();
  }

  // For messages: "93 s (30 s at slowness 3.1)".
  toString() {
    return `${Math.round(this.elapsed() / 1000)} s (${Math.round(this.ms / 1000)} s at slowness ${this.factor.toFixed(1)})`;
  }
}

const limit = (ms) => new Limit(ms);

// `ms` of an idle machine at the slowness now: for a limit given once, to a call that keeps it
// (a child process's timeout, say).
const stretch = (ms) => Math.round(ms * slowness());

// A test body `fn` with a limit of `ms` (see Limit): past it the test fails, as with node:test's
// own `timeout` option, whose limit is fixed when the test is defined. Whatever `fn` left
// running goes on, as it does past node's limit.
function limited(ms, fn) {
  return (...args) =>
    new Promise((resolve, reject) => {
      const l = limit(ms);
      const check = setInterval(() => {
        if (!l.passed()) return;
        clearInterval(check);
        reject(new Error(`test timed out after ${l}`));
      }, 1000);
      Promise.resolve()
        .then(() => fn(...args))
        .then(resolve, reject)
        .finally(() => clearInterval(check));
    });
}

module.exports = { SLOWNESS_CAP, slowness, limit, stretch, limited };

if (require.main === module) console.log(slowness().toFixed(2));
