// The add-on's one class. A method throws a TypeError whose message names the
// position of the first argument of the wrong kind ("0: Wrong arguments");
// the methods that drive the engine throw an Error until initialize has run.
// Integers are read as the host converts numbers; sync ids, event ids, sync
// types and flags keep their low 32 bits.
export declare class HalvoSync {
  constructor();

  // Starts the engine once per process: the user id as decimal text (-1: the
  // one in the account database), the session id, the data directory, the
  // marker file's name, the HTTP(S) host and the Pomelo host. unused6 and
  // unused7 are read and dropped; unused7 must still be a boolean.
  initialize(userId: string, sessionId: string, dataDir: string, markerFileName: string, hostname: string,
    pomeloHost: string, unused6: number, unused7: boolean, uiPort?: number, enterpriseId?: number,
    useHttps?: boolean, altTransferMode?: boolean): void;
  startSync(): void;
  stopSync(): void;
  // folderInfo: the cloud folder's record as JSON text; excludedIds: a JSON
  // array of decimal id texts; createTime: all 64 bits count. The callback is
  // accepted and never called.
  addASync(syncId: number, localToRemote: boolean, folderInfo: string, localPath: string, excludedIds: string,
    createTime: number, syncType: number, callback?: (...args: unknown[]) => unknown): void;
  removeASync(syncId: number): void;
  startASync(syncId: number): void;
  stopASync(syncId: number): void;
  resumeASync(syncId: number): void;
  createAnItem(path: string): void;
  removeAnItem(path: string): void;
  renameAnItem(oldPath: string, newPath: string): void;
  // The network state the desktop application sees: 1 means up.
  touch(networkState?: number): void;
  newVersion(path: string): void;
  settingChanged(): void;
  // value: a decimal number as text.
  notifyExplorer1(path: string, eventId: number, value: string): void;
  // readOnly: any number but 0 sets the file read-only.
  setFileAttrReadOnly(path: string, readOnly: number): void;
  fileIsLocked(path: string): 0 | 1;
}
