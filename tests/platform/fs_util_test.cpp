#include "platform/fs_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

using namespace tavro::platform;
namespace fs = std::filesystem;

namespace {
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tavro-fs-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(FsUtil, AtomicWriteReplacesContentsWithPrivateMode) {
    TempDir dir;
    auto file = (dir.path / "prefs.json").string();
    ASSERT_EQ(writeFileAtomic(file, "one"), "");
    ASSERT_EQ(writeFileAtomic(file, "two"), "");
    EXPECT_EQ(readFile(file).value_or(""), "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temp left
}

TEST(FsUtil, EnsureDirectoryCreatesParentsAndRefusesAFile) {
    TempDir dir;
    auto nested = (dir.path / "a" / "b c" / "d").string();
    EXPECT_EQ(ensureDirectory(nested), "");
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ensureDirectory(nested), "");
    auto file = (dir.path / "file").string();
    ASSERT_EQ(writeFileAtomic(file, "x"), "");
    EXPECT_NE(ensureDirectory(file), "");
    EXPECT_NE(ensureDirectory(file + "/sub"), "");
}

TEST(FsUtil, ReadFileMissingIsAbsent) {
    EXPECT_FALSE(readFile("/nonexistent/tavro").has_value());
    EXPECT_EQ(SystemRoot("/tmp/fixture").path("/proc/stat"), "/tmp/fixture/proc/stat");
}
