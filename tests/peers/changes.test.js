'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { withPeers, loggedInClient } = require('./helpers');

const TOUCHED = 'kelDepot.fileHandler.getAllTouchedItemsByFolder';
const MTIME = 'kelDepot.fileExHandler.getRedisFileModifyTime';

// Every page of one fetch, as a client asks for them.
async function fetchAll(client, folderId, sequence, exIds = []) {
  const pages = [];
  let lastPath = '/0/';
  for (;;) {
    const page = await client.request(TOUCHED, { sequence: String(sequence), folderId: String(folderId), exIds, lastPath });
    assert.equal(page.resultCode, 0, JSON.stringify(page));
    pages.push(page);
    if (page.fileArr.length !== 1000) break;
    lastPath = page.fileArr[999].path;
  }
  return pages;
}

test('change queries', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const c = peers.control;
  const client = await loggedInClient(peers);
  t.after(() => client.close());
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const folders = (await c.batch({ calls: Array.from({ length: 10 }, (_, i) => ({ name: 'mkdir', body: { parentId: root.fileId, name: `F${i}` } })) })).results.map((r) => r.item);
  const calls = [];
  for (const f of folders) for (let i = 0; i < 250; i++) calls.push({ name: 'putFile', body: { parentId: f.fileId, name: `f${i}.txt`, text: `${f.fileName}/${i}` } });
  await c.batch({ calls });
  const started = Date.now();

  let cursor;
  await t.test('a whole fetch: pages of 1000, parents first, one cursor in milliseconds', async () => {
    const pages = await fetchAll(client, root.fileId, 0);
    assert.deepEqual(pages.map((p) => p.fileArr.length), [1000, 1000, 510]);
    const seen = new Set([root.fileId]);
    for (const item of pages.flatMap((p) => p.fileArr)) {
      assert.ok(seen.has(item.parentId), `${item.fileName} comes after its parent`);
      assert.ok(!seen.has(item.fileId), 'no item twice');
      seen.add(item.fileId);
      assert.ok(item.path.startsWith(`/${item.fileId}/${item.parentId}/`) && item.path.endsWith(`/${root.fileId}/${peers.topFolderId}/`), item.path);
    }
    assert.equal(new Set(pages.map((p) => p.sequence)).size, 1);
    cursor = Number(pages[0].sequence);
    assert.ok(cursor >= started - 60000 && cursor <= Date.now() + 60000, 'milliseconds of the clock');
    assert.equal(pages[0].rootActions, root.actions);
    assert.equal('interval' in pages[0], false);
  });

  await t.test('modification time against the cursor', async () => {
    const first = await client.request(MTIME, { fileIds: [root.fileId] });
    assert.equal(first.resultCode, 0);
    assert.ok(Number(first.mtimes[0]) * 1000 <= cursor, 'nothing new after a complete fetch');
    const f3 = folders[3];
    const { items } = await c.tree({ root: f3.fileId });
    const victim = items.find((i) => i.fileName === 'f7.txt');
    await c.rename({ id: victim.fileId, name: 'renamed.txt' });
    const after = await client.request(MTIME, { fileIds: [root.fileId] });
    assert.ok(Number(after.mtimes[0]) * 1000 > cursor, 'a change shows as newer than the cursor');
    const pages = await fetchAll(client, root.fileId, cursor);
    assert.deepEqual(pages[0].fileArr.map((i) => i.fileName), ['renamed.txt']);
    cursor = Number(pages[0].sequence);
  });

  await t.test('a folder gone to the recycle bin hides what lies below it', async () => {
    const f1 = folders[1];
    const { items } = await c.tree({ root: f1.fileId });
    await c.touch({ id: items[1].fileId });
    await c.remove({ id: f1.fileId });
    const pages = await fetchAll(client, root.fileId, cursor);
    assert.deepEqual(pages[0].fileArr.map((i) => [i.fileId, i.status]), [[f1.fileId, 1]]);
    const whole = await fetchAll(client, root.fileId, -1);
    assert.equal(whole.flatMap((p) => p.fileArr).length, 2510 - 251);
  });

  await t.test('excluded ids, one folder\'s content, rights and the interval', async () => {
    const f2 = folders[2];
    const without = (await fetchAll(client, root.fileId, -1, [f2.fileId])).flatMap((p) => p.fileArr);
    assert.equal(without.length, 2510 - 251 - 251);
    const one = (await fetchAll(client, folders[5].fileId, -1)).flatMap((p) => p.fileArr);
    assert.equal(one.length, 250);
    await c.setInterval({ interval: 2 });
    await c.setActions({ id: root.fileId, actions: 0x1 | 0x20 });
    const page = (await fetchAll(client, root.fileId, Date.now() + 3600000))[0];
    assert.equal(page.interval, 2);
    assert.equal(page.rootActions, 0x21);
    assert.deepEqual(page.fileArr, []);
    await c.setActions({ id: root.fileId, actions: 0 });
    const cases = [
      { what: 'no see right', folderId: root.fileId, code: 12 },
      { what: 'missing folder', folderId: '999999', code: 404 },
      { what: 'folder in the recycle bin', folderId: folders[1].fileId, code: 404 },
    ];
    for (const k of cases) {
      const reply = await client.request(TOUCHED, { sequence: '0', folderId: k.folderId, exIds: [], lastPath: '/0/' });
      assert.equal(reply.resultCode, k.code, k.what);
    }
  });
});
