'use strict';
// A sync folder holds a symbolic link to a folder outside it, and a
// collaborator makes a cloud folder of the link's name and works in it. The
// link is a local item that is not a folder: nothing the server sends for
// the cloud folder reaches through it. After each step of the collaborator
// the folder outside is exactly as it was: the same names, modes and
// contents; and the link itself stays where the user put it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, LONG } = require('./support');

// Every entry below dir, hidden ones too, with its mode and content.
function snapshot(dir) {
  const out = {};
  const walk = (rel) => {
    for (const name of fs.readdirSync(path.join(dir, rel)).sort()) {
      const r = rel ? `${rel}/${name}` : name;
      const st = fs.lstatSync(path.join(dir, r));
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isDirectory()) {
        out[r] = { folder: true, mode };
        walk(r);
      } else {
        out[r] = { mode, content: fs.readFileSync(path.join(dir, r), 'utf8') };
      }
    }
  };
  walk('');
  return out;
}

test('nothing the server sends reaches through a link out of the sync folder', async (t) => {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });

  const outside = path.join(run.dir, 'outside');
  fs.mkdirSync(path.join(outside, 'keep'), { recursive: true });
  fs.writeFileSync(path.join(outside, 'f.txt'), 'outside f\n', { mode: 0o644 });
  fs.writeFileSync(path.join(outside, 'keep', 'k.txt'), 'outside k\n', { mode: 0o644 });
  fs.chmodSync(path.join(outside, 'f.txt'), 0o644);
  fs.chmodSync(path.join(outside, 'keep', 'k.txt'), 0o644);
  const before = snapshot(outside);

  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const local = path.join(run.local, 'Sync');
  fs.mkdirSync(local);
  fs.symlinkSync(outside, path.join(local, 'ext'));
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
    folders: [{ id: 3, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root }],
  });
  await agent.construct();
  assert.strictEqual((await agent.call('initialize', ...initArgs(peers, run.dataDir))).error, undefined);

  // A file put into the sync folder's top after a step comes down only
  // after the change page that holds the step has been applied.
  let barrier = 0;
  const applied = async () => {
    barrier += 1;
    const name = `barrier-${barrier}.txt`;
    await c.putFile({ parentId: root.fileId, name, text: `${barrier}\n` });
    await waitFor(() => fs.existsSync(path.join(local, name)), LONG, name);
  };
  const ids = {};
  const steps = [
    ['a cloud folder with the link\'s name', async () => {
      ids.ext = (await c.mkdir({ parentId: root.fileId, name: 'ext' })).item.fileId;
    }],
    ['files and folders in it, one with the name of a file outside', async () => {
      ids.f = (await c.putFile({ parentId: ids.ext, name: 'f.txt', text: 'cloud f\n' })).item.fileId;
      ids.n = (await c.putFile({ parentId: ids.ext, name: 'new.txt', text: 'cloud new\n' })).item.fileId;
      ids.keep = (await c.mkdir({ parentId: ids.ext, name: 'keep' })).item.fileId;
      await c.mkdir({ parentId: ids.ext, name: 'made' });
      await c.putFile({ parentId: ids.keep, name: 'k2.txt', text: 'cloud k2\n' });
    }],
    ['another user locks the file of the outside file\'s name', async () => {
      await c.lock({ id: ids.f, userId: '777' });
    }],
    ['a new version of it', async () => {
      await c.update({ id: ids.f, text: 'cloud f, second\n' });
    }],
    ['renames there', async () => {
      await c.rename({ id: ids.f, name: 'g.txt' });
      await c.rename({ id: ids.keep, name: 'keep2' });
    }],
    ['a move out of the cloud folder', async () => {
      await c.move({ id: ids.f, parentId: root.fileId });
      // Out of the link's way, the file comes down into the sync folder.
      await waitFor(() => fs.existsSync(path.join(local, 'g.txt')), LONG, 'g.txt in the sync folder');
      assert.strictEqual(fs.readFileSync(path.join(local, 'g.txt'), 'utf8'), 'cloud f, second\n');
    }],
    ['removals there', async () => {
      await c.remove({ id: ids.keep });
      await c.remove({ id: ids.n });
    }],
    ['the cloud folder removed', async () => {
      await c.remove({ id: ids.ext });
    }],
  ];
  for (const [what, step] of steps) {
    await t.test(what, async () => {
      await step();
      await applied();
      assert.deepStrictEqual(snapshot(outside), before);
      assert.ok(fs.lstatSync(path.join(local, 'ext')).isSymbolicLink(), 'the link stays in place');
    });
  }
  await t.test('the engine says why it left the cloud folder alone', async () => {
    assert.match(agent.stdout, /not applied there: a link or a file stands in a folder's place/);
  });
});
