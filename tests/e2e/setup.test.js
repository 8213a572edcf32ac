'use strict';
// The setup script refuses a Node.js older than 20 (a plain Debian 12 has 18)
// before it installs or builds anything, and says why.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { root } = require('./support');

test('setup stops at a Node.js older than 20 and names the version it found', (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-setup-'));
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  // An old node, and the tools that must not be reached, which leave a mark.
  const marks = path.join(bin, 'reached');
  fs.writeFileSync(path.join(bin, 'node'), '#!/bin/sh\necho 18.19.0\n', { mode: 0o755 });
  for (const tool of ['apt-get', 'npm', 'cmake']) {
    fs.writeFileSync(path.join(bin, tool), `#!/bin/sh\necho ${tool} >> '${marks}'\n`, { mode: 0o755 });
  }
  const run = spawnSync('bash', [path.join(root, 'scripts', 'setup.sh'), path.join(bin, 'build')],
    { env: { ...process.env, PATH: `${bin}:${process.env.PATH}` }, encoding: 'utf8' });
  assert.notStrictEqual(run.status, 0);
  assert.match(run.stderr, /Node\.js 20 or later/);
  assert.match(run.stderr, /18\.19\.0/);
  assert.ok(!fs.existsSync(marks), `reached: ${fs.existsSync(marks) && fs.readFileSync(marks, 'utf8')}`);
});
