'use strict';
// An engine killed while its files go up leaves nothing worse behind than
// the transfers that had ended without their record: after a new start every
// file is in the cloud once under its own name, with its content sent once,
// no conflict copy is made, and only files that were on their way at the
// kill (at most as many as the queue runs at once) are asked about again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Agent, startRun, writeAccountDB, initArgs, waitFor, sql, LONG } = require('./support');

const SYNC_ID = 3;

const FOLDERS = 3;
const PER_FOLDER = 200;
// The transfers a folder's queue runs at once.
const AT_ONCE = 6;

const nameOf = (f, i) => `d${f}/f${f}-${i}.txt`;
const contentOf = (f, i) => `file ${i} of folder ${f}\n`.repeat(1 + ((f * PER_FOLDER + i) % 40));

test('a kill while files go up leaves no second copy and no conflict copy', async (t) => {
  const { run, agent: first, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const local = path.join(run.local, 'Sync');
  const names = [];
  for (let d = 0; d < FOLDERS; d++) {
    fs.mkdirSync(path.join(local, `d${d}`), { recursive: true });
    for (let i = 0; i < PER_FOLDER; i++) {
      fs.writeFileSync(path.join(local, nameOf(d, i)), contentOf(d, i));
      names.push(nameOf(d, i));
    }
  }
  // Known from an earlier run: the engine starts with a local scan, which
  // finds the new files.
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
    folders: [{ id: SYNC_ID, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root,
      firstSyncTime: 1, lastSyncTime: 1 }],
  });
  const db = path.join(run.dataDir, `data${SYNC_ID}.sqlite`);
  await first.construct();
  const started = await first.call('initialize', ...initArgs(peers, run.dataDir));
  assert.strictEqual(started.error, undefined, JSON.stringify(started.error));
  const cloudFiles = async () => (await c.tree({ root: root.fileId })).items.filter((i) => i.type === 1);

  // Killed in the middle of the uploads.
  // Looked at often: the uploads take well under a second.
  const until = Date.now() + LONG;
  while ((await cloudFiles()).length < 60) {
    assert.ok(Date.now() < until, 'timed out waiting for the first uploads');
    await new Promise((r) => setTimeout(r, 5));
  }
  first.child.kill('SIGKILL');
  await first.exited;
  const heldAtKill = new Set((await cloudFiles()).map((i) => i.namePath));
  assert.ok(heldAtKill.size < names.length, 'the kill came before the last upload');
  // What the kill cut off: files the cloud took whose record had not been
  // committed, never more than the transfers on their way at once.
  const recorded = new Set(sql(db, 'select path from halvo_files where type=1 and l_status=0').split('\n')
    .filter(Boolean).map((p) => `/${p.slice(2)}`));
  const cutOff = [...heldAtKill].filter((n) => !recorded.has(n));
  assert.ok(cutOff.length <= AT_ONCE, `held without a record: ${cutOff.join(' ')}`);
  const since = (await c.requests({})).requests.length;

  const agent = new Agent();
  t.after(() => agent.close());
  await agent.construct();
  const init = await agent.call('initialize', ...initArgs(peers, run.dataDir));
  assert.strictEqual(init.error, undefined, JSON.stringify(init.error));
  await waitFor(() => sql(db, 'select count(*) from halvo_files where l_status != 0').trim() === '0' &&
    Number(sql(db, 'select count(*) from halvo_files where type=1').trim()) === names.length, LONG, 'every row synced');

  // The cloud holds each file once, under its own name, with its content.
  const held = await cloudFiles();
  assert.deepStrictEqual(held.map((i) => i.namePath).sort(), names.map((n) => `/Sync/${n}`).sort());
  // No conflict copy on either side.
  const localNames = [];
  for (let d = 0; d < FOLDERS; d++) localNames.push(...fs.readdirSync(path.join(local, `d${d}`)).map((n) => `d${d}/${n}`));
  assert.deepStrictEqual(localNames.filter((n) => !path.posix.basename(n).startsWith('.')).sort(), [...names].sort());
  assert.strictEqual(sql(db, "select count(*) from halvo_files where path like '%conflict%'").trim(), '0');

  // Every content went up once, before or after the kill.
  const requests = (await c.requests({ kind: 'http' })).requests;
  const sent = new Map();
  for (const r of requests) {
    if (r.path !== '/file/upload.do' || !r.form || !r.form.file) continue;
    const key = `${r.form.folderId}/${r.form.fileName}`;
    sent.set(key, (sent.get(key) || 0) + 1);
  }
  assert.strictEqual(sent.size, names.length);
  assert.deepStrictEqual([...sent.values()].filter((n) => n !== 1), []);
  // Of the files the cloud held at the kill, only those whose record the
  // kill cut off are asked about again (the file names are unique).
  const askedAgain = new Set();
  for (const r of (await c.requests({ since, kind: 'http' })).requests) {
    if (!/^\/file\/(isFileCanSecUpload|filePreUpload)\.do$/.test(r.path)) continue;
    for (const name of heldAtKill) if (path.posix.basename(name) === r.query.fileName) askedAgain.add(name);
  }
  t.diagnostic(`the cloud held ${heldAtKill.size} of ${names.length} files at the kill, ${cutOff.length} of them ` +
    `without a record; asked again: ${askedAgain.size}`);
  assert.ok(askedAgain.size <= AT_ONCE, `asked again: ${[...askedAgain].join(' ')}`);
});
