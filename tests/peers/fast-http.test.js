'use strict';
// The lean path of plain HTTP answers byte for byte as the HTTP server does, and
// hands a connection over to that server at the first request it leaves alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('net');
const { withPeers } = require('./helpers');

// A connection that sends raw requests and reads whole answers (by Content-Length
// or the end of a chunked body), one after the other.
class RawClient {
  constructor(host, port) {
    this.socket = net.connect(port, host);
    this.data = Buffer.alloc(0);
    this.waiting = null;
    this.socket.on('data', (d) => { this.data = Buffer.concat([this.data, d]); this._check(); });
    this.closed = new Promise((r) => this.socket.on('close', r));
  }

  _check() {
    if (!this.waiting) return;
    const end = this.data.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = this.data.toString('latin1', 0, end);
    let total = end + 4;
    const length = /\r\ncontent-length: (\d+)/i.exec(head);
    if (this.waiting.headOnly || /^HTTP\/1\.1 100 /.test(head)) total = end + 4;
    else if (length) total += Number(length[1]);
    else if (/\r\ntransfer-encoding: chunked/i.test(head)) {
      const last = this.data.indexOf('0\r\n\r\n', end + 4);
      if (last < 0) return;
      total = last + 5;
    }
    if (this.data.length < total) return;
    const answer = this.data.subarray(0, total);
    this.data = this.data.subarray(total);
    const { resolve } = this.waiting;
    this.waiting = null;
    resolve(answer.toString('latin1'));
  }

  // Resolves with the next whole answer as text.
  next({ headOnly = false } = {}) {
    return new Promise((resolve) => { this.waiting = { resolve, headOnly }; this._check(); });
  }

  send(raw, options) {
    this.socket.write(raw);
    return this.next(options);
  }

  close() {
    this.socket.destroy();
  }
}

const withoutDate = (answer) => answer.replace(/\r\nDate: [^\r]*/, '\r\nDate: -');

// Peers with a folder Sync that holds a.txt with the text, and the address and
// cookie line the raw requests use.
async function started(t, text) {
  const peers = await withPeers();
  t.after(() => peers.close());
  const c = peers.control;
  const [host, port] = peers.http.host.split(':');
  const cookie = `Cookie: HALVOSESSION=${peers.sessionId}\r\n`;
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const { item: file } = await c.putFile({ parentId: root.fileId, name: 'a.txt', text });
  return { peers, c, host, port, cookie, root, file };
}

test('plain HTTP: the lean path and the HTTP server answer alike', async (t) => {
  const { peers, c, host, port, cookie, root, file } = await started(t, 'some bytes \u4e2d');
  const { item: big } = await c.putFile({ parentId: root.fileId, name: 'big.bin', size: 300000, seed: 2 });
  // Kept as a file but read at once: the head and the body go out in two writes.
  const { item: mid } = await c.putFile({ parentId: root.fileId, name: 'mid.bin', size: 100000, seed: 3 });
  const urlOf = async (item) => {
    const client = new RawClient(host, port);
    const answer = await client.send(`GET /keldepot/getOriginFileUrl.do?fileId=${item.fileId}&version=1 HTTP/1.1\r\nHost: ${peers.http.host}\r\n${cookie}\r\n`);
    client.close();
    return new URL(JSON.parse(answer.slice(answer.indexOf('\r\n\r\n') + 4)).url);
  };
  const small = await urlOf(file);
  const large = await urlOf(big);
  const middle = await urlOf(mid);
  const form = '--xyz\r\nContent-Disposition: form-data; name="sid"\r\n\r\n' + peers.sessionId + '\r\n--xyz--\r\n';
  const get = (target, extra = '') => `GET ${target} HTTP/1.1\r\nHost: ${peers.http.host}\r\n${extra}\r\n`;
  const requests = [
    get(`/keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1`, cookie),
    get(`/keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1`),
    get(`/keldepot/getOriginFileUrl.do?fileId=424242&version=1`, `${cookie}Connection: keep-alive\r\n`),
    get(small.pathname + small.search),
    get(small.pathname + small.search, 'Range: bytes=3-\r\n'),
    get(small.pathname + small.search, 'Range: bytes=999-\r\n'),
    // Blanks around and inside values, an empty value, names in any case: the same records.
    get(small.pathname + small.search, 'range:  bytes=2-5 \t\r\nUSER-AGENT:\tcurl/8 (x\ty)  \r\nX-Empty:\r\nAccept-Encoding: gzip\r\n'),
    get(small.pathname + '?sign=0'),
    get(large.pathname + large.search),
    get(middle.pathname + middle.search),
    get(middle.pathname + middle.search, 'Range: bytes=70000-\r\n'),
    get('/no/such/page', cookie),
    get(`/file/filePreUpload.do?fileHash=0&fileName=a%3Ab&fileSize=1&folderId=${root.fileId}`, cookie),
    `POST /file/upload.do?ticket=999999 HTTP/1.1\r\nHost: ${peers.http.host}\r\n${cookie}Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: ${Buffer.byteLength(form)}\r\n\r\n${form}`,
    // The headers of a GET before the POST again, and without the session.
    get(`/keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1`, cookie),
    get(`/keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1`),
  ];
  const answersOf = async () => {
    const client = new RawClient(host, port);
    const out = [];
    for (const raw of requests) out.push(withoutDate(await client.send(raw)));
    client.close();
    return out;
  };
  const lean = await answersOf();
  // While any rule for an HTTP target is scripted, every request goes to the HTTP server.
  await c.script({ target: 'http:/never/asked', status: 500, times: -1 });
  const server = await answersOf();
  await c.clearScripts({});
  assert.equal(lean.length, server.length);
  for (let i = 0; i < requests.length; i++) assert.equal(lean[i], server[i], requests[i].split('\r\n')[0]);
  assert.match(lean[requests.indexOf(get(large.pathname + large.search))], /^HTTP\/1\.1 200 OK\r\n[^]*\r\nContent-Length: 300000\r\n/);

  const { requests: seen } = await c.requests({ kind: 'http' });
  const pairs = seen.slice(-2 * requests.length);
  assert.deepEqual(pairs.slice(0, requests.length).map(({ index, time, closed, ...rest }) => rest),
    pairs.slice(requests.length).map(({ index, time, closed, ...rest }) => rest), 'the same records');
  assert.ok(pairs.every((r) => typeof r.closed === 'number'), 'every answer noted as ended');
});

test('plain HTTP: a connection goes over to the HTTP server at a request the lean path leaves alone', async (t) => {
  const { peers, c, host, port, cookie, file } = await started(t, 'abc');
  const ask = `GET /keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1 HTTP/1.1\r\nHost: ${peers.http.host}\r\n${cookie}\r\n`;
  const status = (answer) => answer.slice(0, answer.indexOf('\r\n'));

  const cases = [
    { what: 'a rule scripted meanwhile', before: () => c.script({ target: 'http:/keldepot/getOriginFileUrl.do', status: 503, body: 'busy' }),
      raw: ask, status: 'HTTP/1.1 503 Service Unavailable' },
    { what: 'two requests in one write', raw: ask + ask, status: 'HTTP/1.1 200 OK', twice: true },
    { what: 'a HEAD', raw: ask.replace(/^GET/, 'HEAD'), status: 'HTTP/1.1 200 OK', headOnly: true },
    { what: 'Expect: 100-continue', raw: `POST /file/upload.do?ticket=1 HTTP/1.1\r\nHost: ${peers.http.host}\r\n${cookie}Expect: 100-continue\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 8\r\n\r\n`,
      status: 'HTTP/1.1 100 Continue', thenBody: '--b--\r\n\r\n' },
    { what: 'Connection: close', raw: ask.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n'), status: 'HTTP/1.1 200 OK', closes: true },
  ];
  for (const k of cases) {
    const client = new RawClient(host, port);
    assert.equal(status(await client.send(ask)), 'HTTP/1.1 200 OK', `${k.what}: first request`);
    if (k.before) await k.before();
    assert.equal(status(await client.send(k.raw, { headOnly: k.headOnly })), k.status, k.what);
    if (k.twice) assert.equal(status(await client.next()), k.status, `${k.what}: the second answer`);
    if (k.thenBody) assert.equal(status(await client.send(k.thenBody)), 'HTTP/1.1 200 OK', `${k.what}: the answer after the body`);
    if (k.closes) await client.closed;
    else assert.equal(status(await client.send(ask)), 'HTTP/1.1 200 OK', `${k.what}: the connection goes on`);
    client.close();
  }
});
