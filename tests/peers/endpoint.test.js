'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const { withPeers } = require('./helpers');
const { decodeQuery } = require('./http-reply');

function get(port, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathAndQuery, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
  });
}

test('desktop endpoint records decoded queries', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const c = peers.control;
  const port = peers.endpoint.port;

  const cases = [
    { sent: '/setSyncStatus?task=3&text=Synchronizing.....New%20folders%3A2%20%20&syncing=true&failed=0',
      kind: 'setSyncStatus', decoded: { task: 3, text: 'Synchronizing.....New folders:2  ', syncing: 'true', failed: 0 } },
    { sent: '/setSyncStatus?task=1&text=%E6%AD%A3%e5%9c%a8&syncing=false&failed=7',
      kind: 'setSyncStatus', decoded: { task: 1, text: '\u6b63\u5728', syncing: 'false', failed: 7 } },
    { sent: '/alert?text=C%3A%5Cdir%2Ba%20b%25&action=&taskId=-1',
      kind: 'alert', decoded: { text: 'C:\\dir+a b%', action: '', taskId: -1 } },
    { sent: '/alert?text=1001--New&action=syncUpReady&taskId=-1',
      kind: 'alert', decoded: { text: '1001--New', action: 'syncUpReady', taskId: -1 } },
    { sent: '/handleError?err=CANT_UPLOAD', kind: 'handleError', decoded: { err: 'CANT_UPLOAD' } },
  ];
  for (const k of cases) {
    const res = await get(port, k.sent);
    assert.deepEqual(res, { status: 200, body: '' });
  }
  const { queries } = await c.endpointQueries({});
  assert.deepEqual(queries.map((q) => [q.kind, q.decoded]), cases.map((k) => [k.kind, k.decoded]));
  assert.equal(queries[0].raw, cases[0].sent);
  assert.deepEqual((await c.endpointQueries({ kind: 'alert', since: 3 })).queries.map((q) => q.index), [3]);

  await c.script({ target: 'endpoint:/alert', status: 400, body: 'no' });
  assert.deepEqual(await get(port, '/alert?text=x&action=stop&taskId=2'), { status: 400, body: 'no' });
  await c.script({ target: 'endpoint:/handleError', drop: true });
  await assert.rejects(get(port, '/handleError?err=CANT_DELETE'));
  assert.equal((await c.endpointQueries({ since: 5 })).queries.length, 2, 'refused queries are recorded too');
});

test('query decoding: UTF-8 bytes, either hex case, "+" kept, what is not UTF-8 or no escape left as the bytes give it', () => {
  const cases = [
    ['a=%E6%AD%A3%e5%9c%a8', '\u6b63\u5728'],
    ['a=%F0%9F%98%80', '\ud83d\ude00'],
    ['a=1%2B1+2', '1+1+2'],
    ['a=100%', '100%'],
    ['a=%zz%41%4', '%zzA%4'],
    ['a=%C3', '\ufffd'],
    ['a=%C0%AF', '\ufffd\ufffd'],
    ['a=%ED%A0%80', '\ufffd\ufffd\ufffd'],
    ['a=%C3%A9\u00e9', '\u00e9\u00e9'],
    ['a=%41\ud83d', 'A\ufffd'],
    ['%61=b', 'b'],
  ];
  for (const [raw, value] of cases) assert.deepEqual(decodeQuery(raw), { a: value }, raw);
});
