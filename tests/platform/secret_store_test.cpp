/*
 * Checks a file-backed secret store against real files in a temporary folder: what it returns, the
 * file's mode, and how it fails. Results come back as error strings, where an empty one means
 * success, so a secret that was never stored differs from a file that cannot be parsed.
 */
#include "platform/secret_store.h"

#include "platform/fs_util.h"
#include "support/tavro_temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tavro::platform;
using tavro::test::TempDir;

TEST(FileSecretStore, StoresPrivatelyAndRemoves) {
    TempDir dir;
    const std::string path = dir / "cfg/secrets.json";
    FileSecretStore store(path);
    auto missing = store.read("hecToken");
    EXPECT_FALSE(missing.secret);
    EXPECT_EQ(missing.error, "");

    // The cfg folder doesn't exist yet, so the first write has to create it.
    ASSERT_EQ(store.write("hecToken", "s3cr3t-token"), "");
    ASSERT_EQ(store.write("other", "x"), "");
    EXPECT_EQ(store.read("hecToken").secret, "s3cr3t-token");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(store.remove("hecToken"), "");
    EXPECT_FALSE(store.read("hecToken").secret);
    EXPECT_EQ(store.read("other").secret, "x");
    EXPECT_EQ(store.remove("never-there"), "");
}

TEST(FileSecretStore, UnreadableFileIsReportedAndNotOverwritten) {
    TempDir dir;
    const std::string path = dir / "secrets.json";
    ASSERT_EQ(writeFileAtomic(path, "{broken"), "");
    FileSecretStore store(path);
    EXPECT_NE(store.read("hecToken").error, "");
    EXPECT_NE(store.write("hecToken", "t"), "");
    // The damaged content must survive the failed write, since replacing it would lose whatever
    // secrets it still holds.
    EXPECT_EQ(readFile(path), "{broken");
}

TEST(FileSecretStore, FolderThatCannotBeMadeFailsTheWrite) {
    TempDir dir;
    // A regular file takes the place of the parent folder, so creating that folder fails whatever
    // the user's permissions.
    ASSERT_EQ(writeFileAtomic(dir / "blocker", "x"), "");
    FileSecretStore store(dir / "blocker/secrets.json");
    EXPECT_NE(store.write("hecToken", "t"), "");
}
