/*
 * Pins the values the global settings hold before anything is loaded, and the order of the error
 * names.
 */
#include "base/Settings.h"

#include <gtest/gtest.h>

// This binary never runs initialize, so these are the load-time values.
TEST(Settings, InitialValues) {
    EXPECT_EQ(userId, -1);
    EXPECT_TRUE(sessionId.empty());
    EXPECT_TRUE(dataDir.empty());
    EXPECT_TRUE(useHttps);
    EXPECT_FALSE(altTransferMode);
    // 16 MiB, that is 16 * 1024 * 1024 bytes.
    EXPECT_EQ(uploadPartSize, 16777216);
    EXPECT_EQ(languageType, 0);
    EXPECT_EQ(uiPort, 0);
    EXPECT_EQ(enterpriseId, 0);
    EXPECT_FALSE(pomeloConnected.load());
    EXPECT_EQ(noDownloadSuffix, ".\xE6\x97\xA0\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x9D\x83\xE9\x99\x90");
    // These four start as null, so a test that needs one must create it first.
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(syncSettings, nullptr);
    EXPECT_EQ(uiNotifier, nullptr);
    EXPECT_EQ(fileHandlerApi, nullptr);
}

// The names are found by index, so inserting or reordering entries would give an existing number
// another name; 0 is CANT_CREATE_FOLDER and 4 is CANT_NEWVERSION.
TEST(Settings, ErrorNamesByNumber) {
    const char* expected[] = {"CANT_CREATE_FOLDER", "CANT_UPLOAD", "CANT_DELETE", "CANT_RENAME",
                              "CANT_NEWVERSION"};
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(errorNames[i], expected[i]) << i;
}
