'use strict';
// The local side where it cannot look or read: a folder that cannot be
// listed keeps the rows below it, a file that cannot be read is given up
// after its attempts without flooding the server, a sync folder's path with
// a trailing separator syncs, and a cloud tree too deep for local paths is
// left alone without an alert on every pass. File permissions bind the
// agent.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, sql, LONG } = require('./support');
const { syncedFolder, occurrences, SYNC_ID } = require('./synced-folder');

// The state of the row at a database path.
const state = (f, dbPath) => sql(f.db, `select l_status from halvo_files where path='${dbPath}'`).trim();

// Wakes the folder and waits until its task thread has gone through an idle cycle.
async function idleCycle(agent) {
  const seen = occurrences(agent.stdout, 'got an empty task...\n');
  await agent.call('resumeASync', SYNC_ID);
  await waitFor(() => occurrences(agent.stdout, 'got an empty task...\n') > seen, LONG, 'an idle cycle');
}

test('the rows below a folder that cannot be listed are kept', async (t) => {
  const f = await syncedFolder(t, { bound: true });
  const before = await f.snapshot();
  await f.agent.stopFolder(SYNC_ID);
  const since = await f.requestCount();
  fs.chmodSync(f.at('sub'), 0);
  try {
    const scans = occurrences(f.agent.stdout, 'parse Local finished');
    await f.agent.call('startASync', SYNC_ID);
    await waitFor(() => occurrences(f.agent.stdout, 'parse Local finished') > scans, LONG, 'the start scan');
    await idleCycle(f.agent);
    await idleCycle(f.agent);
  } finally {
    // Given back before the run folder is removed by a user it binds.
    fs.chmodSync(f.at('sub'), 0o755);
  }

  assert.deepStrictEqual(await f.requestsSince(since, 'kelDepot.fileHandler.deleteByIds'), []);
  assert.strictEqual(state(f, './Sync/sub/b.txt'), '0', 'b.txt stays synced');
  assert.deepStrictEqual(await f.snapshot(), before);
});

test('a new file that cannot be read is given up after its attempts, at the pace of the idle cycles', async (t) => {
  const f = await syncedFolder(t, { bound: true });
  const secret = f.at('secret.txt');
  fs.writeFileSync(secret, 'no one may read this\n');
  fs.chmodSync(secret, 0);
  const since = await f.requestCount();
  const lines = f.agent.stdout.length;
  await f.agent.call('createAnItem', secret);

  await waitFor(() => state(f, './Sync/secret.txt') === '18', LONG, 'UPLOAD_FAILED');
  const failed = sql(f.db, 'select count(*) from failed_files').trim();
  assert.strictEqual(failed, '1');
  // The last attempt's line may still be on its way to the output.
  await waitFor(() => occurrences(f.agent.stdout.slice(lines), "can't digest") >= 7, LONG, 'seven attempts');
  await idleCycle(f.agent);
  assert.strictEqual(occurrences(f.agent.stdout.slice(lines), "can't digest"), 7, 'seven attempts');
  // One remote check per idle cycle, and one attempt at most per cycle.
  const requests = (await f.c.requests({ since })).requests.filter((r) => r.kind === 'request');
  assert.ok(requests.length <= 7 * 6, `${requests.length} requests for seven attempts`);
  assert.deepStrictEqual(await f.uploadsSince(since), [], 'nothing was announced');
});

test('a sync folder whose local path ends with a separator syncs', async (t) => {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });
  const folders = [];
  for (const [id, name] of [[3, 'Row'], [4, 'Added']]) {
    const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name });
    await c.putFile({ parentId: root.fileId, name: 'a.txt', text: `in ${name}\n` });
    fs.mkdirSync(path.join(run.local, name));
    folders.push({ id, fileId: root.fileId, name, localPath: `${path.join(run.local, name)}/`, fileInfo: root });
  }
  // Folder 3 comes from the account database, folder 4 is added by the script.
  writeAccountDB(run.dataDir, { userId: peers.userId, sessionId: peers.sessionId,
    settings: { syncTimeInterval: '0' }, folders: [folders[0]] });
  await agent.construct();
  assert.strictEqual((await agent.call('initialize', ...initArgs(peers, run.dataDir))).error, undefined);
  await agent.call('addASync', 4, false, JSON.stringify(folders[1].fileInfo), folders[1].localPath, '[]', 100, 0);

  for (const folder of folders) {
    const file = path.join(run.local, folder.name, 'a.txt');
    await waitFor(() => fs.existsSync(file), LONG, `a.txt of ${folder.name}`);
    assert.strictEqual(fs.readFileSync(file, 'utf8'), `in ${folder.name}\n`);
    const db = path.join(run.dataDir, `data${folder.id}.sqlite`);
    assert.strictEqual(sql(db, "select count(*) from halvo_files where path like './/%' or path='.'").trim(), '0');
  }
  assert.strictEqual(sql(path.join(run.dataDir, 'db.sqlite'), 'select localPath from syncFolders where id=3').trim(),
    folders[0].localPath, 'the row is left as written');
});

test('a cloud tree too deep for local paths is left alone, without an alert on every pass', async (t) => {
  const f = await syncedFolder(t);
  // Folders of 250-byte names until the path is far beyond what Linux takes.
  let parentId = f.root.fileId;
  for (let depth = 0; depth < 20; depth++) {
    const { item } = await f.c.mkdir({ parentId, name: `${String(depth).padStart(2, '0')}${'d'.repeat(248)}` });
    parentId = item.fileId;
  }
  await f.c.putFile({ parentId, name: 'deep.txt', text: 'deep\n' });
  await f.c.putFile({ parentId: f.root.fileId, name: 'beside.txt', text: 'beside\n' });
  await waitFor(() => fs.existsSync(f.at('beside.txt')), LONG, 'beside.txt');
  const alerts = async () => (await f.c.endpointQueries({ kind: 'alert' })).queries.map((q) => q.decoded);
  for (let i = 0; i < 3; i++) await idleCycle(f.agent);
  assert.deepStrictEqual((await alerts()).filter((a) => a.action === 'exit'), []);
  // The folders that fit are there; the rest is left for later.
  assert.ok(fs.existsSync(f.at(`00${'d'.repeat(248)}`)));
});
