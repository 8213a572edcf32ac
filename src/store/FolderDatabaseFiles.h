#pragma once

#include <cstdint>
#include <string>

// The file of a sync folder's database: data<syncId>.sqlite in the data
// directory. SQLite keeps two more files beside it, "<file>-wal" and
// "<file>-shm", which belong to it: whatever moves or removes the file moves
// or removes them too.
std::string folderDatabasePath(int32_t syncId);

// Renames the database file and the two files beside it to
// "<file>.<label>-<YYYYMMDD-HHMMSS>" (local time), "...-wal" and "...-shm",
// with "-2", "-3", ... after the time when that name is taken; nothing is
// ever replaced. The log goes before the file, so that a new database of the
// old name never meets a log that is not its own; if any rename fails, what
// was moved is put back. True, with the new name of the file, when the file
// was moved; false (movedTo untouched) when there was none or it could not
// go. No connection of this process may have the database open.
bool moveFolderDatabaseAside(const std::string& dbPath, const std::string& label,
                             std::string* movedTo = nullptr);
