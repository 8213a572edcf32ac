'use strict';
// The add-on shows its host nothing but the module: the registration runs from
// a static initialiser and needs no exported name, so every name of its own
// (the Pomelo client library's pc_* functions, the classes, the process-wide
// settings) stays inside the module, where another library loaded in the same
// process can neither meet nor replace it.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('child_process');
const path = require('path');
const { root } = require('./support');

const addon = path.join(root, 'build', 'halvosync.node');

function dynamicSymbols(...flags) {
  return execFileSync('nm', ['-D', ...flags, addon], { encoding: 'utf8' })
    .split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).pop());
}

test('the add-on exports no name of its own and looks none of its own up', () => {
  // The link editor's marks of where sections end belong to no module.
  const linkerMarks = new Set(['_init', '_fini', '_edata', '_end', '__bss_start']);
  assert.deepStrictEqual(dynamicSymbols('--defined-only').filter((name) => !linkerMarks.has(name)), []);
  // An import of a pc_* name would be bound to whichever library of the
  // process defines it first.
  assert.deepStrictEqual(dynamicSymbols().filter((name) => name.startsWith('pc_')), []);
});
