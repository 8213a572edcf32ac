'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { withPeers } = require('./helpers');

const CLI = path.join(__dirname, 'cli.js');

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (_) { return false; }
}

async function waitGone(pid) {
  for (let i = 0; i < 300 && alive(pid); i++) await new Promise((r) => setTimeout(r, 100));
  return !alive(pid);
}

test('two peers side by side take their own addresses and files', async () => {
  const [a, b] = await Promise.all([withPeers(), withPeers()]);
  try {
    assert.notEqual(a.address, b.address);
    for (const p of [a, b]) {
      assert.match(p.address, /^127\.0\.0\.(\d+)$/);
      assert.equal(p.pomelo.port, 3080);
      assert.ok(p.https.host.startsWith(`${p.address}:`));
      assert.ok(fs.readFileSync(p.cacert, 'utf8').includes('BEGIN CERTIFICATE'));
      const cookie = fs.readFileSync(p.cookies, 'utf8').trim().split('\n').pop().split('\t');
      assert.deepEqual([cookie[0], cookie[5], cookie[6]], [p.address, 'HALVOSESSION', p.sessionId]);
      assert.deepEqual(await p.control.info(), p.info);
    }
  } finally {
    await Promise.all([a.close(), b.close()]);
  }
});

test('the child prints one line and ends when its stdin closes or its parent dies', async () => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-peers-cli-'));
  try {
    const child = spawn(process.execPath, [CLI, '--data-dir', dataDir, '--user-id', '77', '--session-id', 'abc'], { stdio: ['pipe', 'pipe', 'inherit'] });
    const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
    const info = JSON.parse(line);
    assert.equal(info.userId, '77');
    assert.equal(info.sessionId, 'abc');
    child.stdin.end();
    assert.ok(await waitGone(child.pid), 'gone after stdin closed');

    // A parent that dies without closing anything: the grandchild notices it is orphaned.
    const parent = spawn(process.execPath, ['-e', `
      const { spawn } = require('child_process');
      const c = spawn(process.execPath, [${JSON.stringify(CLI)}, '--data-dir', ${JSON.stringify(dataDir)}, '--ignore-stdin'], { stdio: ['ignore', 'pipe', 'inherit'] });
      c.stdout.once('data', (d) => process.stdout.write(JSON.stringify({ pid: c.pid }) + '\\n'));
      setInterval(() => {}, 1000);
    `], { stdio: ['ignore', 'pipe', 'inherit'] });
    const { pid } = JSON.parse(await new Promise((resolve) => readline.createInterface({ input: parent.stdout }).once('line', resolve)));
    assert.ok(alive(pid));
    parent.kill('SIGKILL');
    assert.ok(await waitGone(pid), 'gone after its parent died');

    const bad = spawn(process.execPath, [CLI, '--address', '10.0.0.1', '--data-dir', dataDir], { stdio: ['pipe', 'pipe', 'pipe'] });
    const code = await new Promise((resolve) => bad.once('exit', resolve));
    assert.equal(code, 2, 'a non-loopback address is refused');
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});
