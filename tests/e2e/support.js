'use strict';
// What the end-to-end tests share: a run folder with a data directory and a
// local sync root, the simulated peers, the account database the desktop
// application would have written, and an agent process that loads the add-on.
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { startPeers } = require('../peers');

const root = path.join(__dirname, '..', '..');
// The generous time-out of the waits on what the engine does by itself.
const LONG = 120000;
const sqlTool = path.join(root, 'build', 'halvo_sql');

function makeRun() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-e2e-'));
  const dataDir = path.join(dir, 'data');
  const local = path.join(dir, 'local');
  fs.mkdirSync(dataDir);
  fs.mkdirSync(local);
  // rm, not fs.rmSync: the engine can make folders whose whole path is
  // longer than the system takes in one call, and rm walks down to them.
  return { dir, dataDir, local, remove: () => execFileSync('rm', ['-rf', dir]) };
}

function sql(dbFile, text) {
  return execFileSync(sqlTool, [dbFile, text], { encoding: 'utf8' });
}

function quote(text) {
  return `'${String(text).replace(/'/g, "''")}'`;
}

// The desktop application's db.sqlite: settings, the user and sync folders.
function writeAccountDB(dataDir, { userId, sessionId, settings = {}, folders = [] }) {
  const values = {
    syncTimeInterval: '5', replaceStrategy: '2', localDeleteStrategy: '0', remoteDeleteStrategy: '0',
    extRuledOut: '', ...settings,
  };
  if (sessionId !== undefined) values.sessionId = sessionId;
  let text = 'CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT);' +
    'CREATE TABLE IF NOT EXISTS syncFolders(id INTEGER PRIMARY KEY, account TEXT, enterpriseId INTEGER, ' +
    'fileId INTEGER, name TEXT, localPath TEXT, fileInfo TEXT, exludeIds TEXT, status INTEGER, ' +
    'firstSyncTime INTEGER, createTime INTEGER, syncType INTEGER, lastSyncTime INTEGER, lastParseTime INTEGER);' +
    'CREATE TABLE IF NOT EXISTS user(id INTEGER, name TEXT);' +
    `INSERT INTO user VALUES(${Number(userId)}, 'tester');`;
  for (const [key, value] of Object.entries(values)) {
    text += `INSERT OR REPLACE INTO settings VALUES(${quote(key)}, ${quote(value)});`;
  }
  for (const f of folders) {
    text += 'INSERT INTO syncFolders VALUES(' + [
      f.id, quote(userId), f.enterpriseId || 0, f.fileId, quote(f.name), quote(f.localPath),
      quote(JSON.stringify(f.fileInfo)), quote(f.excludeIds || ''), f.status || 0, f.firstSyncTime || 0,
      f.createTime || 100, f.syncType || 0, f.lastSyncTime || 0, f.lastParseTime || 0,
    ].join(', ') + ');';
  }
  sql(path.join(dataDir, 'db.sqlite'), text);
}

// What a folder's engine logs once it has closed its folder databases.
const ENGINE_CLOSED = '============the storage has been stoped=================';

// The agent: one process per test with the add-on loaded.
class Agent {
  // bound: file permissions bind the agent even when the tests run as root
  // (it runs without the capabilities that override them).
  constructor({ bound = false } = {}) {
    const agent = path.join(__dirname, 'agent.js');
    const [command, args] = bound && process.getuid() === 0
      ? ['setpriv', ['--bounding-set=-dac_override,-dac_read_search', '--', process.execPath, agent]]
      : [process.execPath, [agent]];
    this.child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe', 'pipe'] });
    this.stdout = '';
    this.stderr = '';
    this.child.stdout.on('data', (d) => { this.stdout += d; });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.pending = new Map();
    this.next = 1;
    readline.createInterface({ input: this.child.stdio[3] }).on('line', (line) => {
      const message = JSON.parse(line);
      const resolve = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (resolve) resolve(message);
    });
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        for (const r of this.pending.values()) r({ error: { name: 'exit', message: `agent exited ${code}` } });
        this.pending.clear();
        resolve({ code, signal });
      });
    });
  }

  send(command) {
    const id = this.next++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, ...command }) + '\n');
    });
  }

  construct() { return this.send({ op: 'construct' }); }
  call(method, ...args) { return this.send({ op: 'call', method, args }); }

  // Resolves once the engine's output matches; rejects after the time-out.
  async waitForOutput(pattern, timeout = 60000) {
    const end = Date.now() + timeout;
    while (Date.now() < end) {
      if (pattern.test(this.stdout)) return;
      if (this.child.exitCode !== null) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`no output matching ${pattern} (exit ${this.child.exitCode})\n${this.stdout.slice(-3000)}`);
  }

  // Stops a sync folder (removeASync: removes it) and resolves once its
  // engine has closed its folder databases: the call returns before that.
  async stopFolder(syncId, method = 'stopASync') {
    const count = (text) => this.stdout.split(text).length - 1;
    const ends = count(`------------${method}----------------end\n`);
    const closed = count(ENGINE_CLOSED);
    await this.call(method, syncId);
    await waitFor(() => count(`------------${method}----------------end\n`) > ends &&
      count(ENGINE_CLOSED) > closed, LONG, `the engine of sync folder ${syncId} closed`);
  }

  async close() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const t = setTimeout(() => this.child.kill('SIGKILL'), 30000);
      await this.exited;
      clearTimeout(t);
    }
  }
}

// The initialize arguments for a run against the peers.
function initArgs(peers, dataDir, overrides = {}) {
  const a = {
    userId: String(peers.userId), sessionId: peers.sessionId, dataDir, marker: '.halvosync',
    hostname: peers.http.host, pomeloHost: peers.pomelo.host, arg6: 0, arg7: false,
    uiPort: peers.endpoint.port, enterpriseId: 0, useHttps: false, altTransferMode: false, ...overrides,
  };
  return [a.userId, a.sessionId, a.dataDir, a.marker, a.hostname, a.pomeloHost, a.arg6, a.arg7,
    a.uiPort, a.enterpriseId, a.useHttps, a.altTransferMode];
}

// A run folder, the peers and an agent for one test, all ended after it.
// bound: as the Agent's.
async function startRun(t, { bound = false } = {}) {
  const run = makeRun();
  const agent = new Agent({ bound });
  let peers;
  // Registered before the peers start, so a start that fails leaves nothing.
  t.after(async () => {
    await agent.close();
    if (peers) await peers.close();
    run.remove();
  });
  peers = await startPeers({ dataDir: run.dataDir });
  return { run, agent, peers };
}

async function waitFor(fn, timeout = 60000, what = 'condition') {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function waitForLogin(peers, timeout = 60000) {
  return waitFor(async () => (await peers.control.sessions()).sessions.some((s) => s.loggedIn), timeout, 'login');
}

module.exports = { makeRun, sql, writeAccountDB, Agent, initArgs, startPeers, startRun, waitFor, waitForLogin, LONG, root };
