'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { withPeers, loggedInClient } = require('./helpers');

const R = (name) => `kelDepot.fileHandler.${name}`;

test('file routes change the cloud the way the client expects', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const c = peers.control;
  const client = await loggedInClient(peers);
  t.after(() => client.close());
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const { item: sub } = await c.mkdir({ parentId: root.fileId, name: 'sub' });
  const { item: closed } = await c.mkdir({ parentId: root.fileId, name: 'closed', actions: 0x1 | 0x20 });
  const { item: a } = await c.putFile({ parentId: root.fileId, name: 'a.txt', text: 'a' });
  const { item: b } = await c.putFile({ parentId: root.fileId, name: 'b.txt', text: 'b' });
  const { item: theirs } = await c.putFile({ parentId: root.fileId, name: 'theirs.txt', text: 't' });
  await c.lock({ id: theirs.fileId, userId: '9', userName: 'Bo' });
  const { item: fixed } = await c.putFile({ parentId: closed.fileId, name: 'fixed.txt', text: 'f', actions: 0x1 | 0x20 });

  const cases = [
    { what: 'createDir in a folder without the mkdir right', route: R('createDir'), body: { dirName: 'x', destDir: closed.fileId, dontNotify: true }, code: 12 },
    { what: 'createDir with a bad name', route: R('createDir'), body: { dirName: 'a|b', destDir: root.fileId, dontNotify: true }, code: 2 },
    { what: 'createDir under nothing', route: R('createDir'), body: { dirName: 'x', destDir: '4242', dontNotify: true }, code: 101 },
    { what: 'rename to the same name', route: R('rename'), body: { fid: a.fileId, newName: 'a.txt' }, code: 314 },
    { what: 'rename onto a sibling', route: R('rename'), body: { fid: a.fileId, newName: 'b.txt' }, code: 313 },
    { what: 'rename without the right', route: R('rename'), body: { fid: fixed.fileId, newName: 'g.txt' }, code: 12 },
    { what: 'rename of a file locked by another user', route: R('rename'), body: { fid: theirs.fileId, newName: 'mine.txt' }, code: 330 },
    { what: 'rename of nothing', route: R('rename'), body: { fid: '4242', newName: 'x' }, code: 101 },
    { what: 'move where it already is', route: R('move'), body: { fid: a.fileId, destDirId: root.fileId }, code: 335 },
    { what: 'move into a folder without the upload right', route: R('move'), body: { fid: a.fileId, destDirId: closed.fileId }, code: 12 },
    { what: 'move of a locked file', route: R('move'), body: { fid: theirs.fileId, destDirId: sub.fileId }, code: 330 },
    { what: 'move of a folder below itself', route: R('move'), body: { fid: root.fileId, destDirId: sub.fileId }, code: 2 },
    { what: 'delete without the right', route: R('deleteByIds'), body: { fidArr: [fixed.fileId] }, code: 12 },
    { what: 'delete of a locked file', route: R('deleteByIds'), body: { fidArr: [theirs.fileId] }, code: 330 },
    { what: 'delete of nothing', route: R('deleteByIds'), body: { fidArr: ['4242'] }, code: 101 },
    { what: 'lock of a file locked by another user', route: R('lockFile'), body: { fileId: theirs.fileId }, code: 138 },
    { what: 'unlock of a file locked by another user', route: R('unLockFile'), body: { fileId: theirs.fileId }, code: 12 },
  ];
  for (const k of cases) {
    const reply = await client.request(k.route, k.body);
    assert.equal(reply.resultCode, k.code, `${k.what}: ${JSON.stringify(reply)}`);
  }

  const ok = async (name, body) => assert.equal((await client.request(R(name), body)).resultCode, 0, name);
  await ok('rename', { fid: a.fileId, newName: 'A \u4e2d.txt' });
  await ok('move', { fid: a.fileId, destDirId: sub.fileId });
  await ok('lockFile', { fileId: b.fileId });
  let item = (await c.item({ id: b.fileId })).item;
  assert.deepEqual([item.lockedByUser, item.lockedByUserName], [peers.userId, '']);
  await ok('unLockFile', { fileId: b.fileId });
  await ok('deleteByIds', { fidArr: [b.fileId] });
  item = (await c.item({ id: a.fileId })).item;
  assert.equal(item.namePath, '/Sync/sub/A \u4e2d.txt');
  assert.equal(item.path, `/${a.fileId}/${sub.fileId}/${root.fileId}/${peers.topFolderId}/`);
  assert.equal((await c.item({ id: b.fileId })).item.status, 1);
  assert.equal((await client.request(R('deleteByIds'), { fidArr: [b.fileId] })).resultCode, 101, 'already in the recycle bin');

  const done = await client.request(R('sendUploadsCompletedMessage'), { fileIds: [a.fileId] });
  assert.equal(done.resultCode, 0);
  const { requests } = await c.requests({ kind: 'uploadsCompleted' });
  assert.deepEqual(requests.map((r) => r.fileIds), [[a.fileId]]);

  await c.script({ target: `pomelo:${R('rename')}`, merge: { extra: true }, match: { fid: sub.fileId } });
  assert.deepEqual(await client.request(R('rename'), { fid: sub.fileId, newName: 'sub2' }), { resultCode: 0, extra: true });
});
