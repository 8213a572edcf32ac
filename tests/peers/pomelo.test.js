'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { withPeers, loggedInClient } = require('./helpers');
const { TinyPomeloClient } = require('./tiny-pomelo-client');

const CREATE_DIR = 'kelDepot.fileHandler.createDir';

async function connected(peers) {
  const client = new TinyPomeloClient();
  await client.connect({ host: peers.pomelo.host, port: peers.pomelo.port, ca: peers.ca });
  return client;
}

test('pomelo front over TLS', async (t) => {
  const peers = await withPeers({ heartbeat: 1 });
  t.after(() => peers.close());

  await t.test('handshake, heartbeat, login, a file route and a kick', async () => {
    const client = await connected(peers);
    const hello = await client.handshake();
    assert.deepEqual(hello, { code: 200, sys: { heartbeat: 1 } });
    client.heartbeat();
    await client.next('heartbeat');

    const early = await client.request(CREATE_DIR, { dirName: 'x', destDir: '1', dontNotify: true });
    assert.notEqual(early.resultCode, 0, 'a file route before the login is refused');

    const accepted = await client.request('sconnector.entryHandler.connect', {
      sid: `${peers.sessionId}-${Math.floor(Date.now() / 1000)}`, userId: peers.userId, version: 14, hostname: peers.https.host,
    });
    assert.deepEqual(accepted, { resultCode: 0 });

    const made = await client.request(CREATE_DIR, { dirName: 'Docs', destDir: '1', dontNotify: true });
    assert.equal(made.resultCode, 0);
    assert.equal(made.fileInfo.fileId, made.did);
    assert.equal(made.fileInfo.path, `/${made.did}/1/`);
    const again = await client.request(CREATE_DIR, { dirName: 'Docs', destDir: '1', dontNotify: true });
    assert.equal(again.resultCode, 10004);
    assert.equal(again.did, made.did);

    const { requests } = await peers.control.requests({ kind: 'pomelo' });
    const login = requests.find((r) => r.kind === 'request' && r.route === 'sconnector.entryHandler.connect');
    assert.equal(login.body.userId, peers.userId);
    assert.deepEqual(requests.find((r) => r.kind === 'response' && r.id === login.id).body, { resultCode: 0 });
    const logins = (await peers.control.requests({ kind: 'request', route: 'sconnector.entryHandler.connect' })).requests;
    assert.deepEqual(logins.map((r) => r.index), [login.index]);

    const { kicked } = await peers.control.kick({});
    assert.equal(kicked, 1);
    await client.next('kick');
    await client.next('close');
  });

  await t.test('logins with a wrong session, a wrong user, or while refused', async () => {
    const now = Math.floor(Date.now() / 1000);
    const cases = [
      { what: 'wrong session id', body: { sid: `nope-${now}`, userId: peers.userId, version: 14, hostname: 'h' } },
      { what: 'no time after the session id', body: { sid: peers.sessionId, userId: peers.userId, version: 14, hostname: 'h' } },
      { what: 'user id as a number', body: { sid: `${peers.sessionId}-${now}`, userId: Number(peers.userId), version: 14, hostname: 'h' } },
      { what: 'other user', body: { sid: `${peers.sessionId}-${now}`, userId: '5', version: 14, hostname: 'h' } },
    ];
    const client = await connected(peers);
    await client.handshake();
    for (const c of cases) {
      const reply = await client.request('sconnector.entryHandler.connect', c.body);
      assert.notEqual(reply.resultCode, 0, c.what);
    }
    await peers.control.refuseLogins({ count: 1, resultCode: 7 });
    const good = { sid: `${peers.sessionId}-${now}`, userId: peers.userId, version: 14, hostname: 'h' };
    assert.deepEqual(await client.request('sconnector.entryHandler.connect', good), { resultCode: 7 });
    assert.deepEqual(await client.request('sconnector.entryHandler.connect', good), { resultCode: 0 });
    client.close();
  });

  await t.test('scripted replies, no answer, dropped connections and stopped heartbeats', async () => {
    const client = await loggedInClient(peers);
    await peers.control.script({ target: `pomelo:${CREATE_DIR}`, reply: { resultCode: 12 } });
    assert.deepEqual(await client.request(CREATE_DIR, { dirName: 'A', destDir: '1', dontNotify: true }), { resultCode: 12 });
    assert.equal((await client.request(CREATE_DIR, { dirName: 'A', destDir: '1', dontNotify: true })).resultCode, 0);

    await peers.control.script({ target: `pomelo:${CREATE_DIR}`, noAnswer: true });
    await assert.rejects(client.request(CREATE_DIR, { dirName: 'B', destDir: '1', dontNotify: true }, 1500));

    client.stopKeepAlive();
    await peers.control.stopHeartbeats();
    await new Promise((r) => setTimeout(r, 200));
    client.forget('heartbeat');
    client.heartbeat();
    await assert.rejects(client.next('heartbeat', 1500));
    await peers.control.resumeHeartbeats();
    client.heartbeat();
    await client.next('heartbeat');

    await peers.control.drop({ peer: 'pomelo' });
    await client.next('close');
  });

  await t.test('a silent client is disconnected after twice its heartbeat', async () => {
    const client = await connected(peers);
    await client.handshake();
    await client.next('close', 20000);
  });
});

test('pomelo front down and up again', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const first = await connected(peers);
  await peers.control.pomeloDown({ mode: 'refuse' });
  await first.next('close');
  await assert.rejects(connected(peers), /ECONNREFUSED/);
  await peers.control.pomeloDown({ mode: 'reset' });
  await peers.control.pomeloUp();
  await peers.control.pomeloDown({ mode: 'reset' });
  await assert.rejects(connected(peers));
  await peers.control.pomeloUp();
  const again = await connected(peers);
  assert.equal((await again.handshake()).code, 200);
  again.close();

  await peers.control.script({ target: 'pomelo:handshake', reply: { code: 501 } });
  const old = await connected(peers);
  assert.deepEqual(await old.handshake(), { code: 501 });
  await old.next('close');
});
