'use strict';
// The peers as libcurl sees them (through the curl command, when it is installed):
// the cookie file, the test authority, resumed downloads and multipart posts.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { withPeers } = require('./helpers');

const hasCurl = spawnSync('curl', ['--version']).status === 0;
const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');

test('libcurl reads the cookie file, trusts the authority, resumes and posts', { skip: !hasCurl && 'no curl command' }, async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const c = peers.control;
  const curl = (...args) => execFileSync('curl', ['-sS', '--fail-with-body', '--cacert', peers.cacert, '-b', peers.cookies, ...args]);
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const { item: file } = await c.putFile({ parentId: root.fileId, name: 'big.bin', size: 100000, seed: 9 });

  const { url } = JSON.parse(curl(`https://${peers.https.host}/keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1`));
  const target = path.join(path.dirname(peers.cacert), 'big.bin.v1.halvotemp');
  const whole = curl(url);
  fs.writeFileSync(target, whole.subarray(0, 30000));
  curl('-C', '-', '-o', target, url);
  assert.equal(md5(fs.readFileSync(target)), file.md5);
  const ranged = (await c.requests({ kind: 'http' })).requests.filter((r) => r.range);
  assert.deepEqual(ranged.map((r) => r.range), ['bytes=30000-']);

  const data = Buffer.from('posted by libcurl');
  const local = path.join(path.dirname(peers.cacert), 'up.txt');
  fs.writeFileSync(local, data);
  const pre = JSON.parse(curl(`https://${peers.https.host}/file/filePreUpload.do?fileHash=${md5(data)}&fileName=up%20%E4%B8%AD.txt&fileSize=${data.length}&folderId=${root.fileId}`));
  const up = JSON.parse(curl('-H', 'Expect:', '-F', `file=@${local};filename=up \u4e2d.txt;type=application/octet-stream`,
    '-F', 'fileName=up \u4e2d.txt', '-F', `fileHash=${md5(data)}`, '-F', `folderId=${root.fileId}`, '-F', `sid=${peers.sessionId}`, pre.url));
  assert.equal(up.success, true);
  assert.equal((await c.item({ id: up.fileId })).item.namePath, '/Sync/up \u4e2d.txt');
});
