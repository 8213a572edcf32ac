// The read-only attribute of a folder says nothing about what may be written
// inside it, so setting it on a folder changes nothing, and says so.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "TempDir.h"
#include "platform/FileTests.h"
#include "../support/CapturedLog.h"

namespace {

TEST(ReadOnlyFolder, AFolderKeepsItsModeAndWhatIsInsideStaysWritable) {
    TempDir dir;
    const std::string folder = dir.sub("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    for (bool readOnly : {true, false}) {
        captureStdout();
        EXPECT_TRUE(setFileAttrReadOnly(folder, readOnly));
        const std::string out = capturedStdout();
        EXPECT_NE(out.find(folder + " is a folder, its read-only attribute is left as it is"),
                  std::string::npos)
            << out;
        struct stat st;
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << readOnly;
    }
    EXPECT_EQ(dir.write("folder/new.txt", "x"), folder + "/new.txt");
    EXPECT_EQ(readFile(folder + "/new.txt"), "x");
}

}  // namespace
