'use strict';
// The cloud's indexed lookups answer what a plain walk over every item answers,
// through a long run of random changes (moves across depths, names taken twice,
// items leaving and coming back, whole subtrees changing rights).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { Cloud, PAGE_SIZE, TOP_ID, validName } = require('./cloud');

// ---- the plain walks ----

function chainOf(cloud, item) {
  const out = [];
  for (let cur = item.parentId === '0' ? null : cloud.items.get(item.parentId); cur;
    cur = cur.parentId === '0' ? null : cloud.items.get(cur.parentId)) out.push(cur);
  return out;
}

function compareKey(a, b) {
  if (a.depth !== b.depth) return a.depth - b.depth;
  const x = BigInt(a.id);
  const y = BigInt(b.id);
  return x < y ? -1 : x > y ? 1 : 0;
}

function plainPage(cloud, { sequence, folderId, exIds = [], lastPath = '/0/' }) {
  const folder = cloud.items.get(String(folderId));
  const whole = String(sequence) === '-1';
  const since = whole ? -1 : Number(sequence) || 0;
  const excluded = new Set(exIds.map(String));
  const ids = lastPath.split('/').filter((t) => t !== '');
  const after = { depth: ids.length, id: ids.length ? ids[0] : '0' };
  const found = [];
  for (const item of cloud.items.values()) {
    if (item === folder) continue;
    const chain = chainOf(cloud, item);
    const i = chain.indexOf(folder);
    if (i < 0) continue;
    const between = chain.slice(0, i);
    if (between.some((a) => a.status !== 0)) continue;
    if (excluded.has(item.fileId) || between.some((a) => excluded.has(a.fileId))) continue;
    if (whole ? item.status !== 0 : item.seq <= since) continue;
    const key = { depth: chain.length + 1, id: item.fileId };
    if (compareKey(key, after) <= 0) continue;
    found.push({ key, item });
  }
  found.sort((a, b) => compareKey(a.key, b.key));
  return found.slice(0, PAGE_SIZE).map((f) => cloud.toWire(f.item));
}

function plainModifyTime(cloud, folder) {
  let newest = folder.seq;
  for (const item of cloud.items.values()) if (item.seq > newest && chainOf(cloud, item).includes(folder)) newest = item.seq;
  return Math.ceil(newest / 1000);
}

function plainTree(cloud, root, all) {
  const out = [cloud.describe(root)];
  for (const item of cloud.items.values()) {
    if (item === root) continue;
    const chain = chainOf(cloud, item);
    const i = chain.indexOf(root);
    if (i < 0) continue;
    if (!all && (item.status !== 0 || chain.slice(0, i).some((a) => a.status !== 0))) continue;
    out.push(cloud.describe(item));
  }
  return out.sort((a, b) => (a.namePath < b.namePath ? -1 : a.namePath > b.namePath ? 1 : 0));
}

function plainUsed(cloud) {
  let total = 0;
  for (const item of cloud.items.values()) if (item.type === 1 && item.status !== 2) total += item.fileSize;
  return total;
}

function plainChildNamed(cloud, parentId, name) {
  for (const item of cloud.items.values()) if (item.parentId === parentId && item.status === 0 && item.fileName === name) return item;
  return null;
}

// ---- the run ----

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function withCloud(fn) {
  const storeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-cloud-test-'));
  try {
    return fn(new Cloud({ storeDir, userId: '20001' }));
  } finally {
    fs.rmSync(storeDir, { recursive: true, force: true });
  }
}

function everyPage(cloud, query, fetch) {
  const pages = [];
  let lastPath = '/0/';
  for (;;) {
    const page = fetch({ ...query, lastPath });
    pages.push(page);
    if (page.length < PAGE_SIZE) return pages;
    lastPath = page[page.length - 1].path;
  }
}

function checkAll(cloud, pick, cursors) {
  const all = [...cloud.items.values()];
  const folders = all.filter((i) => i.type === 2);
  assert.equal(cloud.usedBytes(), plainUsed(cloud));
  for (const folder of folders) assert.equal(cloud.modifyTime(folder.fileId), plainModifyTime(cloud, folder), `modifyTime ${folder.fileId}`);
  for (let n = 0; n < 6; n++) {
    const folder = pick(folders);
    if (folder.status !== 0) continue;
    const exIds = pick([[], [], [pick(all).fileId, pick(all).fileId]]);
    const sequence = pick(['-1', '0', ...cursors.map(String)]);
    const lastPath = pick(['/0/', '/', cloud.idPath(pick(all)), '/0999/1/', '/-5/']);
    const query = { sequence, folderId: folder.fileId, exIds, lastPath };
    assert.deepEqual(cloud.touchedPage(query).fileArr, plainPage(cloud, query), JSON.stringify(query));
  }
  for (const root of [cloud.get(TOP_ID), pick(folders)]) {
    for (const flag of [false, true]) assert.deepEqual(cloud.tree(root.fileId, { all: flag }), plainTree(cloud, root, flag));
  }
  for (let n = 0; n < 10; n++) {
    const parent = pick(folders);
    const name = pick(all).fileName;
    assert.equal(cloud.presentChildNamed(parent.fileId, name), plainChildNamed(cloud, parent.fileId, name));
  }
}

test('indexed lookups answer what a walk over every item answers, through random changes', () => {
  withCloud((cloud) => {
    const rnd = random(1234);
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    const names = ['a', 'b', 'c', 'Docs', 'x.txt', 'y.bin'];
    const cursors = [];
    for (let step = 0; step < 1500; step++) {
      const all = [...cloud.items.values()];
      const folders = all.filter((i) => i.type === 2 && i.status === 0);
      const item = pick(all);
      const r = rnd();
      try {
        if (r < 0.2) cloud.mkdir(pick(folders).fileId, pick(names));
        else if (r < 0.45) cloud.putFile(pick(folders).fileId, pick(names), 'd'.repeat(32), Math.floor(rnd() * 5000));
        else if (r < 0.55 && item.fileId !== TOP_ID) cloud.rename(item.fileId, pick(names));
        else if (r < 0.7 && item.fileId !== TOP_ID) cloud.move(item.fileId, pick(folders).fileId);
        else if (r < 0.8 && item.fileId !== TOP_ID) cloud.setStatus(item.fileId, pick([0, 0, 1, 2]));
        else if (r < 0.85) cloud.setActions(item.fileId, pick([3877, 1, 0x21]), rnd() < 0.5);
        else if (r < 0.9) cloud.touch(item.fileId);
        else if (r < 0.93) cursors.push(cloud._cursorNow());
      } catch (err) {
        if (err.code === undefined) throw err;
      }
      if (step % 100 === 99) checkAll(cloud, pick, cursors);
    }
  });
});

test('a folder of more than a page is answered page by page in id-path order', () => {
  withCloud((cloud) => {
    const { item: sync } = cloud.mkdir(TOP_ID, 'Sync');
    const { item: deep } = cloud.mkdir(sync.fileId, 'deep');
    for (let i = 0; i < 2 * PAGE_SIZE + 10; i++) cloud.putFile(i % 3 ? sync.fileId : deep.fileId, `f${i}`, 'd'.repeat(32), i);
    const cursor = cloud._cursorNow();
    cloud.mkdir(deep.fileId, 'late');
    // Out to a shallower place and back: every item below changes depth twice.
    cloud.move(deep.fileId, TOP_ID);
    cloud.move(deep.fileId, sync.fileId);
    for (const sequence of ['-1', '0', String(cursor)]) {
      const query = { sequence, folderId: sync.fileId };
      const fetch = (q) => cloud.touchedPage(q).fileArr;
      const plain = (q) => plainPage(cloud, q);
      assert.deepEqual(everyPage(cloud, query, fetch), everyPage(cloud, query, plain), sequence);
    }
    assert.equal(everyPage(cloud, { sequence: '-1', folderId: sync.fileId }, (q) => cloud.touchedPage(q).fileArr).flat().length,
      2 * PAGE_SIZE + 12);
  });
});

test('a name is valid up to 255 bytes of UTF-8, however few characters that is', () => {
  const cases = [
    { what: '255 ASCII characters', name: 'a'.repeat(255), valid: true },
    { what: '256 ASCII characters', name: 'a'.repeat(256), valid: false },
    { what: '85 characters of 3 bytes (255 bytes)', name: '\u20ac'.repeat(85), valid: true },
    { what: '86 characters of 3 bytes (258 bytes)', name: '\u20ac'.repeat(86), valid: false },
    { what: '63 astral characters and 3 ASCII (255 bytes in 129 code units)', name: `${'\u{1F600}'.repeat(63)}abc`, valid: true },
    { what: '64 astral characters (256 bytes in 128 code units)', name: '\u{1F600}'.repeat(64), valid: false },
    { what: '84 characters of 3 bytes and 2 of 2 (256 bytes)', name: `${'\u20ac'.repeat(84)}\u00e9\u00e9`, valid: false },
    { what: 'a lone surrogate counts 3 bytes', name: `${'\ud800'.repeat(85)}`, valid: true },
    { what: 'a bad character', name: 'a:b', valid: false },
    { what: 'a dot', name: '.', valid: false },
    { what: 'empty', name: '', valid: false },
  ];
  for (const c of cases) assert.equal(validName(c.name), c.valid, c.what);
});
