'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const { withPeers, request } = require('./helpers');

const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');

test('HTTP API', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const c = peers.control;
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const text = 'hello, simulated cloud';
  const { item: file } = await c.putFile({ parentId: root.fileId, name: 'a.txt', text });
  const urlOf = async (fileId, version, opts) => (await request(peers, `/keldepot/getOriginFileUrl.do?fileId=${fileId}&version=${version}`, opts)).json;

  await t.test('download URL then body, with ranges, over HTTPS and HTTP', async () => {
    for (const secure of [true, false]) {
      const reply = await urlOf(file.fileId, 1, { https: secure });
      assert.equal(reply.success, true);
      assert.ok(reply.url.startsWith(secure ? `https://${peers.https.host}/` : `http://${peers.http.host}/`), reply.url);
      const cases = [
        { range: undefined, status: 200, body: text },
        { range: 'bytes=7-', status: 206, body: text.slice(7), contentRange: `bytes 7-${text.length - 1}/${text.length}` },
        { range: `bytes=${text.length}-`, status: 416, body: '', contentRange: `bytes */${text.length}` },
        { range: `bytes=${text.length + 9}-`, status: 416, body: '' },
      ];
      for (const k of cases) {
        const res = await request(peers, reply.url, { range: k.range, cookie: false });
        assert.equal(res.status, k.status, `${k.range}`);
        assert.equal(res.data.toString(), k.body, `${k.range}`);
        if (k.contentRange) assert.equal(res.headers['content-range'], k.contentRange);
      }
      const forged = reply.url.replace(/sign=\w+/, 'sign=0');
      assert.equal((await request(peers, forged)).status, 403);
    }
  });

  await t.test('download URL refusals', async () => {
    const { item: secret } = await c.putFile({ parentId: root.fileId, name: 'secret.txt', text: 'x', actions: 0x1 });
    assert.deepEqual(await urlOf(secret.fileId, 1), { success: false, code: 4, msg: 'no right to download' });
    assert.equal((await urlOf('987654', 1)).code, 101);
    const anonymous = await request(peers, `/keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1`, { cookie: false });
    assert.equal(anonymous.status, 401);
  });

  await t.test('a new version keeps the old one downloadable', async () => {
    const { item: v2 } = await c.update({ id: file.fileId, text: 'second' });
    assert.equal(v2.currentVersion, 2);
    const old = await request(peers, (await urlOf(file.fileId, 1)).url);
    const cur = await request(peers, (await urlOf(file.fileId, 2)).url);
    assert.equal(old.data.toString(), text);
    assert.equal(cur.data.toString(), 'second');
  });

  await t.test('a sign opens its own version only, over either scheme, every time', async () => {
    const { item: other } = await c.putFile({ parentId: root.fileId, name: 'other.txt', text: 'other' });
    const one = (await urlOf(file.fileId, 1)).url;
    assert.equal((await urlOf(file.fileId, 1, { https: false })).url.split('?')[1], one.split('?')[1]);
    assert.equal((await urlOf(file.fileId, 1)).url, one, 'the same URL again');
    const signOf = (url) => /sign=(\w+)$/.exec(url)[1];
    const two = (await urlOf(file.fileId, 2)).url;
    const otherUrl = (await urlOf(other.fileId, 1)).url;
    assert.notEqual(signOf(one), signOf(two));
    assert.match(signOf(one), /^[0-9a-f]{32}$/);
    const cases = [
      [one, 200],
      [one.replace(/sign=\w+/, `sign=${signOf(two)}`), 403],
      [one.replace(/sign=\w+/, `sign=${signOf(otherUrl)}`), 403],
      [otherUrl.replace(/sign=\w+/, `sign=${signOf(one)}`), 403],
      [one.replace(`/${file.fileId}/1?`, `/${file.fileId}/3?`), 403],
      [one.replace(`/${file.fileId}/1?`, '/987654/1?'), 403],
      [one.replace(/\?sign=\w+/, ''), 403],
    ];
    for (const [url, status] of cases) assert.equal((await request(peers, url)).status, status, url);
  });

  await t.test('scripted download bodies: cut off, stalled, whole body to a range, a code', async () => {
    // Small contents are kept in memory, larger ones in files: both go through every fault.
    let big;
    for (const size of [40000, 300000]) {
      ({ item: big } = await c.putFile({ parentId: root.fileId, name: `big-${size}.bin`, size, seed: 4 }));
      const { url } = await urlOf(big.fileId, 1);

      await c.script({ target: 'http:/download', cutAfter: 1000 });
      const cut = await request(peers, url);
      assert.equal(cut.status, 200);
      assert.equal(cut.headers['content-length'], String(size));
      assert.ok(cut.data.length < size && cut.data.length >= 1000, `${size}: ${cut.data.length}`);

      await c.script({ target: 'http:/download', stallAfter: 5000 });
      const before = (await c.requests({ kind: 'http' })).requests.length;
      const stalled = request(peers, url);
      await c.waitFor(async () => (await c.requests({ kind: 'http', since: before })).requests.some((r) => r.path.startsWith('/download/')) && (await c.release()).released > 0, { what: 'a stalled body' });
      const done = await stalled;
      assert.equal(done.data.length, size);
      assert.equal(md5(done.data), big.md5);

      await c.script({ target: 'http:/download', ignoreRange: true });
      const whole = await request(peers, url, { range: 'bytes=100-' });
      assert.equal(whole.status, 200);
      assert.equal(whole.data.length, size);
      const part = await request(peers, url, { range: 'bytes=100-' });
      assert.equal(part.status, 206);
      assert.equal(part.headers['content-range'], `bytes 100-${size - 1}/${size}`);
      assert.equal(md5(part.data), md5(done.data.subarray(100)));

      await c.script({ target: 'http:/download', gzip: true });
      const packed = await request(peers, url, { headers: { 'Accept-Encoding': 'gzip,deflate' } });
      assert.equal(packed.headers['content-encoding'], 'gzip');
      assert.equal(md5(require('zlib').gunzipSync(packed.data)), big.md5);
      assert.equal(md5(Buffer.from((await c.content({ id: big.fileId })).base64, 'base64')), big.md5);
    }

    await c.script({ target: 'http:/keldepot/getOriginFileUrl.do', match: { fileId: big.fileId }, body: { success: false, code: 141 } });
    assert.equal((await urlOf(file.fileId, 1)).success, true, 'a rule for another file does not apply');
    assert.deepEqual(await urlOf(big.fileId, 1), { success: false, code: 141 });

    await c.script({ target: 'http:/keldepot/getOriginFileUrl.do', status: 503, body: 'busy', times: 2 });
    assert.equal((await request(peers, `/keldepot/getOriginFileUrl.do?fileId=${big.fileId}&version=1`)).status, 503);
    assert.equal((await request(peers, `/keldepot/getOriginFileUrl.do?fileId=${big.fileId}&version=1`)).status, 503);
    assert.equal((await urlOf(big.fileId, 1)).success, true);

    await c.script({ target: 'http:/keldepot/getOriginFileUrl.do', drop: true });
    await assert.rejects(urlOf(big.fileId, 1));

    await c.script({ target: 'http:/file/*', status: 500, times: 2 });
    assert.equal((await request(peers, `/file/batchUploadCheck.do?folderId=${root.fileId}&folderSize=1`)).status, 500);
    assert.equal((await request(peers, `/keldepot/getOriginFileUrl.do?fileId=${big.fileId}&version=1`)).status, 200, 'outside the pattern');
    assert.equal((await request(peers, `/file/filePreUpload.do?fileHash=0&fileName=x&fileSize=1&folderId=${root.fileId}`)).status, 500);
    assert.equal((await request(peers, `/file/batchUploadCheck.do?folderId=${root.fileId}&folderSize=1`)).status, 200);
  });

  const preUpload = (query) => request(peers, `/file/filePreUpload.do?${query}`);
  const post = (url, form) => request(peers, url, { form: { sid: peers.sessionId, ...form } });

  await t.test('whole-file upload: a new file, then a new version', async () => {
    const data = Buffer.from('uploaded content \u4e2d');
    const name = 'new file \u4e2d.txt';
    const q = `fileHash=${md5(data)}&fileName=${encodeURIComponent(name)}&fileSize=${data.length}&folderId=${root.fileId}`;
    const pre = (await preUpload(q)).json;
    assert.equal(pre.success, true);
    assert.equal(pre.code, 0);
    const up = (await post(pre.url, { file: { filename: name, data }, fileName: name, fileHash: md5(data), folderId: root.fileId })).json;
    assert.equal(up.success, true);
    assert.equal(up.version, 1);
    const pre1 = (await preUpload(q)).json;
    const same = (await post(pre1.url, { file: { filename: name, data }, fileName: name, fileHash: md5(data), folderId: root.fileId })).json;
    assert.equal(same.code, 10004, 'the same content under the same name is already there');
    assert.equal(same.fileInfo.fileId, up.fileId);
    assert.equal(same.fileInfo.currentVersion, 1);
    const stored = (await c.content({ id: up.fileId })).base64;
    assert.equal(Buffer.from(stored, 'base64').toString(), data.toString());
    assert.equal((await c.item({ id: up.fileId })).item.fileName, name);

    const v2 = Buffer.from('second version');
    const pre2 = (await preUpload(`fileHash=${md5(v2)}&fileName=${encodeURIComponent(name)}&fileSize=${v2.length}&fileId=${up.fileId}&folderId=${root.fileId}`)).json;
    const up2 = (await post(pre2.url, { file: { filename: name, data: v2 }, fileId: up.fileId, fileName: name, fileHash: md5(v2), folderId: root.fileId })).json;
    assert.deepEqual(up2, { success: true, fileId: up.fileId, version: 2 });
  });

  await t.test('upload refusals', async () => {
    const { item: readOnly } = await c.mkdir({ parentId: root.fileId, name: 'ro', actions: 0x1 | 0x20 });
    const { item: locked } = await c.putFile({ parentId: root.fileId, name: 'locked.txt', text: 'l' });
    await c.lock({ id: locked.fileId, userId: '42', userName: 'Ann' });
    const { item: noNewVersion } = await c.putFile({ parentId: root.fileId, name: 'fixed.txt', text: 'f', actions: 0x1 | 0x20 });
    const q = (name, size, extra = '') => `fileHash=${md5('z')}&fileName=${name}&fileSize=${size}${extra}&folderId=${root.fileId}`;
    const cases = [
      { what: 'no upload right in the folder', query: `fileHash=${md5('z')}&fileName=z&fileSize=1&folderId=${readOnly.fileId}`, code: 5 },
      { what: 'no new-version right', query: q('fixed.txt', 1, `&fileId=${noNewVersion.fileId}`), code: 5 },
      { what: 'locked by someone else', query: q('locked.txt', 1, `&fileId=${locked.fileId}`), code: 138 },
      { what: 'a new file over a locked one', query: q('locked.txt', 1), code: 138 },
      { what: 'no such folder', query: `fileHash=${md5('z')}&fileName=z&fileSize=1&folderId=424242`, code: 101 },
      { what: 'a bad name', query: q('a%3Ab', 1), code: 21 },
    ];
    for (const k of cases) {
      const reply = (await preUpload(k.query)).json;
      assert.equal(reply.success, false, k.what);
      assert.equal(reply.code, k.code, k.what);
    }
    await c.setMaxFileSize({ bytes: 10 });
    assert.equal((await preUpload(q('big', 11))).json.code, 143);
    await c.setMaxFileSize({ bytes: 0 });
    await c.setQuota({ bytes: 100 });
    assert.equal((await preUpload(q('big', 1000))).json.code, 7);
    await c.setQuota({ bytes: 2 ** 40 });

    const data = Buffer.from('abc');
    const pre = (await preUpload(`fileHash=${md5(data)}&fileName=x&fileSize=3&folderId=${root.fileId}`)).json;
    const wrongBytes = await post(pre.url, { file: { filename: 'x', data: Buffer.from('abd') }, fileName: 'x', fileHash: md5(data), folderId: root.fileId });
    assert.equal(wrongBytes.json.code, 117);
    const wrongSid = await request(peers, pre.url, { form: { file: { filename: 'x', data }, fileName: 'x', fileHash: md5(data), folderId: root.fileId, sid: 'nope' } });
    assert.equal(wrongSid.status, 401);
    const noCookie = await request(peers, `/file/filePreUpload.do?fileHash=${md5(data)}&fileName=x&fileSize=3&folderId=${root.fileId}`, { cookie: false });
    assert.equal(noCookie.status, 401);
  });

  await t.test('block upload, resumed after a pause', async () => {
    const data = crypto.randomBytes(25000);
    const q = `fileHash=${md5(data)}&fileName=blocks.bin&fileSize=${data.length}&folderId=${root.fileId}`;
    const pre = (await request(peers, `/file/preBlockUpload.do?${q}`)).json;
    assert.equal(pre.code, 0);
    assert.equal(pre.start, 0);
    const part = (start, len) => post(pre.url, {
      file: { filename: 'blocks.bin', data: data.subarray(start, start + len) }, uploadToken: pre.uploadToken, start,
      fileName: 'blocks.bin', fileHash: md5(data), folderId: root.fileId,
    });
    assert.deepEqual((await part(0, 10000)).json, { success: true, start: 10000 });
    const resumed = (await request(peers, `/file/preBlockUpload.do?${q}`)).json;
    assert.equal(resumed.start, 10000);
    assert.equal(resumed.uploadToken, pre.uploadToken);
    assert.deepEqual((await part(5000, 100)).json, { success: true, start: 10000 }, 'a part at the wrong offset is not taken');
    assert.deepEqual((await part(10000, 10000)).json, { success: true, start: 20000 });
    const last = (await part(20000, 5000)).json;
    assert.equal(last.success, true);
    assert.equal(last.version, 1);
    assert.equal((await c.item({ id: last.fileId })).item.md5, md5(data));
  });

  await t.test('batch token and instant upload of known content', async () => {
    const tok = (await request(peers, `/file/batchUploadCheck.do?folderId=${root.fileId}&folderSize=1000`)).json;
    assert.equal(tok.success, true);
    await c.setQuota({ bytes: 10 });
    assert.deepEqual((await request(peers, `/file/batchUploadCheck.do?folderId=${root.fileId}&folderSize=1000`)).json, { success: false, code: 7, msg: 'not enough space' });
    await c.setQuota({ bytes: 2 ** 40 });

    const known = Buffer.from(text);
    const pre = (await request(peers, `/file/isFileCanSecUpload.do?fileHash=${md5(known)}&fileName=copy.txt&fileSize=${known.length}&uploadToken=${tok.uploadToken}`)).json;
    assert.equal(pre.code, 19);
    const up = (await post(pre.url, { uploadToken: tok.uploadToken, fileName: 'copy.txt', fileHash: md5(known), folderId: root.fileId })).json;
    assert.equal(up.success, true);
    assert.equal((await c.item({ id: up.fileId })).item.namePath, '/Sync/copy.txt');

    const fresh = Buffer.from('never seen before');
    const pre2 = (await request(peers, `/file/isFileCanSecUpload.do?fileHash=${md5(fresh)}&fileName=f.txt&fileSize=${fresh.length}&uploadToken=${tok.uploadToken}`)).json;
    assert.equal(pre2.code, 0);
    assert.equal((await request(peers, `/file/isFileCanSecUpload.do?fileHash=${md5(fresh)}&fileName=f.txt&fileSize=1&uploadToken=bogus`)).json.success, false);
  });

  await t.test('unanswered requests and stalled uploads hold until released', async () => {
    const held = async (target, start) => {
      const before = (await c.requests({ kind: 'http' })).requests.length;
      await c.script(target);
      const pending = start();
      let settled = false;
      pending.then(() => { settled = true; }, () => { settled = true; });
      await c.waitFor(async () => (await c.requests({ kind: 'http', since: before })).requests.length > 0, { what: 'the request' });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(settled, false, `${target.target} is still waiting`);
      assert.equal((await c.release()).released, 1);
      return pending;
    };
    await assert.rejects(held({ target: 'http:/file/batchUploadCheck.do', noAnswer: true },
      () => request(peers, `/file/batchUploadCheck.do?folderId=${root.fileId}&folderSize=1`)));

    const data = crypto.randomBytes(200000);
    const pre = (await preUpload(`fileHash=${md5(data)}&fileName=slow.bin&fileSize=${data.length}&folderId=${root.fileId}`)).json;
    await assert.rejects(held({ target: 'http:/file/upload.do', stallUploadAfter: 1000 },
      () => post(pre.url, { file: { filename: 'slow.bin', data }, fileName: 'slow.bin', fileHash: md5(data), folderId: root.fileId })));
    assert.equal((await c.tree({ root: root.fileId })).items.some((i) => i.fileName === 'slow.bin'), false);
  });

  await t.test('requests are recorded', async () => {
    const { requests } = await c.requests({ kind: 'http' });
    const posts = requests.filter((r) => r.method === 'POST');
    assert.ok(posts.length > 0);
    assert.equal(posts[0].form.sid, 'session');
    assert.equal(typeof posts[0].form.file.size, 'number');
    assert.ok(!JSON.stringify(requests).includes(peers.sessionId), 'the session id is not shown');
  });
});
