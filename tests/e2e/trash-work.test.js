'use strict';
// A local edit that only the trash holds is never replaced there: a synced
// file edited before any scan has seen the edit, then removed on the
// server, goes into the trash with the edit; the server restores the item
// and removes it again, and the second removal puts the newer copy beside
// the entry that holds the edit instead of over it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, sql, LONG } = require('./support');
const { startSyncFolder } = require('./built-folder');

test('an edit kept only in the trash survives a second removal', async (t) => {
  const { run, c, local, db, items: { f } } = await startSyncFolder(t, {
    build: async (c, root) => ({ f: (await c.putFile({ parentId: root.fileId, name: 'f.txt', text: 'synced\n' })).item }),
  });

  const file = path.join(local, 'f.txt');
  const trash = path.join(run.dataDir, 'trash', '3');
  const entry = path.join(trash, String(f.fileId));
  const synced = () => sql(db, `select l_status from halvo_files where fileId=${f.fileId}`).trim() === '0';
  await waitFor(() => fs.existsSync(file) && synced(), LONG, 'f.txt synced');

  // No notice tells the engine of the edit, and no scan runs before the removal.
  fs.writeFileSync(file, 'edited here, never uploaded\n');
  await c.remove({ id: f.fileId });
  await waitFor(() => !fs.existsSync(file), LONG, 'f.txt moved into the trash');
  assert.strictEqual(fs.readFileSync(entry, 'utf8'), 'edited here, never uploaded\n');

  await c.restore({ id: f.fileId });
  await waitFor(() => fs.existsSync(file) && synced(), LONG, 'f.txt back from the server');
  assert.strictEqual(fs.readFileSync(file, 'utf8'), 'synced\n');

  await c.remove({ id: f.fileId });
  await waitFor(() => !fs.existsSync(file), LONG, 'f.txt moved into the trash again');
  assert.strictEqual(fs.readFileSync(entry, 'utf8'), 'edited here, never uploaded\n', 'the edit survives');
  const newer = fs.readdirSync(trash).filter((n) => new RegExp(`^${f.fileId}\\.\\d{8}-\\d{6}$`).test(n));
  assert.strictEqual(newer.length, 1, `the newer copy beside it: ${fs.readdirSync(trash)}`);
  assert.strictEqual(fs.readFileSync(path.join(trash, newer[0]), 'utf8'), 'synced\n');
});
