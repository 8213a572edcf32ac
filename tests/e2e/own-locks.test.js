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

  const CHANGED = 'changed while open\n';
  // Changes the file while this process holds it open for writing, as an
  // editor would; the engine locks it on the server instead of uploading.
  async function editHeldOpen(rel) {
    const fd = fs.openSync(f.at(rel), 'r+');
    open.push(fd);
    fs.writeSync(fd, CHANGED, 0);
    const later = new Date(Date.now() + 10000);
    fs.futimesSync(fd, later, later);
    await agent.call('newVersion', f.at(rel));
    return fd;
  }

  // The name of x.txt or of its conflict copy in the folder that holds the
  // changed text, or null.
  function keptChange(folder) {
    try {
      return fs.readdirSync(f.at(folder)).find((name) => /^x( \(conflict [^)]*\))?\.txt$/.test(name) &&
        fs.readFileSync(f.at(`${folder}/${name}`), 'utf8') === CHANGED) || null;
    } catch (e) {
      if (e.code === 'ENOENT') return null;  // renamed between the listing and the read
      throw e;
    }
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
      // The page that takes the folder out of sight may list the file too, when
      // the lock came after the engine's last look: then the server's file is
      // in the way of the changed one, which is kept as a conflict copy beside
      // it. Either way the change stays in the folder.
      await waitFor(() => keptChange(k.key), LONG, 'the local change kept');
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
