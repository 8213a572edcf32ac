#include "engine/RemoteDecision.h"

namespace remote_decision {

namespace {

bool isLocalWork(const FileInfo& row) {
    return row.l_status == NOT_UPLOADED || row.l_status == MODIFIED_LOCALLY;
}

StateStep decideState(const FileInfo& row, const FileInfo& item, const KnownRowFacts& facts) {
    if (row.r_status == item.r_status) return StateStep::Unchanged;
    if (row.r_status == REMOTE_PRESENT)
        return facts.keepRemovedItems ? StateStep::KeepRemovedCopy : StateStep::RemoveHere;
    if (item.r_status == REMOTE_PRESENT && row.l_status != DELETED_LOCALLY) return StateStep::Restore;
    if (item.r_status == REMOTE_DELETED && !facts.keepRemovedItems) return StateStep::ForgetRow;
    return StateStep::Unchanged;
}

PathStep decidePath(const FileInfo& row, const FileInfo& item) {
    if (row.path == item.path) return PathStep::Unchanged;
    const bool localChange = row.fileName != item.fileName
                                 ? row.l_status == RENAMED_LOCALLY
                                 : row.l_status == MOVED_LOCALLY || row.parentId == item.parentId;
    return localChange ? PathStep::LocalChangeGoesUp : PathStep::FollowServer;
}

VersionStep decideVersion(const FileInfo& row, const FileInfo& item) {
    if (row.currentVersion == item.currentVersion) return VersionStep::Unchanged;
    const bool pendingLocal = row.l_status == DELETED_LOCALLY || row.l_status == RENAMED_LOCALLY ||
                              row.l_status == MOVED_LOCALLY || row.l_status == MODIFIED_LOCALLY;
    return pendingLocal ? VersionStep::DropPartial : VersionStep::TakeVersion;
}

RightsStep decideRights(const FileInfo& row, const FileInfo& item) {
    if (row.actions == item.actions) return RightsStep::Unchanged;
    const int32_t right = row.type == TYPE_FILE ? RIGHT_DOWNLOAD : RIGHT_SEE;
    const bool had = (row.actions & right) != 0;
    const bool has = (item.actions & right) != 0;
    if (had == has) return RightsStep::RecordRights;
    if (row.type == TYPE_FILE) {
        if (has) return RightsStep::FetchFile;
        return isLocalWork(row) ? RightsStep::KeepChangedFile : RightsStep::TakeFileAway;
    }
    return has ? RightsStep::ShowFolder : RightsStep::HideFolder;
}

}  // namespace

KnownRowPlan decideKnownRow(const FileInfo& rowAsRead, const FileInfo& item,
                            const KnownRowFacts& facts) {
    KnownRowPlan plan;
    FileInfo row = rowAsRead;
    // An edit made elsewhere wins over a local removal that has not reached
    // the server yet.
    if (row.l_status == DELETED_LOCALLY && row.r_status != REMOTE_PRESENT &&
        item.r_status == REMOTE_PRESENT && item.currentVersion > row.currentVersion) {
        plan.localRemovalGivesWay = true;
        row.r_status = REMOTE_PRESENT;
        row.currentVersion = item.currentVersion;
        row.l_status = NOT_DOWNLOADED;
    }
    plan.state = decideState(row, item, facts);
    if (plan.endsAtState()) return plan;
    plan.path = decidePath(row, item);
    plan.version = decideVersion(row, item);
    if (row.lockUser != item.lockUser) {
        plan.recordLock = true;
        plan.readOnly = item.lockUser > 0 && item.lockUser != facts.userId;
    }
    plan.rights = decideRights(row, item);
    if (plan.rights != RightsStep::Unchanged && !facts.inMiddle && row.mark == 1) {
        plan.fetchWhole = true;
        plan.scanAgain = gainedWritingRights(row.actions, item.actions);
    }
    return plan;
}

MovePlan decideServerMove(const FileInfo& row, const MoveFacts& facts) {
    MovePlan plan;
    if (facts.ownItemThere) {
        plan.move = Move::MoveItem;
    } else if (facts.oldPlaceInside && !facts.newPlaceTaken) {
        // Nothing is on disk yet (a download or a folder still to come).
        plan.move = Move::MoveRowOnly;
        plan.fetchAgain = row.type == TYPE_FILE &&
                          (row.l_status == PARENT_MISSING || row.l_status == TEMP_FILE_ERROR);
    }
    return plan;
}

}  // namespace remote_decision
