'use strict';
// A sync folder that is already in step with the simulated cloud: a cloud
// folder "Sync" with a file and a subfolder holding a file, the account
// database row of sync id 3, an agent that has initialised the add-on and
// brought everything down, and helpers to look at both sides.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, sql, LONG } = require('./support');

const SYNC_ID = 3;

const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');

// bound: file permissions bind the agent.
async function syncedFolder(t, { settings = {}, files = {}, bound = false } = {}) {
  const { run, agent, peers } = await startRun(t, { bound });
  const c = peers.control;
  await c.setInterval({ interval: 1 });
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const { item: sub } = await c.mkdir({ parentId: root.fileId, name: 'sub' });
  const contents = { 'a.txt': 'alpha\n', 'sub/b.txt': 'beta\n', ...files };
  for (const [name, text] of Object.entries(contents)) {
    const parentId = name.startsWith('sub/') ? sub.fileId : root.fileId;
    await c.putFile({ parentId, name: path.basename(name), text });
  }
  const local = path.join(run.local, 'Sync');
  fs.mkdirSync(local);
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0', ...settings },
    folders: [{ id: SYNC_ID, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root }],
  });
  await agent.construct();
  const init = await agent.call('initialize', ...initArgs(peers, run.dataDir));
  if (init.error) throw new Error(JSON.stringify(init.error));

  const db = path.join(run.dataDir, `data${SYNC_ID}.sqlite`);
  const account = path.join(run.dataDir, 'db.sqlite');
  const folder = {
    run, agent, peers, c, root, sub, local, db,
    at: (rel) => path.join(local, rel),
    rows: (where = '1') => sql(db, `select path, fileId, l_status from halvo_files where ${where} order by path`),
    tree: async () => (await c.tree({ root: root.fileId })).items,
    byName: async (namePath) => (await folder.tree()).find((i) => i.namePath === namePath),
    // The cloud as ids, versions and digests by name, to compare before and after.
    snapshot: async () => Object.fromEntries((await folder.tree())
      .map((i) => [i.namePath, `${i.fileId} v${i.currentVersion} ${i.md5 || ''}`])),
    requestsSince: async (since, route) => (await c.requests({ since, route })).requests
      .filter((r) => r.kind === 'request' || r.peer === 'http'),
    uploadsSince: async (since) => (await c.requests({ since, kind: 'http' })).requests
      .filter((r) => /^\/file\/(filePreUpload|preBlockUpload|isFileCanSecUpload|upload)/.test(r.path)),
    requestCount: async () => (await c.requests({})).requests.length,
    // Every row synced (and, by default, the starting files are there).
    waitSynced: (names = Object.keys(contents)) => waitFor(() =>
      sql(db, 'select count(*) from halvo_files where l_status != 0').trim() === '0' &&
      names.every((n) => fs.existsSync(path.join(local, n))), LONG, 'every row synced'),
    // A full fetch was recorded, so a start of the engine begins with a full local scan.
    waitFetched: () => waitFor(() => Number(sql(account, `select lastSyncTime from syncFolders where id=${SYNC_ID}`).trim()) > 0,
      LONG, 'the first full fetch'),
  };
  await folder.waitSynced();
  await folder.waitFetched();
  return folder;
}

// How often the engine's output holds a text.
function occurrences(text, needle) {
  return text.split(needle).length - 1;
}

module.exports = { syncedFolder, occurrences, md5, SYNC_ID };
