'use strict';
// The cloud's state: a tree of items with decimal ids, versions, rights, locks and a
// recycle state, file contents stored by digest on disk, and a change cursor in
// milliseconds that every change advances.
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { CloudIndex, compareIds } = require('./cloud-index');

const RIGHTS = {
  see: 0x1, mkdir: 0x4, download: 0x20, remove: 0x100, rename: 0x200, upload: 0x400, newVersion: 0x800,
};
const ALL_RIGHTS = Object.values(RIGHTS).reduce((a, b) => a | b, 0);
const PAGE_SIZE = 1000;
const TOP_ID = '1';
const BAD_NAME = /[\\/:*?"<>|]/;
// Contents up to this size are kept in memory, up to this total.
const MEMORY_BLOB_BYTES = 64 * 1024;
const MEMORY_BLOBS_TOTAL = 512 * 1024 * 1024;

// The one-call digest where this Node.js has it: a Hash object costs more than
// the digest of a small file.
const md5 = crypto.hash
  ? (buffer) => crypto.hash('md5', buffer, 'hex')
  : (buffer) => crypto.createHash('md5').update(buffer).digest('hex');

class CloudError extends Error {
  constructor(code, message) {
    super(message || `code ${code}`);
    this.code = code;
  }
}

// A UTF-16 code unit is at most 3 bytes of UTF-8: a name this short is short enough.
const SHORT_NAME = 85;

function validName(name) {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !BAD_NAME.test(name) &&
    (name.length <= SHORT_NAME || Buffer.byteLength(name) <= 255);
}

// Turns "/12/5/1/" into ["12", "5", "1"].
function idsOfPath(idPath) {
  return String(idPath).split('/').filter((t) => t !== '');
}

// Parents come before children: the order is the depth of the id path, then the id.
function compareKey(a, b) {
  if (a.depth !== b.depth) return a.depth - b.depth;
  const x = BigInt(a.id);
  const y = BigInt(b.id);
  return x < y ? -1 : x > y ? 1 : 0;
}

function byId(a, b) {
  return compareIds(a.fileId, b.fileId);
}

function keyOfPath(idPath) {
  const ids = idsOfPath(idPath);
  const first = ids.length ? ids[0] : '0';
  return { depth: ids.length, id: /^-?\d+$/.test(first) ? first : '0' };
}

class Cloud {
  constructor({ storeDir, userId, userName = '', quota = 2 ** 40, maxFileSize = 0 }) {
    this.storeDir = storeDir;
    this.blobDir = path.join(storeDir, 'blobs');
    fs.mkdirSync(this.blobDir, { recursive: true });
    // digest -> the contents when kept in memory, null when they are a file in blobDir.
    this.blobs = new Map(fs.readdirSync(this.blobDir).filter((name) => /^[0-9a-f]{32}$/.test(name)).map((name) => [name, null]));
    this.blobBytesInMemory = 0;
    this.userId = String(userId);
    this.userName = userName;
    this.quota = quota;
    this.maxFileSize = maxFileSize;
    this.items = new Map();
    this.index = new CloudIndex(this.items);
    this.nextId = 1000;
    this.lastSeq = 0;
    this.issuedCursor = 0;
    this.pagingCursors = new Map();
    const top = this._newItem({ fileName: 'root', parentId: '0', type: 2, actions: ALL_RIGHTS });
    top.fileId = TOP_ID;
    this._add(top);
  }

  _add(item) {
    this.items.set(item.fileId, item);
    this.index.added(item);
  }

  // Never hands out a value at or below a cursor already given to a client, so
  // nothing changed after a page was answered can hide behind that page's cursor.
  _nextSeq() {
    this.lastSeq = Math.max(Date.now(), this.lastSeq + 1, this.issuedCursor + 1);
    return this.lastSeq;
  }

  // Every item has the fields below in this order; `fields` sets some of them.
  _newItem({ fileId = null, fileName = '', parentId = '0', type = 1, actions = ALL_RIGHTS }) {
    const now = Math.floor(Date.now() / 1000);
    return {
      fileId, ownerId: this.userId, creatorId: this.userId, fileName, parentId, type,
      fileType: 0, currentVersion: 0, latestVer: 0, status: 0, actions, fileSize: 0,
      currentVersionSize: 0, ctime: now, lockedByUser: '0', lockedByUserName: '', md5: '', versions: [],
      seq: 0,
    };
  }

  _touch(item) {
    item.seq = this._nextSeq();
    this.index.stamped(item);
  }

  // The creation time (seconds) is taken from the creation stamp, rounded up, so a
  // folder made after a cursor never looks older than that cursor.
  _created(item) {
    this._touch(item);
    item.ctime = Math.ceil(item.seq / 1000);
  }

  get(id) {
    return this.items.get(String(id)) || null;
  }

  need(id) {
    const item = this.get(id);
    if (!item) throw new CloudError(101, `no item ${id}`);
    return item;
  }

  idPath(item) {
    const ids = [];
    let cur = item;
    const seen = new Set();
    while (cur && !seen.has(cur.fileId)) {
      seen.add(cur.fileId);
      ids.push(cur.fileId);
      cur = cur.parentId === '0' ? null : this.get(cur.parentId);
    }
    return `/${ids.join('/')}/`;
  }

  namePath(item) {
    const names = [];
    let cur = item;
    while (cur && cur.fileId !== TOP_ID) {
      names.unshift(cur.fileName);
      cur = this.get(cur.parentId);
    }
    return `/${names.join('/')}`;
  }

  ancestors(item) {
    const out = [];
    let cur = item.parentId === '0' ? null : this.get(item.parentId);
    while (cur) {
      out.push(cur);
      cur = cur.parentId === '0' ? null : this.get(cur.parentId);
    }
    return out;
  }

  isUnder(item, folderId) {
    return this.ancestors(item).some((a) => a.fileId === String(folderId));
  }

  children(folderId, { present = true } = {}) {
    return this.index.childrenOf(String(folderId)).filter((item) => !present || item.status === 0);
  }

  presentChildNamed(folderId, name) {
    return this.index.presentChildNamed(String(folderId), name);
  }

  // The server item object the clients read.
  toWire(item) {
    return {
      fileId: item.fileId, ownerId: item.ownerId, creatorId: item.creatorId, fileName: item.fileName,
      parentId: item.parentId, path: this.idPath(item), type: item.type, fileType: item.fileType,
      currentVersion: item.currentVersion, latestVer: item.latestVer, status: item.status,
      actions: item.actions, fileSize: item.fileSize, currentVersionSize: item.currentVersionSize,
      ctime: item.ctime, lockedByUser: item.lockedByUser, lockedByUserName: item.lockedByUserName,
    };
  }

  // What the control interface shows of an item: the wire form plus the names.
  describe(item) {
    return { ...this.toWire(item), namePath: this.namePath(item), md5: item.md5, seq: item.seq };
  }

  // ---- contents ----

  // The contents stored are known by digest, so that storing or asking for
  // one costs no look at the disk; only this process writes the store. Small
  // contents stay in memory (thousands of small files cost no file each), the
  // rest are files. `digest` is given by a caller that has just worked it out.
  storeBlob(buffer, digest = md5(buffer)) {
    if (!this.blobs.has(digest)) {
      if (buffer.length <= MEMORY_BLOB_BYTES && this.blobBytesInMemory + buffer.length <= MEMORY_BLOBS_TOTAL) {
        // A copy where the buffer is a slice of a much larger one (a request body).
        const own = buffer.buffer.byteLength <= buffer.length + 4096 ? buffer : Buffer.from(buffer);
        this.blobs.set(digest, own);
        this.blobBytesInMemory += buffer.length;
      } else {
        fs.writeFileSync(this.blobPath(digest), buffer);
        this.blobs.set(digest, null);
      }
    }
    return digest;
  }

  adoptBlobFile(file, digest) {
    if (this.blobs.has(digest)) {
      fs.unlinkSync(file);
    } else {
      fs.renameSync(file, this.blobPath(digest));
      this.blobs.set(digest, null);
    }
  }

  // The contents kept in memory, or null when they are the file at blobPath.
  blobInMemory(digest) {
    return this.blobs.get(digest) || null;
  }

  readBlob(digest) {
    return this.blobInMemory(digest) || fs.readFileSync(this.blobPath(digest));
  }

  blobPath(digest) {
    return path.join(this.blobDir, digest);
  }

  hasBlob(digest) {
    return /^[0-9a-f]{32}$/.test(digest) && this.blobs.has(digest);
  }

  usedBytes() {
    return this.index.used;
  }

  freeBytes() {
    return Math.max(0, this.quota - this.usedBytes());
  }

  versionOf(item, version) {
    return item.versions.find((v) => v.version === Number(version)) || item.versions[item.versions.length - 1];
  }

  // ---- changes, by the engine or by another client ----

  _allocId() {
    const id = String(this.nextId);
    this.nextId += 1;
    return id;
  }

  _folder(id) {
    const folder = this.need(id);
    if (folder.type !== 2 || folder.status !== 0) throw new CloudError(101, `${id} is not a present folder`);
    return folder;
  }

  mkdir(parentId, name, { actions, check = false } = {}) {
    const parent = this._folder(parentId);
    if (check && !validName(name)) throw new CloudError(2, 'invalid name');
    const existing = this.presentChildNamed(parent.fileId, name);
    if (existing) {
      if (existing.type === 2) return { item: existing, existed: true };
      throw new CloudError(313, 'a file of that name exists');
    }
    const item = this._newItem({
      fileId: this._allocId(), fileName: name, parentId: parent.fileId, type: 2,
      actions: actions === undefined ? parent.actions : actions,
    });
    this._add(item);
    this._created(item);
    return { item, existed: false };
  }

  // A new file, or a new version when a present file of that name exists.
  putFile(parentId, name, digest, size, { actions, fileId } = {}) {
    const parent = this._folder(parentId);
    let item = fileId ? this.need(fileId) : this.presentChildNamed(parent.fileId, name);
    if (item && item.type !== 1) throw new CloudError(313, 'a folder of that name exists');
    if (!item) {
      item = this._newItem({
        fileId: this._allocId(), fileName: name, parentId: parent.fileId, type: 1,
        actions: actions === undefined ? parent.actions : actions,
      });
      this._add(item);
      this._created(item);
    }
    const version = item.latestVer + 1;
    item.versions.push({ version, size, md5: digest });
    item.currentVersion = version;
    item.latestVer = version;
    this.index.sizing(item);
    item.fileSize = size;
    this.index.sized(item);
    item.currentVersionSize = size;
    item.md5 = digest;
    this._touch(item);
    return item;
  }

  rename(id, name) {
    const item = this.need(id);
    this.index.renaming(item);
    item.fileName = name;
    this.index.renamed(item);
    this._touch(item);
    return item;
  }

  move(id, destId) {
    const item = this.need(id);
    const dest = this._folder(destId);
    if (dest.fileId === item.fileId || this.isUnder(dest, item.fileId)) throw new CloudError(2, 'a folder cannot go below itself');
    this.index.moving(item);
    item.parentId = dest.fileId;
    this.index.moved(item);
    this._touch(item);
    return item;
  }

  setStatus(id, status) {
    const item = this.need(id);
    this.index.sizing(item);
    item.status = status;
    this.index.sized(item);
    this._touch(item);
    return item;
  }

  lock(id, userId, userName) {
    const item = this.need(id);
    item.lockedByUser = String(userId);
    item.lockedByUserName = userName || '';
    this._touch(item);
    return item;
  }

  unlock(id) {
    return this.lock(id, '0', '');
  }

  setActions(id, actions, recursive) {
    const item = this.need(id);
    const below = recursive ? this.index.subtree(item).slice(1).sort(byId) : [];
    for (const t of [item, ...below]) {
      t.actions = actions;
      this._touch(t);
    }
    return item;
  }

  touch(id) {
    const item = this.need(id);
    this._touch(item);
    return item;
  }

  lockedByOther(item) {
    return item.lockedByUser !== '0' && item.lockedByUser !== '' && item.lockedByUser !== this.userId;
  }

  // ---- change queries ----

  // Seconds of the newest change at or below the folder, rounded up so that a
  // change inside the second of a cursor still shows as newer than that cursor.
  modifyTime(folderId) {
    const folder = this.get(folderId);
    if (!folder) return null;
    return Math.ceil(this.index.newestAt(folder) / 1000);
  }

  _cursorNow() {
    const cursor = Math.ceil(this.lastSeq / 1000) * 1000;
    this.issuedCursor = Math.max(this.issuedCursor, cursor);
    return cursor;
  }

  // Items below the folder touched after the cursor ("-1": the whole present
  // content), parents first, the page after lastPath. A folder that is not
  // present hides what lies below it.
  touchedPage({ sequence, folderId, exIds = [], lastPath = '/0/' }) {
    const folder = this.get(folderId);
    if (!folder || folder.status !== 0 || folder.type !== 2) return { resultCode: 404 };
    if (!(folder.actions & RIGHTS.see)) return { resultCode: 12 };
    const whole = String(sequence) === '-1';
    const since = whole ? -1 : Number(sequence) || 0;
    const excluded = new Set((Array.isArray(exIds) ? exIds : []).map(String));
    const pagingKey = `${folder.fileId}|${sequence}`;
    let cursor;
    if (lastPath === '/0/' || !this.pagingCursors.has(pagingKey)) {
      cursor = this._cursorNow();
      this.pagingCursors.set(pagingKey, cursor);
    } else {
      cursor = this.pagingCursors.get(pagingKey);
    }
    const after = keyOfPath(lastPath);
    const wanted = (item) => (whole ? item.status === 0 : item.seq > since) && this._visibleBelow(item, folder, excluded);
    const found = [];
    const changed = whole ? null : this.index.stampedAfter(since);
    if (changed) {
      const keyed = changed.filter(wanted).map((item) => ({ key: { depth: this.index.depth(item), id: item.fileId }, item }));
      for (const f of keyed.filter((k) => compareKey(k.key, after) > 0).sort((a, b) => compareKey(a.key, b.key))) {
        if (found.length === PAGE_SIZE) break;
        found.push(f.item);
      }
    } else {
      for (const item of this.index.inPageOrder(after)) {
        if (found.length === PAGE_SIZE) break;
        if (wanted(item)) found.push(item);
      }
    }
    const page = found.map((item) => this.toWire(item));
    return { resultCode: 0, sequence: String(cursor), rootActions: folder.actions, fileArr: page };
  }

  // Whether a change query on the folder shows the item: it lies below the folder,
  // nothing between them is missing from the tree or excluded, nor is the item.
  _visibleBelow(item, folder, excluded) {
    if (item === folder || excluded.has(item.fileId)) return false;
    for (let cur = this.index.parentOf(item); cur; cur = this.index.parentOf(cur)) {
      if (cur === folder) return true;
      if (cur.status !== 0 || excluded.has(cur.fileId)) return false;
    }
    return false;
  }

  tree(rootId = TOP_ID, { all = false } = {}) {
    const root = this.need(rootId);
    const shown = all ? () => true : (item) => item.status === 0;
    const below = this.index.subtree(root, { into: shown }).slice(1).filter(shown).sort(byId);
    const out = [root, ...below].map((item) => this.describe(item));
    out.sort((a, b) => (a.namePath < b.namePath ? -1 : a.namePath > b.namePath ? 1 : 0));
    return out;
  }
}

module.exports = { Cloud, CloudError, RIGHTS, ALL_RIGHTS, PAGE_SIZE, TOP_ID, md5, validName, idsOfPath };
