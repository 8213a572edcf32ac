'use strict';
// Another client's edit wins over a local removal that has not reached the
// server yet: with the engine stopped, a file is edited in the cloud and
// removed locally; when the engine starts again, the edit comes down and
// the cloud item stays where it is.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { sql } = require('./support');
const { startBuiltFolder, waitFor, SYNC_ID, LONG } = require('./built-folder');

test('an edit in the cloud beats an unsent local removal', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const { item: e } = await c.putFile({ parentId: rootId, name: 'e.txt', text: 'first\n' });
      return { e };
    },
  });
  const { c, agent, items } = f;
  // A full fetch on record: the next start begins with a full local scan.
  const account = path.join(f.run.dataDir, 'db.sqlite');
  await waitFor(() => Number(sql(account, `select lastSyncTime from syncFolders where id=${SYNC_ID}`).trim()) > 0,
    LONG, 'the first full fetch');

  await agent.stopFolder(SYNC_ID);
  await c.update({ id: items.e.fileId, text: 'edited elsewhere\n' });
  fs.unlinkSync(f.at('e.txt'));
  await agent.call('startASync', SYNC_ID);

  await waitFor(() => fs.existsSync(f.at('e.txt')) && fs.readFileSync(f.at('e.txt'), 'utf8') === 'edited elsewhere\n',
    LONG, 'the edit downloaded');
  await waitFor(() => f.statusOf(items.e.fileId) === '0', LONG, 'the row synced');
  const item = await f.item(items.e.fileId);
  assert.strictEqual(item.status, 0, 'not in the recycle bin');
  assert.strictEqual(item.currentVersion, 2);
  assert.deepStrictEqual(await f.requests('kelDepot.fileHandler.deleteByIds'), []);
});
