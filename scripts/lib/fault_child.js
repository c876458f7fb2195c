'use strict';
// A writer process for test/faults.test.js. Its one argument is JSON:
//   {grpc_url, api_base_url, cache_dir, repo, change_id?, first: [[name, text]], then: [[name, text]],
//    end: "kill" | "exit" | "stay"}
// It writes `first` one after the other (each acknowledgement printed), prints its change and
// "ready", waits for a line on standard input, then starts every write of `then` at once and
// prints each outcome as it comes. With end "exit" it exits 300 ms after starting them, with
// "kill" it waits to be killed; with "stay" it waits for every outcome and then for 1.5 s,
// reading `first` back. Every line on standard output is one JSON object.
const { TolvFileSystem } = require('../..');

const cfg = JSON.parse(process.argv[2]);
const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
const P = (name) => `/acme/${cfg.repo}/${name}`;

async function main() {
  const repos = cfg.change_id ? [{ name: cfg.repo, changeId: cfg.change_id }] : [];
  const fs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos,
    apiBaseUrl: cfg.api_base_url,
    vcsUrl: cfg.grpc_url,
    cache: { diskCache: { path: cfg.cache_dir, maxSizeBytes: 64 * 1024 * 1024 } },
  });
  for (const [name, text] of cfg.first) {
    await fs.writeText(P(name), text);
    say({ acked: name, text });
  }
  if (cfg.first.length) say({ change: (await fs.currentChange(cfg.repo)).changeId });
  say({ ready: true });
  await new Promise((resolve) => process.stdin.once('data', resolve));
  const outcomes = cfg.then.map(([name, text]) =>
    fs.writeText(P(name), text).then(
      () => say({ acked: name, text }),
      (e) => say({ rejected: name, text, code: e.code, message: e.message }),
    ));
  say({ issued: cfg.then.length });
  if (cfg.end === 'exit') {
    setTimeout(() => process.exit(0), 300);
  } else if (cfg.end === 'stay') {
    await Promise.all(outcomes);
    await new Promise((r) => setTimeout(r, 1500));
    const read = {};
    for (const [name] of cfg.read ?? []) {
      read[name] = await fs.readText(P(name)).catch((e) => ({ error: e.code, message: e.message }));
    }
    say({ read });
    process.exit(0);
  }
  setInterval(() => {}, 1000);
}

main().catch((e) => {
  say({ failed: String(e?.stack ?? e) });
  process.exit(1);
});
