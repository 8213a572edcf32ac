'use strict';
// Cloud items named as the engine's own files are left alone: a file named
// as the marker file never replaces a folder's marker, and a file named as
// the partial download of another file is never taken for it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, LONG } = require('./support');
const { startSyncFolder } = require('./built-folder');

const MARKER = '.halvosync';

test('cloud names of the engine\'s own files are left alone', async (t) => {
  const { agent, c, root, local, items: { sub } } = await startSyncFolder(t, {
    build: async (c, root) => ({ sub: (await c.mkdir({ parentId: root.fileId, name: 'sub' })).item }),
  });
  await waitFor(() => fs.existsSync(path.join(local, 'sub', MARKER)), LONG, 'the folder and its marker');
  const markers = () => [local, path.join(local, 'sub')].map((f) => fs.readFileSync(path.join(f, MARKER), 'utf8'));
  const before = markers();

  let barrier = 0;
  const applied = async () => {
    barrier += 1;
    const name = `barrier-${barrier}.txt`;
    await c.putFile({ parentId: root.fileId, name, text: `${barrier}\n` });
    await waitFor(() => fs.existsSync(path.join(local, name)), LONG, name);
  };
  const names = (dir) => fs.readdirSync(dir).filter((n) => !n.startsWith('barrier-')).sort();

  await t.test('a cloud file named as the marker file', async () => {
    await c.putFile({ parentId: root.fileId, name: MARKER, text: '{"id": "1", "root": "1", "uSyncId": "x"}' });
    await c.putFile({ parentId: sub.fileId, name: MARKER, text: 'not a marker' });
    await applied();
    assert.deepStrictEqual(markers(), before, 'the markers are the engine\'s own');
    assert.deepStrictEqual(names(local), [MARKER, 'sub'], 'no conflict copy');
    assert.deepStrictEqual(names(path.join(local, 'sub')), [MARKER]);
  });

  await t.test('a cloud file named as the partial download of another file', async () => {
    await c.putFile({ parentId: root.fileId, name: 'a.txt.v1.halvotemp', text: 'someone else\'s bytes' });
    await applied();
    assert.ok(!fs.existsSync(path.join(local, 'a.txt.v1.halvotemp')));
    await c.putFile({ parentId: root.fileId, name: 'a.txt', text: 'the real a\n' });
    await waitFor(() => fs.existsSync(path.join(local, 'a.txt')), LONG, 'a.txt');
    assert.strictEqual(fs.readFileSync(path.join(local, 'a.txt'), 'utf8'), 'the real a\n');
  });

  await t.test('the engine says why it left them alone', async () => {
    assert.match(agent.stdout, /\.halvosync: the server item is left alone: its name is not usable here/);
    assert.match(agent.stdout, /a\.txt\.v1\.halvotemp: the server item is left alone: its name is not usable here/);
  });
});
