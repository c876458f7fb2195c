#!/usr/bin/env node
'use strict';
// Starts the emulator and prints one JSON line with its endpoints on standard output. It exits
// when standard input closes (its parent went away) or on SIGTERM/SIGINT.
//
//   node emulator/main.js [--host H] [--grpc-port P] [--rest-port P] [--control-port P]
//                         [--tls-cert FILE --tls-key FILE] [--page-size N] [--chunk-size N]
//                         [--max-message-bytes N] [--no-stdin]

const { startEmulator } = require('./index');

function parseArgs(argv) {
  const o = {};
  const names = {
    '--host': 'host',
    '--grpc-port': 'grpcPort',
    '--rest-port': 'restPort',
    '--control-port': 'controlPort',
    '--tls-cert': 'tlsCert',
    '--tls-key': 'tlsKey',
    '--page-size': 'pageSize',
    '--chunk-size': 'chunkSize',
    '--max-message-bytes': 'maxMessageBytes',
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--no-stdin') o.noStdin = true;
    else if (names[a] && i + 1 < argv.length) o[names[a]] = argv[++i];
    else {
      process.stderr.write(`tolv emulator: unknown argument ${a}\n`);
      process.exit(2);
    }
  }
  for (const k of ['grpcPort', 'restPort', 'controlPort']) if (o[k] !== undefined) o[k] = Number(o[k]);
  return o;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const emu = await startEmulator(opts);
  process.stdout.write(JSON.stringify(emu.endpoints) + '\n');
  const stop = () => {
    emu.closeNow();
    process.exit(0);
  };
  if (!opts.noStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((e) => {
  process.stderr.write(`tolv emulator: ${e?.stack ?? e}\n`);
  process.exit(1);
});
