'use strict';
// Transfers of a synchronised folder against the simulated cloud: what
// comes down is the server's content or nothing, an upload is not fetched
// back, and no transfer holds the folder's others.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { waitFor, sql, LONG } = require('./support');
const { startSyncFolder } = require('./built-folder');

const md5 = (data) => crypto.createHash('md5').update(data).digest('hex');

// A cloud folder "Sync" known to the account database as folder 3, its
// local twin, and the engine started on it.
async function startFolder(t, { before } = {}) {
  const f = await startSyncFolder(t, { build: before });
  const { c, db } = f;
  return {
    ...f,
    rows: (where) => sql(db, `select l_status from halvo_files where ${where}`).trim(),
    downloadsOf: async (fileId) => (await c.requests({ kind: 'http' })).requests
      .filter((r) => r.path === '/keldepot/getOriginFileUrl.do' && r.query.fileId === String(fileId)),
  };
}

test('cloud files whose names leave no room for the partial file\'s ending come down', async (t) => {
  // 243 to 255 bytes: every "<name>.v1.halvotemp" of these passes 255 bytes.
  const names = [];
  for (const length of [243, 250, 255]) names.push('a'.repeat(length - 4) + '.txt');
  names.push('é'.repeat(125) + '.txt');          // 254 bytes, two-byte characters
  names.push('中'.repeat(83) + 'ab.txt');          // 255 bytes, three-byte characters
  names.push('x' + '😀'.repeat(62) + '.txt');      // 253 bytes, four-byte characters
  const f = await startFolder(t, {
    before: async (c, root) => {
      for (const [i, name] of names.entries()) {
        assert.ok(Buffer.byteLength(name) >= 243 && Buffer.byteLength(name) <= 255, name);
        await c.putFile({ parentId: root.fileId, name, text: `content ${i}\n` });
      }
    },
  });
  for (const [i, name] of names.entries()) {
    const file = path.join(f.local, name);
    await waitFor(() => fs.existsSync(file), LONG, `${Buffer.byteLength(name)} bytes`);
    assert.strictEqual(fs.readFileSync(file, 'utf8'), `content ${i}\n`);
  }
  await waitFor(() => f.rows('l_status != 0') === '', LONG, 'every row synced');
  assert.deepStrictEqual(fs.readdirSync(f.local).filter((n) => n.endsWith('.halvotemp')), []);
});

// Requests the cloud saw after the one with the given index.
async function requestsAfter(c, index) {
  return (await c.requests({ since: index + 1 })).requests;
}

// Resolves once a change page asked for after the request with the given
// index has been applied: the engine asks for nothing new before the page
// it waits for is through.
async function changePageAppliedAfter(c, index) {
  await waitFor(async () => {
    const later = await requestsAfter(c, index);
    const page = later.find((r) => r.route === 'kelDepot.fileHandler.getAllTouchedItemsByFolder');
    return page && later.some((r) => r.index > page.index && r.peer === 'pomelo' && r.kind === 'request');
  }, LONG, 'a change page after the upload');
}

const uploadPosts = async (c) => (await c.requests({ kind: 'http' })).requests.filter((r) => r.path === '/file/upload.do');

test('a file uploaded as new is not downloaded back', async (t) => {
  const f = await startFolder(t);
  const file = path.join(f.local, 'up.txt');
  fs.writeFileSync(file, 'made here\n');
  await f.agent.call('createAnItem', file);
  const item = await waitFor(async () => (await f.c.tree({ root: f.root.fileId })).items
    .find((i) => i.namePath === '/Sync/up.txt'), LONG, 'up.txt in the cloud');
  const [post] = await uploadPosts(f.c);
  await changePageAppliedAfter(f.c, post.index);
  assert.deepStrictEqual(await f.downloadsOf(item.fileId), []);
  assert.strictEqual(sql(f.db, "select currentVersion, latestVersion, currentVersionSize, l_status from halvo_files where path='./Sync/up.txt'").trim(),
    `${item.currentVersion}\t${item.currentVersion}\t10\t0`);
  assert.strictEqual(fs.readFileSync(file, 'utf8'), 'made here\n');
});

test('an edit right after an upload goes up as the next version', async (t) => {
  const f = await startFolder(t);
  // Were the row to wait for a download of its own upload, it would wait here.
  await f.c.script({ target: 'http:/keldepot/getOriginFileUrl.do', answerOnRelease: true, times: -1 });
  const file = path.join(f.local, 'edited.txt');
  fs.writeFileSync(file, 'first\n');
  await f.agent.call('createAnItem', file);
  const first = await waitFor(async () => (await f.c.tree({ root: f.root.fileId })).items
    .find((i) => i.namePath === '/Sync/edited.txt'), LONG, 'edited.txt in the cloud');
  const [post] = await uploadPosts(f.c);
  await changePageAppliedAfter(f.c, post.index);

  fs.writeFileSync(file, 'second, edited here\n');
  const later = new Date(Date.now() + 10000);
  fs.utimesSync(file, later, later);
  await f.agent.call('newVersion', file);
  const item = await waitFor(async () => {
    const now = (await f.c.item({ id: first.fileId })).item;
    return now.currentVersion > first.currentVersion ? now : null;
  }, LONG, 'the edit as the next version');
  assert.strictEqual(item.md5, md5('second, edited here\n'));
  assert.deepStrictEqual(await f.downloadsOf(first.fileId), []);
  assert.deepStrictEqual(fs.readdirSync(f.local).filter((n) => n.includes('(conflict')), []);
});

test('a file that grows while it goes up ends whole in the cloud and stays whole here', async (t) => {
  const f = await startFolder(t);
  await f.c.script({ target: 'http:/file/upload.do', answerOnRelease: true });
  const file = path.join(f.local, 'grow.bin');
  const head = crypto.randomBytes(1 << 20);
  const tail = crypto.randomBytes(1 << 20);
  fs.writeFileSync(file, head);
  await f.agent.call('createAnItem', file);
  await waitFor(async () => (await uploadPosts(f.c)).length > 0, LONG, 'the upload under way');
  fs.appendFileSync(file, tail);
  const later = new Date(Date.now() + 10000);
  fs.utimesSync(file, later, later);
  await f.c.release();

  const whole = md5(Buffer.concat([head, tail]));
  const item = await waitFor(async () => (await f.c.tree({ root: f.root.fileId })).items
    .find((i) => i.namePath === '/Sync/grow.bin' && i.md5 === whole), LONG, 'the whole file in the cloud');
  assert.strictEqual(item.currentVersion, 2, 'the first part, then the whole file as its next version');
  assert.strictEqual(md5(fs.readFileSync(file)), whole);
  assert.deepStrictEqual(fs.readdirSync(f.local).filter((n) => n !== 'grow.bin' && !n.startsWith('.')), []);
  assert.deepStrictEqual(await f.downloadsOf(item.fileId), []);
  await waitFor(() => f.rows("path='./Sync/grow.bin'") === '0', LONG, 'the row synced');
});

test('a partial download is never resumed for another cloud file of the same name and version', async (t) => {
  let first;
  const f = await startFolder(t, {
    before: async (c, root) => {
      ({ item: first } = await c.putFile({ parentId: root.fileId, name: 'x.bin', size: 3000000, seed: 1 }));
      await c.script({ target: 'http:/download', stallAfter: 200000 });
    },
  });
  const partial = path.join(f.local, 'x.bin.v1.halvotemp');
  await waitFor(() => fs.existsSync(partial) && fs.statSync(partial).size > 0, LONG, 'a partial download');
  // The engine stops with the partial file kept for a later resume.
  await f.agent.stopFolder(3);
  await f.c.release();
  assert.ok(fs.statSync(partial).size > 0);

  // Meanwhile the cloud file is replaced by another of that name, and version 1 too.
  await f.c.remove({ id: first.fileId });
  const { item: second } = await f.c.putFile({ parentId: f.root.fileId, name: 'x.bin', size: 3000000, seed: 2 });
  assert.notStrictEqual(second.fileId, first.fileId);
  assert.strictEqual(second.currentVersion, 1);

  await f.agent.call('startASync', 3);
  await waitFor(() => f.rows(`fileId=${second.fileId}`) === '0', LONG, 'the second file synced');
  assert.strictEqual(md5(fs.readFileSync(path.join(f.local, 'x.bin'))), second.md5);
  const bodies = (await f.c.requests({ kind: 'http' })).requests
    .filter((r) => r.path === `/download/${second.fileId}/1`);
  assert.ok(bodies.length > 0);
  assert.deepStrictEqual(bodies.map((r) => r.range), bodies.map(() => undefined), 'never fetched with a Range');
  assert.ok(!fs.existsSync(partial));
});

test('a new local file goes up while a download stalls', async (t) => {
  let big;
  const f = await startFolder(t, {
    before: async (c, root) => {
      ({ item: big } = await c.putFile({ parentId: root.fileId, name: 'big.bin', size: 3000000, seed: 3 }));
      await c.script({ target: 'http:/download', stallAfter: 100000 });
    },
  });
  const partial = path.join(f.local, 'big.bin.v1.halvotemp');
  await waitFor(() => fs.existsSync(partial) && fs.statSync(partial).size > 0, LONG, 'the stalled download');
  const file = path.join(f.local, 'new.txt');
  fs.writeFileSync(file, 'made while a download stalls\n');
  await f.agent.call('createAnItem', file);
  const post = await waitFor(async () => (await uploadPosts(f.c)).find((p) => p.form && p.form.fileName === 'new.txt'),
    LONG, 'the upload of new.txt');
  const body = (await f.c.requests({ kind: 'http' })).requests.find((r) => r.path === `/download/${big.fileId}/1`);
  assert.ok(body.closed === undefined || post.time < body.closed, 'the upload went while the download stalled');
  const pre = (await f.c.requests({ kind: 'http' })).requests.find((r) => r.path === '/file/filePreUpload.do' && r.query.fileName === 'new.txt');
  assert.ok(pre && pre.index < post.index);
  await f.c.release();
  await waitFor(() => f.rows("path='./Sync/big.bin'") === '0', LONG, 'the download done after all');
});
