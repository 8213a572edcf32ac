'use strict';
// Launcher for Node tests: startPeers runs cli.js as a child process and resolves
// with its addresses and a control client; close() ends it.
const { spawn } = require('child_process');
const path = require('path');
const readline = require('readline');
const { ControlClient } = require('./control');
const { createPeers } = require('./peers');

function startPeers({ dataDir, address, sessionId, userId, heartbeat, timeout = 60000 } = {}) {
  if (!dataDir) return Promise.reject(new Error('startPeers needs a dataDir'));
  // PEERS_NODE_ARGS: Node.js options for the peers' process (e.g. "--cpu-prof --cpu-prof-dir=DIR").
  const nodeArgs = process.env.PEERS_NODE_ARGS ? process.env.PEERS_NODE_ARGS.split(' ').filter((a) => a !== '') : [];
  const args = [...nodeArgs, path.join(__dirname, 'cli.js'), '--data-dir', dataDir];
  if (address) args.push('--address', address);
  if (sessionId) args.push('--session-id', sessionId);
  if (userId !== undefined) args.push('--user-id', String(userId));
  if (heartbeat !== undefined) args.push('--heartbeat', String(heartbeat));
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => { child.kill(); reject(new Error('the peers did not start in time')); }, timeout);
    const onExit = (code) => { clearTimeout(timer); reject(new Error(`the peers exited with ${code} before starting`)); };
    child.once('exit', onExit);
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.removeListener('exit', onExit);
      const info = JSON.parse(line);
      const exited = new Promise((r) => { if (child.exitCode !== null) r(); else child.once('exit', () => r()); });
      resolve({
        ...info,
        info,
        child,
        control: new ControlClient(info.control),
        close: async () => {
          child.stdin.end();
          const t = setTimeout(() => child.kill('SIGKILL'), 10000);
          await exited;
          clearTimeout(t);
        },
      });
    });
  });
}

module.exports = { startPeers, createPeers, ControlClient };
