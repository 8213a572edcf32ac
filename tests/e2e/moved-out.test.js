'use strict';
// A folder that the server moves out of the sync folder's cloud tree is,
// for this sync folder, removed on the server: local work inside it stays
// and goes up as new items inside the sync folder's tree, the rest goes
// into the trash, and nothing is sent into the folder's new place.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { startBuiltFolder, waitFor, md5, LONG } = require('./built-folder');

const TOUCHED = 'kelDepot.fileHandler.getAllTouchedItemsByFolder';
const MODIFY_TIME = 'kelDepot.fileExHandler.getRedisFileModifyTime';

test('a folder moved out of the sync folder on the server', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const { item: moved } = await c.mkdir({ parentId: rootId, name: 'F' });
      const { item: a } = await c.putFile({ parentId: moved.fileId, name: 'a.txt', text: 'a as synced\n' });
      const { item: b } = await c.putFile({ parentId: moved.fileId, name: 'b.txt', text: 'b as synced\n' });
      return { moved, a, b };
    },
  });
  const { c, agent, items, root, peers } = f;
  const { item: elsewhere } = await c.mkdir({ parentId: peers.topFolderId, name: 'Elsewhere' });

  // The engine's next cycle waits for its first question, so that the
  // local edits below are recorded before it learns of the move.
  await c.script({ target: `pomelo:${MODIFY_TIME}`, delay: 4000 });
  const asked = (await c.requests({ route: MODIFY_TIME })).requests.length;
  await c.move({ id: items.moved.fileId, parentId: elsewhere.fileId });
  await c.putFile({ parentId: root.fileId, name: 'news.txt', text: 'something changed\n' });
  // The server tells the sync folder of the move: the folder with its new place.
  const { item: now } = await c.item({ id: items.moved.fileId });
  const { namePath, md5: _m, seq, ...wire } = now;
  await c.script({ target: `pomelo:${TOUCHED}`, match: { folderId: String(root.fileId) },
    rawItems: [{ text: JSON.stringify(wire) }] });
  await waitFor(async () => (await c.requests({ route: MODIFY_TIME })).requests.length > asked, LONG,
    'the engine waiting for its answer');

  fs.writeFileSync(f.at('F/a.txt'), 'a edited here\n');
  await agent.call('newVersion', f.at('F/a.txt'));
  fs.writeFileSync(f.at('F/new.txt'), 'new here\n');
  await agent.call('createAnItem', f.at('F/new.txt'));

  const outsideNames = async () => (await c.tree({ root: elsewhere.fileId })).items.map((i) => i.namePath).sort();
  const movedAsIs = ['/Elsewhere', '/Elsewhere/F', '/Elsewhere/F/a.txt', '/Elsewhere/F/b.txt'];
  const changedOutside = async () => JSON.stringify(await outsideNames()) !== JSON.stringify(movedAsIs) ||
    (await c.content({ id: items.a.fileId })).md5 !== items.a.md5;
  const inside = await waitFor(async () => {
    if (await changedOutside()) return { outside: true };
    const tree = await f.tree();
    const a = tree.find((i) => i.namePath === '/Sync/F/a.txt');
    const n = tree.find((i) => i.namePath === '/Sync/F/new.txt');
    return a && n && a.md5 === md5(f.at('F/a.txt')) ? { a, n, folder: tree.find((i) => i.namePath === '/Sync/F') } : null;
  }, LONG, 'the local work up as new items inside the sync folder');
  assert.deepStrictEqual(await outsideNames(), movedAsIs, 'nothing went into the moved folder');
  assert.notStrictEqual(inside.folder.fileId, items.moved.fileId, 'a new folder, not the moved one');
  assert.strictEqual((await c.content({ id: items.a.fileId })).md5, items.a.md5, 'the moved a.txt unchanged');
  assert.ok(!fs.existsSync(f.at('F/b.txt')), 'what held no local work went into the trash');
  assert.strictEqual(f.statusOf(items.moved.fileId), '', 'no row follows the moved folder');
});
