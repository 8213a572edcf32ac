'use strict';
// End-to-end figures of the engine against the simulated cloud, with the add-on
// loaded in its own process as the desktop application would load it.
//
//   node bench/sync.js up   [--files N] [--folders M]    N new local files go up
//   node bench/sync.js down [--files N] [--folders M]    N cloud files come down
//   node bench/sync.js idle [--files N] [--folders M] [--window S] [--settle S]
//
// up and down time from initialize until the folder database holds a synced row
// for every item and nothing pending (defaults: 10,000 files of 1-4 KiB in 100
// folders). idle first brings N files down (default 100,000 in 1,000 folders) at
// a server interval of 1 s, waits --settle seconds (default 10), then reads the
// engine process's CPU time over --window seconds (default 30) and its resident
// memory; the memory per file is the growth over the process before initialize.
// up and down also print md5sum's speed in the same run, as a measure of the
// machine at the time.
// Build the add-on first (cmake --build build); --log FILE keeps the engine's
// diagnostics (default: discarded).
const { execFileSync, spawn } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { makeRun, sql, writeAccountDB, initArgs, startPeers } = require('../tests/e2e/support');

const mode = process.argv[2];
const option = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const idle = mode === 'idle';
const files = Number(option('files', idle ? 100000 : 10000));
const folders = Number(option('folders', idle ? 1000 : 100));
const windowSeconds = Number(option('window', 30));
const settleSeconds = Number(option('settle', 10));
const logFile = option('log', null);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Number(process.hrtime.bigint()) / 1e9;

// 1-4 KiB, the same for the same index in every run.
function sizeOf(i) {
  return 1024 + ((i * 2654435761) % 3073);
}

function fileName(i) {
  return `file-${i}.txt`;
}

class Agent {
  constructor() {
    const out = logFile ? fs.openSync(logFile, 'w') : 'ignore';
    this.child = spawn(process.execPath, [path.join(__dirname, '..', 'tests', 'e2e', 'agent.js')],
      { stdio: ['pipe', out, out, 'pipe'] });
    this.pending = new Map();
    this.next = 1;
    readline.createInterface({ input: this.child.stdio[3] }).on('line', (line) => {
      const message = JSON.parse(line);
      const resolve = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (resolve) resolve(message);
    });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
  }

  send(command) {
    const id = this.next++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, ...command }) + '\n');
    });
  }

  async close() {
    this.child.stdin.end();
    const t = setTimeout(() => this.child.kill('SIGKILL'), 30000);
    await this.exited;
    clearTimeout(t);
  }
}

// Seconds of CPU (user and system) the process has used, and its resident bytes.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function residentBytes(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]) * 1024;
}

// Rows in the folder database and rows still waiting, or null while it cannot be read.
function rowCounts(db) {
  if (!fs.existsSync(db)) return null;
  try {
    const [rows, waiting] = sql(db, 'select count(*), coalesce(sum(l_status != 0), 0) from halvo_files')
      .trim().split('\t').map(Number);
    return { rows, waiting };
  } catch {
    return null;
  }
}

function makeLocalTree(local) {
  for (let f = 0; f < folders; f++) fs.mkdirSync(path.join(local, `folder-${f}`), { recursive: true });
  for (let i = 0; i < files; i++) {
    fs.writeFileSync(path.join(local, `folder-${i % folders}`, fileName(i)), crypto.randomBytes(sizeOf(i)));
  }
}

async function makeCloudTree(c, rootId) {
  const ids = [];
  for (let f = 0; f < folders; f += 500) {
    const calls = [];
    for (let g = f; g < Math.min(folders, f + 500); g++) calls.push({ name: 'mkdir', body: { parentId: rootId, name: `folder-${g}` } });
    for (const r of (await c.batch({ calls })).results) ids.push(r.item.fileId);
  }
  for (let i = 0; i < files; i += 500) {
    const calls = [];
    for (let j = i; j < Math.min(files, i + 500); j++) {
      calls.push({ name: 'putFile', body: { parentId: ids[j % folders], name: fileName(j), size: sizeOf(j), seed: j } });
    }
    await c.batch({ calls });
  }
}

// The speed of this shared machine at the time of a run, for the figures of
// different days: md5sum over a file in the page cache, best of three.
function machineReference(dir) {
  const file = path.join(dir, 'reference.bin');
  const block = Buffer.alloc(1 << 20, 0x5a);
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < 128; i++) fs.writeSync(fd, block);
  fs.closeSync(fd);
  let best = Infinity;
  for (let i = 0; i < 3; i++) {
    const t0 = now();
    execFileSync('md5sum', [file]);
    best = Math.min(best, now() - t0);
  }
  fs.unlinkSync(file);
  return 128 / best;
}

async function main() {
  if (!['up', 'down', 'idle'].includes(mode)) {
    console.error('usage: node bench/sync.js up|down|idle [--files N] [--folders M] [--window S] [--settle S] [--log FILE]');
    process.exit(2);
  }
  const run = makeRun();
  const peers = await startPeers({ dataDir: run.dataDir });
  const agent = new Agent();
  try {
    const c = peers.control;
    await c.setInterval({ interval: 1 });
    const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
    const local = path.join(run.local, 'Sync');
    fs.mkdirSync(local);
    const made = now();
    if (mode === 'up') makeLocalTree(local);
    else await makeCloudTree(c, root.fileId);
    console.log(`${files} files of 1-4 KiB in ${folders} folders made ${mode === 'up' ? 'locally' : 'in the cloud'} in ${(now() - made).toFixed(1)} s`);
    writeAccountDB(run.dataDir, {
      userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
      // Known from an earlier run, so that the engine starts with a local scan, which finds the new files.
      folders: [{ id: 3, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root,
        ...(mode === 'up' ? { firstSyncTime: 1, lastSyncTime: 1 } : {}) }],
    });

    await agent.send({ op: 'construct' });
    const baseline = residentBytes(agent.child.pid);
    const cpuBefore = cpuSeconds(agent.child.pid);
    const cloudCpuBefore = cpuSeconds(peers.child.pid);
    const start = now();
    const startClock = Date.now();
    const init = await agent.send({ op: 'call', method: 'initialize', args: initArgs(peers, run.dataDir) });
    if (init.error) throw new Error(`initialize: ${JSON.stringify(init.error)}`);
    const db = path.join(run.dataDir, 'data3.sqlite');
    const expected = files + folders + 1;
    let counts = null;
    let cloudDone = null;
    let lastShown = null;
    for (;;) {
      counts = rowCounts(db);
      if (counts && counts.rows >= expected && counts.waiting === 0) break;
      if (agent.child.exitCode !== null) throw new Error('the engine process ended');
      if (now() - (lastShown || start) > 10) {
        lastShown = now();
        console.log(`   after ${(lastShown - start).toFixed(0)} s: ${counts ? `${counts.rows} rows, ${counts.waiting} waiting` : 'no folder database yet'}`);
      }
      if (mode === 'up' && cloudDone === null) {
        const used = (await c.setQuota({ bytes: 2 ** 40 })).used;
        let total = 0;
        for (let i = 0; i < files; i++) total += sizeOf(i);
        if (used >= total) cloudDone = now() - start;
      }
      await sleep(100);
    }
    const took = now() - start;
    const cpu = cpuSeconds(agent.child.pid) - cpuBefore;
    const cloudCpu = cpuSeconds(peers.child.pid) - cloudCpuBefore;
    console.log(`${mode}: ${files} files, ${counts.rows} rows synced in ${took.toFixed(2)} s -> ${(files / took).toFixed(0)} files/s` +
      ` (CPU: engine process ${cpu.toFixed(1)} s, simulated cloud ${cloudCpu.toFixed(1)} s)`);
    if (cloudDone !== null) console.log(`   the cloud held every file after ${cloudDone.toFixed(2)} s -> ${(files / cloudDone).toFixed(0)} files/s`);
    if (mode === 'up') {
      // When the work on the wire began, by the simulated cloud's own record of it.
      const first = async (kind, route) => {
        const seen = (await c.requests({ kind, route })).requests;
        return seen.length ? `${((seen[0].time - startClock) / 1000).toFixed(2)} s` : 'never';
      };
      console.log(`   first folder create after ${await first('pomelo', 'kelDepot.fileHandler.createDir')},` +
        ` first upload request after ${await first('http')}`);
    }
    if (mode === 'down') {
      // The engine's share of the change fetch, by the simulated cloud's own
      // record: from each page's reply to the engine's next request (the
      // last page's to the first download), the page read and applied.
      const log = (await c.requests({ kind: 'pomelo', route: 'kelDepot.fileHandler.getAllTouchedItemsByFolder' })).requests;
      const firstDownload = (await c.requests({ kind: 'http' })).requests[0];
      const replies = log.filter((e) => e.kind === 'response').map((e) => e.time);
      const asks = log.filter((e) => e.kind === 'request').map((e) => e.time);
      if (replies.length && firstDownload) {
        let applying = 0;
        for (let i = 0; i < replies.length; i++) {
          const next = i + 1 < asks.length ? asks[i + 1] : firstDownload.time;
          if (next >= replies[i]) applying += next - replies[i];
        }
        console.log(`   ${replies.length} change pages, applied in ${(applying / 1000).toFixed(2)} s` +
          ` (reply to the next request); first download request after ${((firstDownload.time - startClock) / 1000).toFixed(2)} s`);
      }
    }
    const dbBytes = fs.statSync(db).size;
    console.log(`   folder database ${(dbBytes / 1e6).toFixed(1)} MB, ${(dbBytes / counts.rows).toFixed(0)} bytes per row`);
    if (!idle) console.log(`   this machine in the same run: md5sum ${machineReference(run.dataDir).toFixed(0)} MiB/s` +
      ' (best of three over 128 MiB in the page cache)');

    if (idle) {
      await sleep(settleSeconds * 1000);
      const rss = residentBytes(agent.child.pid);
      const cpu0 = cpuSeconds(agent.child.pid);
      const t0 = now();
      await sleep(windowSeconds * 1000);
      const share = (cpuSeconds(agent.child.pid) - cpu0) / (now() - t0);
      const rssAfter = residentBytes(agent.child.pid);
      console.log(`idle at a server interval of 1 s, ${files} synced files, over ${windowSeconds} s:` +
        ` ${(share * 100).toFixed(2)}% of a core`);
      console.log(`   resident ${(rss / 1e6).toFixed(1)} MB (then ${(rssAfter / 1e6).toFixed(1)} MB), before initialize` +
        ` ${(baseline / 1e6).toFixed(1)} MB -> ${((Math.max(rss, rssAfter) - baseline) / files / 1024).toFixed(2)} KB per file`);
    }
  } finally {
    await agent.close();
    await peers.close();
    run.remove();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
