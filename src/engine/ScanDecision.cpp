/*
 * Answers the scan's questions about one item from rows and facts the caller has already looked
 * up; nothing here changes a row or the disk. A file is judged by its stamp, then its row, then
 * its content. A folder is judged by its marker, then by the move questions or by its path. Each
 * answer is an enum value or a bool that the caller carries out.
 */
#include "engine/ScanDecision.h"

#include "engine/StorageHandler.h"

namespace scan_decision {

bool stampSettlesFile(int64_t stampMTime, int64_t stampParentId, int64_t parentFileId,
                      int64_t mTime) {
    // A stamp time of 0 never settles, even against a file time of 0. Time 500 stamped under
    // parent 7 settles a file of time 500 when parentFileId is 7 or -1, but not when it is 8.
    return stampMTime != 0 && stampMTime == mTime &&
           (parentFileId == -1 || stampParentId == parentFileId);
}

FileStep decideFile(const FileInfo* row, bool rowAtPathElsewhere, const FileInfo& parent,
                    int64_t mTime) {
    if (row != nullptr) {
        // A known file is not tested for rights here; decideContent asks for the version right
        // once the content is known to differ.
        if (row->mTime == 0) return FileStep::TakeTime;
        return row->mTime == mTime ? FileStep::Keep : FileStep::CompareContent;
    }
    if (!(parent.actions & RIGHT_UPLOAD_FILE)) return FileStep::NotAllowed;
    return rowAtPathElsewhere ? FileStep::AdoptRowAtPath : FileStep::RecordNew;
}

ContentStep decideContent(const FileInfo& row, bool read, bool sameDigest) {
    if (!read) return ContentStep::LookAgainLater;
    if (sameDigest) return ContentStep::TakeTime;
    // State and right are both needed: a SYNCED row without the version right falls through to
    // TakeTime at the end.
    if (StorageHandler::takesLocalEdit(row.l_status) && (row.actions & RIGHT_UPLOAD_VERSION))
        return ContentStep::RecordNewVersion;
    // The states a refused operation is sent again from; an upload the
    // server refused for an item it has is not.
    if ((row.l_status == UPLOAD_REJECTED && row.fileId <= 0) || row.l_status == RENAME_REFUSED ||
        row.l_status == MOVE_REFUSED)
        return ContentStep::SendAgain;
    // The change is compared again once the operation has gone through.
    if (row.l_status == RENAMED_LOCALLY || row.l_status == MOVED_LOCALLY) return ContentStep::Wait;
    return ContentStep::TakeTime;
}

MarkerStep decideMarker(const FileInfo* known, const std::string& rel, bool isSyncRoot,
                        bool markersPredateDatabase) {
    // Has to come first, as the tests below read through the pointer.
    if (known == nullptr) return MarkerStep::NotKnown;
    if (known->path == rel) return MarkerStep::InPlace;
    // Markers older than the database may name rows of another tree.
    if (markersPredateDatabase) return MarkerStep::NotKnown;
    return isSyncRoot ? MarkerStep::RootRowsFollow : MarkerStep::MovedOrCopied;
}

MoveStep decideMovedFolder(const FileInfo& known, const FileInfo& parent, bool stillAtOldPlace) {
    // A copy is a creation, so the parent's right decides; a move keeps the row, so the row's own
    // right does.
    if (stillAtOldPlace)
        return (parent.actions & RIGHT_CREATE_FOLDER) ? MoveStep::RecordNewTree : MoveStep::NotAllowed;
    return (known.actions & RIGHT_RENAME) ? MoveStep::RecordMove : MoveStep::MoveNotAllowed;
}

bool needsReattach(const FileInfo& known, const FileInfo& parent) {
    // The type test catches a file's row even when its parent id already agrees.
    return known.l_status == NOT_UPLOADED &&
           (known.parentId != parent.fileId || known.type == TYPE_FILE);
}

PathStep decideFolderAtPath(const FileInfo* row, const FileInfo& parent) {
    if (row != nullptr) return PathStep::Descend;
    return (parent.actions & RIGHT_CREATE_FOLDER) ? PathStep::RecordNewTree : PathStep::NotAllowed;
}

bool typeChanged(const FileInfo& row, int32_t typeOnDisk) {
    // Only file against non-file counts: two different non-file types are no change.
    return typeOnDisk == TYPE_FILE ? row.type != TYPE_FILE : row.type == TYPE_FILE;
}

}  // namespace scan_decision
