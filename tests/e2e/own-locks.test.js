'use strict';
// A server lock the engine took for a changed file that another program
// holds open is never left behind: not when the file's folder loses the see
// right or is removed in the cloud while it holds the file, and not when the
// lock's answer comes after the file was closed and its version went up.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { startBuiltFolder, waitFor, LONG } = require('./built-folder');

const LOCK = 'kelDepot.fileHandler.lockFile';

test('our own server locks are released', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const out = {};
      for (const name of ['hidden', 'removed']) {
        const { item: folder } = await c.mkdir({ parentId: rootId, name });
        const { item: file } = await c.putFile({ parentId: folder.fileId, name: 'x.txt', text: 'synced\n' });
        out[name] = { folder, file };
      }
      const { item: late } = await c.putFile({ parentId: rootId, name: 'late.txt', text: 'synced\n' });
      out.late = { file: late };
      return out;
    },
  });
  const { c, agent, items, peers } = f;
  const lockOf = async (fileId) => (await f.item(fileId)).lockedByUser;
  const open = [];
  t.after(() => open.forEach((fd) => fs.closeSync(fd)));

  // Changes the file while this process holds it open for writing, as an
  // editor would; the engine locks it on the server instead of uploading.
  async function editHeldOpen(rel) {
    const fd = fs.openSync(f.at(rel), 'r+');
    open.push(fd);
    fs.writeSync(fd, 'changed while open\n', 0);
    const later = new Date(Date.now() + 10000);
    fs.futimesSync(fd, later, later);
    await agent.call('newVersion', f.at(rel));
    return fd;
  }

  const cases = [
    {
      what: 'the folder loses the see right',
      key: 'hidden',
      act: (k) => c.setActions({ id: k.folder.fileId, actions: 3877 & ~0x1 }),
    },
    {
      what: 'the folder is removed in the cloud',
      key: 'removed',
      act: (k) => c.remove({ id: k.folder.fileId }),
    },
  ];
  for (const k of cases) {
    await t.test(k.what, async () => {
      const item = items[k.key];
      await editHeldOpen(`${k.key}/x.txt`);
      await waitFor(async () => (await lockOf(item.file.fileId)) === peers.userId, LONG, 'our lock');
      await k.act(item);
      await waitFor(async () => (await lockOf(item.file.fileId)) === '0', LONG, 'the lock released');
      assert.ok(fs.existsSync(f.at(`${k.key}/x.txt`)), 'the local change stays');
    });
  }

  await t.test('the lock is answered after the file was closed', async () => {
    const id = items.late.file.fileId;
    // Every lock of it is answered late, also one asked again before the close.
    await c.script({ target: `pomelo:${LOCK}`, match: { fileId: id }, delay: 6000, times: -1 });
    const fd = await editHeldOpen('late.txt');
    const [asked] = await waitFor(async () => {
      const sent = await f.requests(LOCK, (b) => b.fileId === id);
      return sent.length > 0 ? sent : null;
    }, LONG, 'the lock asked');
    fs.closeSync(fd);
    open.splice(open.indexOf(fd), 1);
    await waitFor(async () => (await f.item(id)).currentVersion === 2, LONG, 'the new version');
    await waitFor(async () => (await c.requests({ route: LOCK })).requests.some((r) => r.kind === 'response' &&
      r.session === asked.session && r.id === asked.id), LONG, 'the lock answered');
    await waitFor(async () => (await lockOf(id)) === '0', LONG, 'the lock released');
    await c.clearScripts({});
  });
});
