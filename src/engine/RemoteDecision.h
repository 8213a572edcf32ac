#pragma once

// What a server item of a change page does to the row that already knows it
// (found by server id). The rules, step by step; each step looks at the row
// as the steps before it left it, and a step that ends the item skips the
// rest.
//
//  step      | when                                                   | action
//  ----------+--------------------------------------------------------+------------------------------
//  edit wins | row DELETED_LOCALLY and not present, item present with  | LocalRemovalGivesWay: the row
//            | a newer version                                        | takes the item's version and
//            |                                                        | waits as NOT_DOWNLOADED
//  a. state  | same server state                                      | -
//            | row present, item not, removed items are kept          | KeepRemovedCopy
//            | row present, item not                                  | RemoveHere (ends the item)
//            | row not present, item present, row not DELETED_LOCALLY | Restore
//            | row not present, item REMOTE_DELETED, not kept         | ForgetRow (ends the item)
//            | row not present, anything else                         | -
//  b. path   | same path                                              | -
//            | other name, row RENAMED_LOCALLY                        | LocalChangeGoesUp
//            | same name, row MOVED_LOCALLY or same parent id         | LocalChangeGoesUp
//            | otherwise                                              | FollowServer, then on disk:
//            |   the row's own item at the old place                  |   MoveItem (journal first)
//            |   nothing there, old place inside, new place free      |   MoveRowOnly (a file waiting
//            |                                                        |   as PARENT_MISSING or
//            |                                                        |   TEMP_FILE_ERROR is fetched
//            |                                                        |   again)
//            |   else                                                 |   Stay
//  c. vers.  | same version                                           | -
//            | row DELETED/RENAMED/MOVED/MODIFIED_LOCALLY             | DropPartial
//            | otherwise                                              | TakeVersion (partial dropped)
//  d. lock   | same lock user                                         | -
//            | otherwise                                              | RecordLock; read-only when
//            |                                                        | locked by another user
//  e. rights | same rights                                            | -
//            | (row rights from the server, not mid-fetch: the item   |
//            | is fetched whole; and when writing rights were gained, |
//            | the folder is scanned again)                           |
//            | file lost download, local work                         | KeepChangedFile
//            | file lost download                                     | TakeFileAway (trash)
//            | file gained download                                   | FetchFile
//            | folder lost see                                        | HideFolder (local work stays)
//            | folder gained see                                      | ShowFolder (made where its
//            |                                                        | parent is, else fetched later)
//            | otherwise                                              | RecordRights
//
// Pure: no database, disk or controller; the engine gathers the facts and
// carries the plan out (StorageHandler_apply.cpp).

#include <cstdint>

#include "store/FileInfo.h"

namespace remote_decision {

enum class StateStep {
    Unchanged,
    KeepRemovedCopy,  // the row stays as REMOVED_REMOTELY_KEPT
    RemoveHere,       // the item leaves the local tree (local work stays)
    Restore,          // the item comes back from the trash
    ForgetRow,        // the row of an item that is gone goes
};

enum class PathStep {
    Unchanged,
    LocalChangeGoesUp,  // the server's path gives way to a local rename or move
    FollowServer,
};

enum class VersionStep {
    Unchanged,
    DropPartial,  // a pending local operation goes first
    TakeVersion,
};

enum class RightsStep {
    Unchanged,
    RecordRights,
    KeepChangedFile,
    TakeFileAway,
    FetchFile,
    HideFolder,
    ShowFolder,
};

// The facts beside row and item that the rules read.
struct KnownRowFacts {
    bool inMiddle = false;         // the page is part of a fetch already under way
    bool keepRemovedItems = false; // removed server items are kept locally
    int64_t userId = -1;           // our own user
};

struct KnownRowPlan {
    bool localRemovalGivesWay = false;
    StateStep state = StateStep::Unchanged;
    PathStep path = PathStep::Unchanged;
    VersionStep version = VersionStep::Unchanged;
    bool recordLock = false;
    bool readOnly = false;            // with recordLock
    RightsStep rights = RightsStep::Unchanged;
    bool fetchWhole = false;          // with rights: the item joins the items to fetch whole
    bool scanAgain = false;           // with fetchWhole: writing rights were gained

    // Whether the item is done with after the state step.
    bool endsAtState() const {
        return state == StateStep::RemoveHere || state == StateStep::ForgetRow;
    }
};

KnownRowPlan decideKnownRow(const FileInfo& row, const FileInfo& item, const KnownRowFacts& facts);

// Step b on disk, read just before the move.
struct MoveFacts {
    bool oldPlaceInside = false;  // the old path maps inside the sync folder
    bool ownItemThere = false;    // at the old path lies an item of the row's type, no link
    bool newPlaceTaken = false;   // something lies at the new path
};

enum class Move {
    MoveItem,
    MoveRowOnly,
    Stay,
};

struct MovePlan {
    Move move = Move::Stay;
    bool fetchAgain = false;  // with MoveRowOnly: a waiting download tries the new place
};

MovePlan decideServerMove(const FileInfo& row, const MoveFacts& facts);

}  // namespace remote_decision
