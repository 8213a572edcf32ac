'use strict';
// A folder of the sync folder replaced by a symbolic link to a folder
// outside, which holds a file of the same name as the one in the synced
// folder, while an edit of that file waits to go up: the upload reads
// nothing through the link, and nothing of the outside file reaches the
// cloud.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { startBuiltFolder, md5, waitFor, LONG } = require('./built-folder');

test('an upload does not read through a link put in place of its folder', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const { item: sub } = await c.mkdir({ parentId: rootId, name: 'sub' });
      const { item: key } = await c.putFile({ parentId: sub.fileId, name: 'key.txt', text: 'synced\n' });
      return { sub, key };
    },
  });
  const { c, agent, items } = f;
  const outside = path.join(f.run.dir, 'outside');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'key.txt'), 'a key that must stay here\n');
  const secret = md5(path.join(outside, 'key.txt'));

  // The edit's pre-upload is answered only after the folder is replaced.
  await c.script({ target: 'http:/file/filePreUpload.do', answerOnRelease: true });
  fs.writeFileSync(f.at('sub/key.txt'), 'edited here\n');
  const later = new Date(Date.now() + 60000);
  fs.utimesSync(f.at('sub/key.txt'), later, later);
  await agent.call('newVersion', f.at('sub/key.txt'));
  const http = async () => (await c.requests({ kind: 'http' })).requests;
  await waitFor(async () => (await http()).some((r) => r.path === '/file/filePreUpload.do'), LONG, 'the pre-upload');

  fs.renameSync(f.at('sub'), path.join(f.run.dir, 'sub-away'));
  fs.symlinkSync(outside, f.at('sub'));
  await c.release();

  // The held upload's file cannot be opened, and its next attempt cannot
  // read the file for its digest.
  const posts = async () => (await http()).filter((r) => r.path === '/file/upload.do');
  const asked = async () => (await http()).filter((r) => r.path === '/file/filePreUpload.do');
  await waitFor(async () => (await posts()).length > 0 || /can't digest [^\n]*sub\/key\.txt/.test(agent.stdout),
    LONG, 'the upload given up for now');
  assert.deepStrictEqual((await posts()).map((r) => r.form), [], 'no file sent');
  assert.ok(!(await asked()).some((r) => r.query.fileHash === secret), 'no digest of the outside file');
  assert.strictEqual((await f.item(items.key.fileId)).md5, items.key.md5, 'the cloud file as it was');
  assert.match(agent.stdout, /sub\/key\.txt is a link or lies behind one, it is passed over/);
});
