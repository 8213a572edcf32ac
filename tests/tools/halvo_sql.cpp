// Runs SQL text on a database file and prints the rows, one per line with
// the columns separated by tabs (NULL as an empty column). The end-to-end
// tests use it to prepare the desktop application's account database and
// to read the folder databases the engine writes.

#include <sqlite3.h>

#include <cstdio>

namespace {

int printRow(void*, int columns, char** values, char**) {
    for (int i = 0; i < columns; ++i) {
        std::printf("%s%s", i == 0 ? "" : "\t", values[i] != nullptr ? values[i] : "");
    }
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: halvo_sql DATABASE SQL\n");
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
        sqlite3_close(db);
        return 1;
    }
    sqlite3_busy_timeout(db, 120000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, argv[2], printRow, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error != nullptr ? error : sqlite3_errmsg(db));
        sqlite3_free(error);
    }
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}
