'use strict';
// The file routes of the Pomelo front: each takes the request body and answers an
// object with an integer "resultCode", 0 meaning success.
const { CloudError, RIGHTS, validName } = require('./cloud');

function guarded(fn) {
  return function route(body, session) {
    try {
      return fn.call(this, body, session);
    } catch (err) {
      if (err instanceof CloudError) return { resultCode: err.code, msg: err.message };
      throw err;
    }
  };
}

function ids(list) {
  return Array.isArray(list) ? list.map(String) : [];
}

const routes = {
  'kelDepot.fileHandler.createDir': guarded(function createDir(body) {
    const parent = this.cloud.get(body.destDir);
    if (!parent || parent.type !== 2 || parent.status !== 0) return { resultCode: 101, msg: 'no such folder' };
    if (!(parent.actions & RIGHTS.mkdir)) return { resultCode: 12, msg: 'no right to create folders here' };
    if (!validName(body.dirName)) return { resultCode: 2, msg: 'invalid folder name' };
    const { item, existed } = this.cloud.mkdir(parent.fileId, body.dirName);
    return { resultCode: existed ? 10004 : 0, did: item.fileId, fileInfo: this.cloud.toWire(item) };
  }),

  'kelDepot.fileHandler.deleteByIds': guarded(function deleteByIds(body) {
    const list = ids(body.fidArr);
    if (!list.length) return { resultCode: 2, msg: 'nothing to delete' };
    for (const id of list) {
      const item = this.cloud.get(id);
      if (!item || item.status !== 0) return { resultCode: 101, msg: 'no such item' };
      if (!(item.actions & RIGHTS.remove)) return { resultCode: 12, msg: 'no right to remove' };
      if (this.cloud.lockedByOther(item)) return { resultCode: 330, msg: 'locked by another user' };
    }
    for (const id of list) this.cloud.setStatus(id, 1);
    return { resultCode: 0 };
  }),

  'kelDepot.fileHandler.rename': guarded(function rename(body) {
    const item = this.cloud.get(body.fid);
    if (!item || item.status !== 0) return { resultCode: 101, msg: 'no such item' };
    if (!(item.actions & RIGHTS.rename)) return { resultCode: 12, msg: 'no right to rename' };
    if (this.cloud.lockedByOther(item)) return { resultCode: 330, msg: 'locked by another user' };
    if (!validName(body.newName)) return { resultCode: 2, msg: 'invalid name' };
    if (item.fileName === body.newName) return { resultCode: 314, msg: 'the name is unchanged' };
    const other = this.cloud.presentChildNamed(item.parentId, body.newName);
    if (other) return { resultCode: 313, msg: 'the name is taken' };
    this.cloud.rename(item.fileId, body.newName);
    return { resultCode: 0 };
  }),

  'kelDepot.fileHandler.move': guarded(function move(body) {
    const item = this.cloud.get(body.fid);
    if (!item || item.status !== 0) return { resultCode: 101, msg: 'no such item' };
    const dest = this.cloud.get(body.destDirId);
    if (!dest || dest.type !== 2 || dest.status !== 0) return { resultCode: 101, msg: 'no such folder' };
    if (item.parentId === dest.fileId) return { resultCode: 335, msg: 'already there' };
    if (!(item.actions & RIGHTS.remove)) return { resultCode: 12, msg: 'no right to move the item' };
    const right = item.type === 2 ? RIGHTS.mkdir : RIGHTS.upload;
    if (!(dest.actions & right)) return { resultCode: 12, msg: 'no right to put it there' };
    if (this.cloud.lockedByOther(item)) return { resultCode: 330, msg: 'locked by another user' };
    if (this.cloud.presentChildNamed(dest.fileId, item.fileName)) return { resultCode: 313, msg: 'the name is taken' };
    this.cloud.move(item.fileId, dest.fileId);
    return { resultCode: 0 };
  }),

  'kelDepot.fileHandler.lockFile': guarded(function lockFile(body) {
    const item = this.cloud.get(body.fileId);
    if (!item || item.status !== 0 || item.type !== 1) return { resultCode: 101, msg: 'no such file' };
    if (this.cloud.lockedByOther(item)) return { resultCode: 138, msg: 'locked by another user' };
    if (item.lockedByUser !== this.cloud.userId) this.cloud.lock(item.fileId, this.cloud.userId, this.cloud.userName);
    return { resultCode: 0 };
  }),

  'kelDepot.fileHandler.unLockFile': guarded(function unLockFile(body) {
    const item = this.cloud.get(body.fileId);
    if (!item || item.status !== 0 || item.type !== 1) return { resultCode: 101, msg: 'no such file' };
    if (this.cloud.lockedByOther(item)) return { resultCode: 12, msg: 'locked by another user' };
    if (item.lockedByUser !== '0') this.cloud.unlock(item.fileId);
    return { resultCode: 0 };
  }),

  'kelDepot.fileHandler.sendUploadsCompletedMessage': function uploadsCompleted(body) {
    this.log.record('uploadsCompleted', { fileIds: ids(body.fileIds) });
    return { resultCode: 0 };
  },

  'kelDepot.fileExHandler.getRedisFileModifyTime': function modifyTime(body) {
    const list = ids(body.fileIds);
    const mtimes = [];
    for (const id of list) {
      const t = this.cloud.modifyTime(id);
      mtimes.push(t === null ? '0' : String(t));
    }
    return { resultCode: 0, sequence: String(this.cloud.lastSeq), mtimes };
  },

  'kelDepot.fileHandler.getAllTouchedItemsByFolder': function touched(body) {
    const page = this.cloud.touchedPage({
      sequence: body.sequence, folderId: body.folderId, exIds: body.exIds,
      lastPath: typeof body.lastPath === 'string' ? body.lastPath : '/0/',
    });
    if (page.resultCode !== 0) return page;
    const reply = { resultCode: 0, sequence: page.sequence, rootActions: page.rootActions };
    if (this.interval !== null) reply.interval = this.interval;
    reply.fileArr = page.fileArr;
    return reply;
  },
};

function install(PomeloFront) {
  PomeloFront.prototype.routes = routes;
}

module.exports = { install, routes };
