'use strict';
// Lookups of the cloud's state that stay cheap however full it gets: children by
// parent and by name, items by the depth of their id path (in id order, the order
// of the change pages), the stamp order, the newest stamp below each item and the
// bytes in use. The cloud tells the index of every change it makes to a parent, a
// name, a stamp, a status or a size; nothing else may change those fields.

// Ids are canonical decimal text: the shorter is the smaller, else the text order.
function compareIds(a, b) {
  if (a.length !== b.length) return a.length - b.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

function byId(a, b) {
  return compareIds(a.fileId, b.fileId);
}

// The first position in a sorted list of numbers whose number is above `value`.
function firstAbove(list, value) {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid] <= value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function bytesOf(item) {
  return item.type === 1 && item.status !== 2 ? item.fileSize : 0;
}

class CloudIndex {
  constructor(items) {
    this.items = items;
    this.kids = new Map(); // parent id -> Map(id -> item)
    // parent id -> Map(name -> the item, or a Set of the items when there are more)
    this.named = new Map();
    this.depthOf = new Map(); // id -> number of ids in its id path
    this.levels = []; // depth -> items of that depth, in id order
    // The stamps in stamp order, and the item of each (two lists: no pair to make per
    // stamp); an entry counts while the item still has that seq.
    this.stampSeqs = [];
    this.stampItems = [];
    this.newest = new Map(); // id -> newest stamp at or below it; missing: to be worked out again
    this.used = 0;
  }

  parentOf(item) {
    return item.parentId === '0' ? null : this.items.get(item.parentId) || null;
  }

  // ---- what the cloud reports ----

  added(item) {
    this._link(item);
    const parent = this.parentOf(item);
    const depth = parent ? this.depthOf.get(parent.fileId) + 1 : 1;
    this._place(item, depth);
    this.used += bytesOf(item);
  }

  // Call before the parent changes, then `moved` after.
  moving(item) {
    for (let cur = this.parentOf(item); cur; cur = this.parentOf(cur)) this.newest.delete(cur.fileId);
    this._unlink(item);
  }

  moved(item) {
    this._link(item);
    const parent = this.parentOf(item);
    const shift = this.depthOf.get(parent.fileId) + 1 - this.depthOf.get(item.fileId);
    if (shift === 0) return;
    for (const one of this.subtree(item)) {
      const depth = this.depthOf.get(one.fileId);
      const level = this.levels[depth];
      level.splice(this._positionIn(level, one.fileId), 1);
      this._insert(one, depth + shift);
    }
  }

  renaming(item) {
    this._unlink(item);
  }

  renamed(item) {
    this._link(item);
  }

  // Call around a change of status or size.
  sizing(item) {
    this.used -= bytesOf(item);
  }

  sized(item) {
    this.used += bytesOf(item);
  }

  stamped(item) {
    this.stampSeqs.push(item.seq);
    this.stampItems.push(item);
    for (let cur = item; cur; cur = this.parentOf(cur)) {
      const known = this.newest.get(cur.fileId);
      if (known !== undefined && known < item.seq) this.newest.set(cur.fileId, item.seq);
    }
    if (this.stampSeqs.length > 2 * this.items.size + 1000) this._compactStamps();
  }

  // ---- lookups ----

  // Children in creation (id) order.
  childrenOf(parentId) {
    const kids = this.kids.get(parentId);
    return kids ? [...kids.values()].sort(byId) : [];
  }

  // The oldest present child of that name.
  presentChildNamed(parentId, name) {
    const names = this.named.get(parentId);
    const same = names && names.get(name);
    if (same === undefined || same === null) return null;
    if (!(same instanceof Set)) return same.status === 0 ? same : null;
    let best = null;
    for (const item of same) if (item.status === 0 && (!best || byId(item, best) < 0)) best = item;
    return best;
  }

  // The item and everything below it, parents before their children.
  subtree(item, { into = () => true } = {}) {
    const out = [item];
    for (let i = 0; i < out.length; i++) {
      const kids = this.kids.get(out[i].fileId);
      if (!kids || (i > 0 && !into(out[i]))) continue;
      for (const kid of kids.values()) out.push(kid);
    }
    return out;
  }

  depth(item) {
    return this.depthOf.get(item.fileId);
  }

  newestAt(item) {
    const known = this.newest.get(item.fileId);
    if (known !== undefined) return known;
    let newest = item.seq;
    const kids = this.kids.get(item.fileId);
    if (kids) for (const kid of kids.values()) newest = Math.max(newest, this.newestAt(kid));
    this.newest.set(item.fileId, newest);
    return newest;
  }

  // The items whose stamp is above `since`, or null when that is a large part of
  // everything (reading all of it in page order is then as cheap).
  stampedAfter(since) {
    const seqs = this.stampSeqs;
    const from = firstAbove(seqs, since);
    if (seqs.length - from > this.items.size / 4) return null;
    const out = [];
    for (let i = from; i < seqs.length; i++) {
      const item = this.stampItems[i];
      if (item.seq === seqs[i]) out.push(item);
    }
    return out;
  }

  // Every item in page order (depth, then id) after the given key.
  *inPageOrder(after) {
    for (let depth = Math.max(after.depth, 1); depth < this.levels.length; depth++) {
      const level = this.levels[depth] || [];
      let start = 0;
      if (depth === after.depth) {
        const id = BigInt(after.id);
        let lo = 0;
        let hi = level.length;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (BigInt(level[mid].fileId) <= id) lo = mid + 1;
          else hi = mid;
        }
        start = lo;
      }
      for (let i = start; i < level.length; i++) yield level[i];
    }
  }

  // ---- upkeep ----

  _link(item) {
    let kids = this.kids.get(item.parentId);
    if (!kids) this.kids.set(item.parentId, (kids = new Map()));
    kids.set(item.fileId, item);
    let names = this.named.get(item.parentId);
    if (!names) this.named.set(item.parentId, (names = new Map()));
    const same = names.get(item.fileName);
    if (same === undefined) names.set(item.fileName, item);
    else if (same instanceof Set) same.add(item);
    else if (same !== item) names.set(item.fileName, new Set([same, item]));
  }

  _unlink(item) {
    const kids = this.kids.get(item.parentId);
    if (kids) kids.delete(item.fileId);
    const names = this.named.get(item.parentId);
    const same = names && names.get(item.fileName);
    if (same === item) {
      names.delete(item.fileName);
    } else if (same instanceof Set) {
      same.delete(item);
      if (same.size === 1) names.set(item.fileName, same.values().next().value);
    }
  }

  // New ids are larger than every other, so a new item goes at the end of its level.
  _place(item, depth) {
    this.depthOf.set(item.fileId, depth);
    while (this.levels.length <= depth) this.levels.push([]);
    const level = this.levels[depth];
    if (!level.length || compareIds(level[level.length - 1].fileId, item.fileId) < 0) level.push(item);
    else this._insert(item, depth);
  }

  _insert(item, depth) {
    this.depthOf.set(item.fileId, depth);
    while (this.levels.length <= depth) this.levels.push([]);
    const level = this.levels[depth];
    level.splice(this._positionIn(level, item.fileId), 0, item);
  }

  // Where the id stands in a level, or would go.
  _positionIn(level, id) {
    let lo = 0;
    let hi = level.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compareIds(level[mid].fileId, id) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  _compactStamps() {
    this.stampItems = [...this.items.values()].sort((a, b) => a.seq - b.seq);
    this.stampSeqs = this.stampItems.map((item) => item.seq);
  }
}

module.exports = { CloudIndex, compareIds };
