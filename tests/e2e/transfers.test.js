'use strict';
// Transfers of a synchronised folder against the simulated cloud: what
// comes down is the server's content or nothing, an upload is not fetched
// back, and no transfer holds the folder's others.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { writeAccountDb, initArgs, startRun, waitFor, sql, LONG } = require('./support');

const md5 = (data) => crypto.createHash('md5').update(data).digest('hex');

// A cloud folder "Sync" known to the account database as folder 3, its
// local twin, and the engine started on it.
async function startFolder(t, { before } = {}) {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  if (before) await before(c, root);
  const local = path.join(run.local, 'Sync');
  fs.mkdirSync(local);
  writeAccountDb(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
    folders: [{ id: 3, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root }],
  });
  await agent.construct();
  const init = await agent.call('initialize', ...initArgs(peers, run.dataDir));
  assert.strictEqual(init.error, undefined, JSON.stringify(init.error));
  const db = path.join(run.dataDir, 'data3.sqlite');
  return {
    run, agent, peers, c, root, local, db,
    rows: (where) => sql(db, `select l_status from halvo_files where ${where}`).trim(),
    downloadsOf: async (fileId) => (await c.requests({ kind: 'http' })).requests
      .filter((r) => r.path === '/keldepot/getOriginFileUrl.do' && r.query.fileId === String(fileId)),
  };
}

test('cloud files whose names leave no room for the partial file\'s ending come down', async (t) => {
  // 243 to 255 bytes: every "<name>.v1.halvotemp" of these passes 255 bytes.
  const names = [];
  for (const length of [243, 250, 255]) names.push('a'.repeat(length - 4) + '.txt');
  names.push('é'.repeat(125) + '.txt');          // 254 bytes, two-byte characters
  names.push('中'.repeat(83) + 'ab.txt');          // 255 bytes, three-byte characters
  names.push('x' + '😀'.repeat(62) + '.txt');      // 253 bytes, four-byte characters
  const f = await startFolder(t, {
    before: async (c, root) => {
      for (const [i, name] of names.entries()) {
        assert.ok(Buffer.byteLength(name) >= 243 && Buffer.byteLength(name) <= 255, name);
        await c.putFile({ parentId: root.fileId, name, text: `content ${i}\n` });
      }
    },
  });
  for (const [i, name] of names.entries()) {
    const file = path.join(f.local, name);
    await waitFor(() => fs.existsSync(file), LONG, `${Buffer.byteLength(name)} bytes`);
    assert.strictEqual(fs.readFileSync(file, 'utf8'), `content ${i}\n`);
  }
  await waitFor(() => f.rows('l_status != 0') === '', LONG, 'every row synced');
  assert.deepStrictEqual(fs.readdirSync(f.local).filter((n) => n.endsWith('.halvotemp')), []);
});
