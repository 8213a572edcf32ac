'use strict';
// The package as Node.js users take it: required by its root it gives the
// class with the methods its typings declare, without a built add-on it says
// how to build one, and what npm packs holds neither tests nor benchmarks.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { root } = require('./support');

// Runs a script in a node process of its own (the add-on loads once per
// process) and returns what it prints as JSON.
function inNode(cwd, script) {
  return JSON.parse(execFileSync(process.execPath, ['-e', script], { cwd, encoding: 'utf8' })
    .split('\n').filter((line) => line.startsWith('{')).pop());
}

// The class's methods in the order the add-on registers them.
const METHODS = ['initialize', 'startSync', 'stopSync', 'addASync', 'removeASync', 'startASync', 'stopASync',
  'resumeASync', 'createAnItem', 'removeAnItem', 'renameAnItem', 'touch', 'newVersion', 'settingChanged',
  'notifyExplorer1', 'setFileAttrReadOnly', 'fileIsLocked'];

function declaredMethods() {
  const typings = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const body = typings.slice(typings.indexOf('class HalvoSync'));
  return [...body.matchAll(/^ {2}(\w+)\(/gm)].map((m) => m[1]).filter((name) => name !== 'constructor');
}

test('the package root gives the class with the methods its typings declare', () => {
  const seen = inNode(root, `
    const { HalvoSync } = require('.');
    const object = new HalvoSync();
    console.log(JSON.stringify({ type: typeof HalvoSync, name: HalvoSync.name,
      methods: Object.getOwnPropertyNames(HalvoSync.prototype).filter((n) => n !== 'constructor'),
      locked: object.fileIsLocked(require.resolve('./package.json')) }));`);
  assert.strictEqual(seen.type, 'function');
  assert.strictEqual(seen.name, 'HalvoSync');
  assert.deepStrictEqual(seen.methods, METHODS);
  assert.deepStrictEqual(declaredMethods().sort(), [...METHODS].sort());
  assert.strictEqual(seen.locked, 0);
});

test('without a built add-on the entry says how to build it', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-package-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  const seen = inNode(dir, `
    try { require('./index.js'); console.log('{}'); }
    catch (err) { console.log(JSON.stringify({ message: err.message })); }`);
  assert.match(seen.message || '', /build[/\\]halvosync\.node/);
  assert.match(seen.message, /npm run build/);
});

test('npm packs neither tests nor benchmarks', () => {
  const [packed] = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'],
    { cwd: root, encoding: 'utf8' }));
  const files = packed.files.map((f) => f.path);
  assert.deepStrictEqual(files.filter((f) => /^(tests|bench)\//.test(f)), []);
  for (const needed of ['index.js', 'index.d.ts', 'package.json', 'CMakeLists.txt', 'src/binding/HalvoSync.cpp',
    'scripts/setup.sh']) {
    assert.ok(files.includes(needed), `${needed} is packed`);
  }
});
