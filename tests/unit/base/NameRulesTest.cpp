/*
 * Checks the rules that judge a file by its name: suffixes, Revit endings, escaping for log lines,
 * and the names ruled out. The last of these depends on the global syncSettings, so that test puts
 * its own object there, publishes values to it and restores the old pointer at the end. The parser
 * that builds the extension list is also tested alone.
 */
#include "base/NameRules.h"

#include <gtest/gtest.h>

#include "base/Settings.h"
#include "base/SyncSettings.h"

namespace {

TEST(NameRules, SuffixesAndRevitFiles) {
    struct Case {
        const char* text;
        const char* suffix;
        bool ends;
    };
    for (Case c : {Case{"a.tmp.tmp", ".tmp", true}, Case{"tmp", ".tmp", false},
                   Case{".tmp", ".tmp", true}, Case{"a.TMP", ".tmp", false}, Case{"", "", true}})
        EXPECT_EQ(endsWith(c.text, c.suffix), c.ends) << c.text << " " << c.suffix;

    for (const char* yes : {"house.rvt", "lib.rfa", "central.slog", "t.rte", "f.rft"})
        EXPECT_TRUE(isRevitFile(yes)) << yes;
    for (const char* no : {"house.RVT", "house.rvt.bak", "rvt", "slog"})
        EXPECT_FALSE(isRevitFile(no)) << no;
}

TEST(NameRules, PrintableNamesKeepTheLogLinesWhole) {
    struct Case {
        std::string name, shown;
    };
    // Control characters become \x and two hexadecimal digits, while UTF-8 letters pass unchanged.
    // The explicit length 3 keeps the zero byte, where a plain literal would end after "a".
    const Case cases[] = {
        {"数据 ü.txt", "数据 ü.txt"},
        {"a\nFATAL EXIT 1", "a\\x0aFATAL EXIT 1"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
    };
    for (const Case& c : cases) EXPECT_EQ(printableName(c.name), c.shown) << c.shown;
}

TEST(NameRules, RuledOutNames) {
    SyncSettings* saved = syncSettings;
    syncSettings = new SyncSettings;
    // Before any load only the "~$" rule applies.
    EXPECT_FALSE(isRuledOut("report.tmp"));
    EXPECT_TRUE(isRuledOut("~$report.docx"));

    SyncSettings::Values v;
    // The parsed list is tmp, swp, lock and doc. An extension must follow a dot and match in full
    // and in case, so "b.doc" is ruled out while "b.docx", "tmp" and "report.TMP" are not.
    v.extRuledOut = SyncSettings::parseExtRuledOut("doc");
    syncSettings->publish(v);
    struct Case {
        const char* name;
        bool ruledOut;
    };
    for (Case c : {Case{"report.tmp", true}, Case{"~$report.docx", true}, Case{"data.lock", true},
                   Case{"a.swp", true}, Case{"b.doc", true}, Case{"~x.docx", false},
                   Case{"report.TMP", false}, Case{"~$", true}, Case{"~", false},
                   Case{"tmp", false}, Case{"b.docx", false}})
        EXPECT_EQ(isRuledOut(c.name), c.ruledOut) << c.name;
    // The checks above are EXPECT, not ASSERT, so a failed one still reaches this restore.
    delete syncSettings;
    syncSettings = saved;
}

TEST(SyncSettings, ExtensionListFromTheSettingText) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V list;
    };
    // The three built-in extensions come first, then the items between semicolons. Empty items are
    // dropped, but one made only of spaces stays as an empty string. Tabs and newlines vanish even
    // inside an item, so "\td\noc\t" gives "doc"; case and a leading dot are kept.
    const Case cases[] = {
        {"", {"tmp", "swp", "lock"}},
        {"doc; .xls ;;pdf", {"tmp", "swp", "lock", "doc", ".xls", "pdf"}},
        {"doc;;xls\n", {"tmp", "swp", "lock", "doc", "xls"}},
        {"\td\noc\t;", {"tmp", "swp", "lock", "doc"}},
        {";  ;DOC", {"tmp", "swp", "lock", "", "DOC"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SyncSettings::parseExtRuledOut(c.text), c.list) << c.text;
}

}  // namespace
