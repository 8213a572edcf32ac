'use strict';
// One sync folder "Sync" known from the account database, its cloud content
// made first and brought down by the engine before the test goes on; with the
// helpers the tests of the engine's convergence share to look at both sides.
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, sql, LONG } = require('./support');

const SYNC_ID = 3;

const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');

// The cloud folder "Sync" and its local twin, known to the account database
// as folder 3, and the engine started on it. build(c, root) makes the cloud
// content first and its result is returned as items; prepare(local) makes
// local content before the engine starts.
async function startSyncFolder(t, { build = async () => ({}), prepare = () => {}, settings = {}, interval = 1 } = {}) {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  if (interval !== null) await c.setInterval({ interval });
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const items = await build(c, root);
  const local = path.join(run.local, 'Sync');
  fs.mkdirSync(local);
  prepare(local);
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0', ...settings },
    folders: [{ id: SYNC_ID, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root }],
  });
  await agent.construct();
  const init = await agent.call('initialize', ...initArgs(peers, run.dataDir));
  assert.strictEqual(init.error, undefined, JSON.stringify(init.error));
  const db = path.join(run.dataDir, `data${SYNC_ID}.sqlite`);
  return { run, agent, peers, c, root, items, local, db, query: (text) => sql(db, text).trim() };
}

// The same folder, its cloud content down before the test goes on.
// build(c, rootId) makes the cloud content; it returns an object of items by
// a name of the test's choosing.
async function startBuiltFolder(t, { build = async () => ({}), settings = {}, interval = 1 } = {}) {
  const base = await startSyncFolder(t, { build: (c, root) => build(c, root.fileId), settings, interval });
  const { agent, c, root, local, query } = base;
  const f = {
    ...base,
    at: (rel) => path.join(local, ...rel.split('/')),
    tree: async () => (await c.tree({ root: root.fileId })).items,
    byName: async (namePath) => (await f.tree()).find((i) => i.namePath === namePath),
    item: async (id) => (await c.item({ id })).item,
    statusOf: (fileId) => query(`select l_status from halvo_files where fileId=${Number(fileId)}`),
    failedRows: () => query('select l_status, flag from failed_files order by id'),
    requests: async (route, match = () => true) =>
      (await c.requests({ route })).requests.filter((r) => r.kind === 'request' && match(r.body || {})),
    // Every cloud item has its row and every row is synced: the content is
    // down and nothing waits.
    settled: () => waitFor(async () => {
      const cloudItems = (await f.tree()).length - 1;
      return query(`select count(*) from halvo_files where fileId != ${Number(root.fileId)}`) === String(cloudItems) &&
        query('select count(*) from halvo_files where l_status != 0') === '0';
    }, LONG, 'every row synced'),
    // A local file made now, reported, and found in the cloud with its content.
    uploadNew: async (rel, text) => {
      const file = f.at(rel);
      fs.writeFileSync(file, text);
      await agent.call('createAnItem', file);
      return waitFor(async () => {
        const item = await f.byName(`/Sync/${rel}`);
        return item && item.md5 === md5(file) ? item : null;
      }, LONG, `${rel} in the cloud`);
    },
  };
  await f.settled();
  return f;
}

module.exports = { startSyncFolder, startBuiltFolder, md5, SYNC_ID, waitFor, LONG };
