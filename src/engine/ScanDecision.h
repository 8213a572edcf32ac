#pragma once

// What the full local scan does with one item it finds below the sync root
// (after the walk has skipped partial downloads, hidden items, items gone
// since the listing and paths outside the folder). Each question is asked
// once the lookups before it have been made; "mark" means the row is met
// and is no local removal.
//
// A file:
//  question      | when                                                 | action
//  --------------+------------------------------------------------------+-----------------------
//  stamp         | the path's row has a time, the file's, and hangs     | settled: mark it
//                | under this folder (or the folder is not on the       |
//                | server yet)                                          |
//  row           | the path's row is a folder's                         | the type change first
//                | a row under this folder, no time yet                 | TakeTime
//                | a row under this folder, the file's time             | Keep
//                | a row under this folder, another time                | CompareContent
//                | no row, the folder takes no new files                | NotAllowed
//                | no row here, the path's row under another folder     | AdoptRowAtPath
//                | no row                                               | RecordNew
//  content       | the file cannot be read                              | LookAgainLater
//                | the row's digest                                     | TakeTime
//                | another digest, row SYNCED or DOWNLOAD_FAILED (the   | RecordNewVersion
//                | states that take a local edit) with the version right|
//                | a refused create (not on the server), rename or move | SendAgain
//                | RENAMED_LOCALLY or MOVED_LOCALLY                     | Wait (the time stays)
//                | otherwise                                            | TakeTime
//
// A folder:
//  question      | when                                                 | action
//  --------------+------------------------------------------------------+-----------------------
//  marker        | its marker names no row, or names a row of another   | NotKnown: ask the path
//                | path while the markers predate the database          |
//                | the marker's row has this path                       | InPlace
//                | the folder is the sync root                          | RootRowsFollow
//                | otherwise                                            | MovedOrCopied
//  moved/copied  | the old place still holds the marker's folder, and   | RecordNewTree (a copy)
//                | this folder takes new folders                        |
//                | the old place still holds it                         | NotAllowed
//                | the row may be renamed                               | RecordMove
//                | otherwise                                            | MoveNotAllowed
//  parent        | a row never sent up whose parent is not this folder  | Reattach
//                | (or that is a file's), after the above               |
//  path          | the path's row is a file's                           | the type change first
//  (NotKnown)    | a row at the path                                    | Descend (a refused
//                |                                                      | create is sent again)
//                | no row, this folder takes new folders                | RecordNewTree
//                | otherwise                                            | NotAllowed
// Every folder that keeps its row (InPlace, RootRowsFollow, RecordMove,
// MoveNotAllowed, Descend) is walked in turn.
//
// Pure: no database, disk or controller; the walk in StorageHandler_scan.cpp
// makes the lookups and carries the answers out.

#include <cstdint>
#include <string>

#include "store/FileInfo.h"

namespace scan_decision {

// A file.

// The path's row by its stamp alone (parent id, time): true when the
// unchanged file is settled without reading the whole row.
bool stampSettlesFile(int64_t stampMTime, int64_t stampParentId, int64_t parentFileId,
                      int64_t mTime);

enum class FileStep {
    TakeTime,
    Keep,
    CompareContent,
    NotAllowed,
    AdoptRowAtPath,
    RecordNew,
};

// row: the file's row under this folder (null when none); rowAtPathElsewhere:
// the path has a row under another folder.
FileStep decideFile(const FileInfo* row, bool rowAtPathElsewhere, const FileInfo& parent,
                    int64_t mTime);

enum class ContentStep {
    LookAgainLater,
    TakeTime,
    RecordNewVersion,
    SendAgain,
    Wait,
};

ContentStep decideContent(const FileInfo& row, bool read, bool sameDigest);

// A folder.

enum class MarkerStep {
    NotKnown,
    InPlace,
    RootRowsFollow,
    MovedOrCopied,
};

// known: the row the folder's marker names (null when none).
MarkerStep decideMarker(const FileInfo* known, const std::string& rel, bool isSyncRoot,
                        bool markersPredateDatabase);

enum class MoveStep {
    RecordNewTree,
    NotAllowed,
    RecordMove,
    MoveNotAllowed,
};

// stillAtOldPlace: the known row's old place holds a folder whose marker
// names that row too.
MoveStep decideMovedFolder(const FileInfo& known, const FileInfo& parent, bool stillAtOldPlace);

// After the marker's questions: a row never sent up takes this folder as
// its parent.
bool needsReattach(const FileInfo& known, const FileInfo& parent);

enum class PathStep {
    Descend,
    RecordNewTree,
    NotAllowed,
};

// row: the path's row once any type change is through (null when none).
PathStep decideFolderAtPath(const FileInfo* row, const FileInfo& parent);

// Whether the row met at an item's path stands for the other type (for a
// file: any row not a file's; for a folder: a file's), so that the type
// change is recorded before anything else.
bool typeChanged(const FileInfo& row, int32_t typeOnDisk);

}  // namespace scan_decision
