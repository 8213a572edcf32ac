/*
 * Checks the database connection wrapper on throwaway folders: what opening creates, what closing
 * clears, and which exit code each misuse ends the process with. The reader callbacks are driven
 * through execNoError, with decimalValue checked beside them. Failures run inside EXPECT_EXIT,
 * which executes the call in a child process, so the test's own connection keeps its state and
 * goes on.
 */
#include "store/DBConnection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/StoreTestSupport.h"

namespace {

TEST(DBConnection, OpeningCreatesAMissingPrivateFolder) {
    TempDir dir;
    std::string folder = dir.sub("data");
    DBConnection db(folder + "/x.sqlite", nullptr);
    db.openDB();
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    db.beginT();
    EXPECT_EQ(DBConnection::execNoError(db.handle(), "create table t(a)", nullptr, nullptr), SQLITE_OK);
    db.endT();
    db.closeDB();
    EXPECT_EQ(db.handle(), nullptr);
    EXPECT_EQ(db.path(), "");
}

TEST(DBConnection, FailuresEndTheProcess) {
    TempDir dir;
    DBConnection open(dir.sub("no/such/folder/x.sqlite"), nullptr);
    EXPECT_EXIT(open.openDB(), testing::ExitedWithCode(5), "");

    DBConnection db(dir.sub("x.sqlite"), nullptr);
    db.openDB();
    // No transaction is open here, so ending one exits with 4; beginning a second one inside the
    // first exits with 3.
    EXPECT_EXIT(db.endT(), testing::ExitedWithCode(4), "");
    db.beginT();
    EXPECT_EXIT(db.beginT(), testing::ExitedWithCode(3), "");
    db.endT();
    sqlite3_stmt* stmt = nullptr;
    // A statement that is not finalized keeps SQLite from closing the connection; once it is
    // finalized the same close succeeds.
    sqlite3_prepare_v2(db.handle(), "select 1", -1, &stmt, nullptr);
    EXPECT_EXIT(db.closeDB(), testing::ExitedWithCode(101), "");
    sqlite3_finalize(stmt);
    db.closeDB();
}

TEST(DBConnection, ColumnReadersTakeTheLastRowAndIgnoreTheLocale) {
    TempDir dir;
    DBConnection db(dir.sub("x.sqlite"), nullptr);
    db.openDB();
    DBConnection::execNoError(db.handle(),
                              "create table t(v); insert into t values(' 12abc'), ('-7'), (NULL);",
                              nullptr, nullptr);
    int32_t i = 99;
    // The callback runs once per row, so -7 from the second row replaces what ' 12abc' gave.
    DBConnection::execNoError(db.handle(), "select v from t where v is not null", readIntColumn, &i);
    EXPECT_EQ(i, -7);
    int64_t big = 5;
    // The last row is NULL and reads as 0, replacing both the 5 and the numbers before it.
    DBConnection::execNoError(db.handle(), "select v from t", readInt64Column, &big);
    EXPECT_EQ(big, 0);
    std::string text = "kept";
    // Without a row the callback does not run, so the caller's value stays.
    DBConnection::execNoError(db.handle(), "select v from t where 0", readTextColumn, &text);
    EXPECT_EQ(text, "kept");
    float f = 0;
    DBConnection::execNoError(db.handle(), "select ' 0.5'", readFloatColumn, &f);
    EXPECT_FLOAT_EQ(f, 0.5f);
    db.closeDB();

    struct Case {
        const char* text;
        int64_t value;
    };
    for (Case c : {Case{"  42", 42}, Case{"+3x", 3}, Case{"-", 0}, Case{"", 0}, Case{"abc", 0},
                   Case{"-9223372036854775808", INT64_MIN}})
        EXPECT_EQ(decimalValue(c.text), c.value) << c.text;
}

}  // namespace
