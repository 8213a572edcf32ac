#!/usr/bin/env node
'use strict';
// Runs the peers as a child process: prints one JSON line with the addresses,
// then lives until its stdin closes, its parent dies, or "shutdown" is called.
const { createPeers } = require('./peers');

function parseArgs(argv) {
  const out = {};
  const flags = { '--data-dir': 'dataDir', '--address': 'address', '--session-id': 'sessionId', '--user-id': 'userId', '--heartbeat': 'heartbeat' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--ignore-stdin') { out.ignoreStdin = true; continue; }
    const eq = arg.indexOf('=');
    const flag = eq > 0 ? arg.slice(0, eq) : arg;
    if (!flags[flag]) throw new Error(`unknown argument ${arg}`);
    const value = eq > 0 ? arg.slice(eq + 1) : argv[++i];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    out[flags[flag]] = flag === '--heartbeat' ? Number(value) : value;
  }
  if (!out.dataDir) throw new Error('--data-dir DIR is required');
  if (out.address && !/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(out.address)) throw new Error('--address must be a loopback address');
  return out;
}

async function main() {
  let args;
  try {
    args = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`${err.message}\nusage: node cli.js --data-dir DIR [--address 127.0.0.N] [--session-id S] [--user-id N] [--heartbeat SECONDS] [--ignore-stdin]\n`);
    process.exit(2);
  }
  const peers = await createPeers(args);
  let ending = false;
  const end = (code) => {
    if (ending) return;
    ending = true;
    peers.close().finally(() => process.exit(code));
  };
  peers.onShutdown = () => process.exit(0);
  const parent = process.ppid;
  setInterval(() => { if (process.ppid !== parent) end(0); }, 500).unref();
  if (!args.ignoreStdin) {
    process.stdin.on('end', () => end(0));
    process.stdin.on('error', () => end(0));
    process.stdin.resume();
  }
  // A fault in one connection's handling must not take the other peers down mid-test.
  process.on('uncaughtException', (err) => process.stderr.write(`peers: uncaught ${err && err.stack}\n`));
  process.on('SIGTERM', () => end(0));
  process.on('SIGINT', () => end(0));
  process.stdout.write(`${JSON.stringify(peers.info)}\n`);
}

main().catch((err) => {
  process.stderr.write(`peers failed to start: ${err && err.stack}\n`);
  process.exit(1);
});
