'use strict';
// The front's codec is the pomelo-protocol package's own: the same bytes both
// ways, and never the deprecated Buffer constructor on the way.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const path = require('path');
const pkg = require('pomelo-protocol');
const codec = require('./pomelo-codec');

// [what, message id, message type, route, body text]
const MESSAGES = [
  ['a request', 7, pkg.Message.TYPE_REQUEST, 'kelDepot.fileHandler.createDir', '{"dirName":"a","destDir":"1"}'],
  ['a response with a long id', 2 ** 28 + 5, pkg.Message.TYPE_RESPONSE, null, '{"resultCode":0}'],
  ['a notify', 0, pkg.Message.TYPE_NOTIFY, 'kelDepot.fileHandler.sendUploadsCompletedMessage', '{}'],
  ['a push', 0, pkg.Message.TYPE_PUSH, 'onFileChange', '{"x":1}'],
  ['a text beyond ASCII', 300, pkg.Message.TYPE_RESPONSE, null, '{"fileName":"Größe – 日本 \u{1F600}"}'],
  ['a route beyond ASCII', 1, pkg.Message.TYPE_REQUEST, 'route.ñame', ''],
  ['an empty body', 128, pkg.Message.TYPE_RESPONSE, null, ''],
];

test('the front codec frames as the package does', async (t) => {
  for (const [what, id, type, route, text] of MESSAGES) {
    await t.test(what, () => {
      const want = pkg.Package.encode(pkg.Package.TYPE_DATA,
        pkg.Message.encode(id, type, 0, route, pkg.strencode(text)));
      const got = codec.Package.encode(codec.Package.TYPE_DATA,
        codec.Message.encode(id, type, 0, route, codec.strencode(text)));
      assert.deepEqual(got, want);
      const pack = codec.Package.decode(got);
      assert.equal(pack.type, pkg.Package.TYPE_DATA);
      const message = codec.Message.decode(pack.body);
      const known = pkg.Message.decode(pkg.Package.decode(want).body);
      assert.deepEqual({ ...message, body: [...message.body] }, { ...known, body: [...known.body] });
      assert.equal(codec.strdecode(message.body), text);
    });
  }

  await t.test('packages without a body and two packages in one buffer', () => {
    for (const type of [pkg.Package.TYPE_HEARTBEAT, pkg.Package.TYPE_KICK]) {
      assert.deepEqual(codec.Package.encode(type, null), pkg.Package.encode(type, null));
    }
    const two = Buffer.concat([pkg.Package.encode(3, null), pkg.Package.encode(1, Buffer.from('{"code":200}'))]);
    assert.deepEqual(codec.Package.decode(two), pkg.Package.decode(two));
  });
});

test('the front codec never calls the deprecated Buffer constructor', () => {
  // Node.js throws at the first such call with these options, from a package too.
  const script = `const c = require(${JSON.stringify(path.join(__dirname, 'pomelo-codec'))});
    const m = c.Message.decode(c.Package.decode(c.Package.encode(4, c.Message.encode(1, 0, 0, 'a.b', c.strencode('{}')))).body);
    process.stdout.write(c.strdecode(m.body) + m.route);`;
  const out = execFileSync(process.execPath, ['--pending-deprecation', '--throw-deprecation', '-e', script],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  assert.equal(out, '{}a.b');
});
