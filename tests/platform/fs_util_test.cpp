#include "platform/fs_util.h"
#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

namespace {
std::uint64_t charsRead(const std::string& ioText) {
    auto at = ioText.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(ioText.substr(at + 7));
}
}  // namespace

TEST(KeptFile, AKernelFileKeptOpenGivesItsCurrentContentsEveryTime) {
    KeptFile io("/proc/self/io");
    auto first = io.read();
    ASSERT_TRUE(first);
    EXPECT_TRUE(io.open());
    auto second = io.read();  // the first reading itself counts as characters read
    ASSERT_TRUE(second);
    EXPECT_GT(charsRead(*second), charsRead(*first));

    KeptFile missing("/proc/no-such-file");
    EXPECT_FALSE(missing.read());
    EXPECT_FALSE(missing.open());
}

TEST(KeptFile, AKernelFileLongerThanOneReadIsReadWhole) {
    // Pages of alternating protection stay separate mappings: /proc/self/maps
    // gets a line for each, far more than one read gives.
    constexpr int kMappings = 400;
    const long page = ::sysconf(_SC_PAGESIZE);
    void* area = ::mmap(nullptr, static_cast<size_t>(page * kMappings), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* base = static_cast<char*>(area);
    for (int i = 0; i < kMappings; i += 2) ASSERT_EQ(::mprotect(base + i * page, static_cast<size_t>(page), PROT_NONE), 0);
    KeptFile maps("/proc/self/maps");
    for (int reading = 0; reading < 2; ++reading) {  // the first opens, the second reads the kept descriptor
        auto text = maps.read();
        ASSERT_TRUE(text);
        EXPECT_GT(text->size(), 16384u);
        for (int i = 0; i < kMappings; ++i) {
            char start[32];
            std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(base + i * page));
            ASSERT_NE(text->find(start), std::string::npos) << "mapping " << i << " missing at reading " << reading;
        }
    }
    EXPECT_TRUE(maps.open());
    ::munmap(area, static_cast<size_t>(page * kMappings));

    // A sysfs attribute is read whole by the kept descriptor as by a plain reading.
    KeptFile online("/sys/devices/system/cpu/online");
    for (int reading = 0; reading < 2; ++reading)
        EXPECT_EQ(online.read().value_or("?"), readFileOpening("/sys/devices/system/cpu/online").value_or("!"));
}

namespace {
// The first field of each line: what stays put between two readings of a kernel file whose figures move.
std::vector<std::string> lineHeads(const std::string& text) {
    std::vector<std::string> heads;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        heads.push_back(line.substr(0, line.find_first_of(" \t")));
        at = end + 1;
    }
    return heads;
}
}  // namespace

// The kept kernel files end their readings early where the kernel allows it
// (a one-record file: at a read short of the ask). Each must still give what
// a plain reading to the end gives, every time.
TEST(KeptFile, EveryKeptKernelFileReadsWholeAsAPlainReadingToItsEnd) {
    const char* files[] = {"/proc/stat",      "/proc/meminfo",   "/proc/vmstat",         "/proc/loadavg",
                           "/proc/diskstats", "/proc/uptime",    "/proc/net/snmp",       "/proc/net/route",
                           "/proc/net/ipv6_route", "/proc/pressure/memory", "/sys/devices/system/cpu/online"};
    for (const char* path : files) {
        const auto plain = readFileOpening(path);
        if (!plain) continue;  // not on this kernel (no pressure or IPv6 files)
        for (int reading = 0; reading < 3; ++reading) {  // opens, then reads the kept descriptor
            const auto kept = readFile(path);
            ASSERT_TRUE(kept) << path;
            EXPECT_EQ(lineHeads(*kept), lineHeads(*plain)) << path << ", reading " << reading;
            EXPECT_EQ(kept->empty() ? '?' : kept->back(), '\n') << path;
        }
    }
}

TEST(ReadFileWhileUnchanged, AKeptReadingStandsOnlyUntilTheFileChangesBehindItsBack) {
    TempDir dir;
    const auto file = (dir.path / "os-release").string();
    const auto other = (dir.path / "other").string();
    ASSERT_EQ(writeFileAtomic(file, "VERSION_ID=12\n", 0644), "");
    ASSERT_EQ(writeFileAtomic(other, "VERSION_ID=13\n", 0644), "");  // the same size
    // An old modification time: the rewrite below moves it even within one tick of the clock.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    const std::int64_t later = static_cast<std::int64_t>(::time(nullptr)) + 10;  // the file has settled

    // Not yet settled by the real clock (changed just now): read every time.
    auto reads = unchangedFileReadCount();
    EXPECT_EQ(readFileWhileUnchanged(file, 4096).value_or(""), "VERSION_ID=12\n");
    EXPECT_EQ(readFileWhileUnchanged(file, 4096).value_or(""), "VERSION_ID=12\n");
    EXPECT_EQ(unchangedFileReadCount(), reads + 2);
    // Settled: read once, then kept.
    EXPECT_EQ(readFileWhileUnchanged(file, 4096, later).value_or(""), "VERSION_ID=12\n");
    EXPECT_EQ(readFileWhileUnchanged(file, 4096, later).value_or(""), "VERSION_ID=12\n");
    EXPECT_EQ(readFileWhileUnchanged(file, 4096).value_or(""), "VERSION_ID=12\n");
    EXPECT_EQ(unchangedFileReadCount(), reads + 3) << "an unchanged, settled file is not read again";

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Another process writes it in place, the same size.
    auto copy = runSubprocess("/bin/cp", {other, file});
    ASSERT_TRUE(copy.exited && copy.exitCode == 0) << copy.standardError;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFileWhileUnchanged(file, 4096, later).value_or(""), "VERSION_ID=13\n");
    // Renamed over, then removed.
    ASSERT_EQ(writeFileAtomic(file, "VERSION_ID=14.1\n", 0644), "");
    EXPECT_EQ(readFileWhileUnchanged(file, 4096, later).value_or(""), "VERSION_ID=14.1\n");
    fs::remove(file);
    EXPECT_FALSE(readFileWhileUnchanged(file, 4096, later));
    // A folder in its place is refused, as readFile refuses it.
    fs::create_directory(file);
    EXPECT_FALSE(readFileWhileUnchanged(file, 4096, later));
}

TEST(KeptFile, AnOrdinaryFileIsOpenedForEveryReading) {
    TempDir dir;
    auto file = (dir.path / "statistic").string();
    ASSERT_EQ(writeFileAtomic(file, "1\n"), "");
    KeptFile kept(file);
    EXPECT_EQ(kept.read().value_or(""), "1\n");
    EXPECT_FALSE(kept.open());
    ASSERT_EQ(writeFileAtomic(file, "2\n"), "");  // a new file renamed over the old one
    EXPECT_EQ(kept.read().value_or(""), "2\n");
    fs::remove(file);
    EXPECT_FALSE(kept.read());
}

namespace {
std::vector<std::string> readLines(const std::string& path, LineReadOptions options, LineReadResult* out = nullptr) {
    std::vector<std::string> lines;
    auto r = forEachLine(path, options, [&](std::string_view line) { lines.emplace_back(line); });
    if (out) *out = r;
    return lines;
}

void writeBytes(const fs::path& p, const std::string& bytes) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}
}  // namespace

TEST(FsUtilLines, SplitsAtLineFeedsAcrossChunksAndKeepsAnUnterminatedLastLine) {
    TempDir dir;
    auto file = dir.path / "a.jsonl";
    // A 300 KiB line spans several 4 KiB chunks; CRLF endings and empty lines.
    const std::string longLine(300 * 1024, 'x');
    writeBytes(file, "one\r\n\n" + longLine + "\ntwo\nlast");
    LineReadOptions options;
    options.chunkBytes = 4096;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    options.progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    LineReadResult r;
    auto lines = readLines(file, options, &r);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], longLine);
    EXPECT_EQ(lines[2], "two");
    EXPECT_EQ(lines[3], "last");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.longLinesSkipped, 0u);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, fs::file_size(file));
    EXPECT_EQ(progress.back().second, fs::file_size(file));
}

TEST(FsUtilLines, ALineOverTheCapIsSkippedWholeAndTheNextOneStillReads) {
    TempDir dir;
    auto file = dir.path / "long.jsonl";
    writeBytes(file, "a\n" + std::string(10000, 'y') + "\nb\n" + std::string(5000, 'z'));
    LineReadOptions options;
    options.chunkBytes = 1024;
    options.maxLineBytes = 2048;
    LineReadResult r;
    auto lines = readLines(file, options, &r);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.longLinesSkipped, 2u);  // the middle line and the unterminated tail
    EXPECT_TRUE(r.ok());
}

TEST(FsUtilLines, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    TempDir dir;
    auto fifo = dir.path / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto zero = dir.path / "zero.jsonl";
    fs::create_symlink("/dev/zero", zero);
    auto folder = dir.path / "folder.jsonl";
    fs::create_directory(folder);
    auto regular = dir.path / "ok.jsonl";
    writeBytes(regular, "x\n");
    auto link = dir.path / "link.jsonl";
    fs::create_symlink(regular, link);

    struct Case {
        fs::path path;
        bool opens;
    } cases[] = {{fifo, false}, {zero, false}, {folder, false}, {dir.path / "missing.jsonl", false},
                 {regular, true}, {link, true}};
    for (const auto& c : cases) {
        std::string problem;
        int fd = openRegularFileForReading(c.path, &problem);
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) {
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            ::close(fd);
        } else {
            EXPECT_FALSE(problem.empty()) << c.path;
        }
        LineReadResult r;
        readLines(c.path, {}, &r);
        EXPECT_EQ(r.status == LineReadResult::Status::ok, c.opens) << c.path;
    }
    std::string problem;
    EXPECT_LT(openRegularFileForReading(fifo, &problem), 0);
    EXPECT_EQ(problem, "not a regular file");
}

TEST(FsUtilLines, CancelStopsBeforeTheNextChunk) {
    TempDir dir;
    auto file = dir.path / "many.jsonl";
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
    writeBytes(file, text);
    std::atomic<bool> cancel{false};
    LineReadOptions options;
    options.chunkBytes = 64;
    options.cancel = &cancel;
    size_t seen = 0;
    auto r = forEachLine(file, options, [&](std::string_view) {
        if (++seen == 10) cancel = true;
    });
    EXPECT_EQ(r.status, LineReadResult::Status::cancelled);
    EXPECT_LT(seen, 20u);
    EXPECT_LE(r.bytesRead, 11u * 64u);
}

// The writing side: a file is appended to only when it is a regular file
// reached without a symbolic link; a FIFO is refused whether or not a reader
// waits on it, and nothing blocks.
TEST(FsUtil, AppendOpensOnlyRegularFilesWithoutLinks) {
    TempDir dir;
    auto fifo = dir.path / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto regular = dir.path / "ok.jsonl";
    auto link = dir.path / "link.jsonl";
    ASSERT_EQ(writeFileAtomic(regular, "x\n"), "");
    fs::create_symlink(regular, link);
    struct Case {
        fs::path path;
        AppendOpen how;
        int error;  // 0: opens
    } cases[] = {
        {fifo, {}, EINVAL},
        {"/dev/full", {}, EINVAL},
        {dir.path, {}, EISDIR},
        {link, {}, ELOOP},
        {dir.path / "missing.jsonl", {}, ENOENT},
        {regular, {0600, true}, EEXIST},
        {regular, {}, 0},
        {dir.path / "new.jsonl", {0600}, 0},
    };
    for (const auto& c : cases) {
        std::string problem;
        int fd = openRegularFileForAppend(c.path, c.how, &problem);
        if (c.error == 0) {
            ASSERT_GE(fd, 0) << c.path << ": " << problem;
            EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_APPEND);
            ::close(fd);
        } else {
            EXPECT_LT(fd, 0) << c.path;
            EXPECT_EQ(errno, c.error) << c.path << ": " << problem;
        }
    }
    // A reader waiting on the FIFO does not make it a file to append to.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string problem;
    EXPECT_LT(openRegularFileForAppend(fifo, {}, &problem), 0);
    EXPECT_EQ(problem, "not a regular file");
    ::close(reader);
    // The whole-file reader refuses it too, at once.
    EXPECT_FALSE(readFile(fifo, 1024, &problem));
    EXPECT_EQ(problem, "not a regular file");
    EXPECT_EQ(errno, EINVAL);
}

TEST(FsUtil, DataFoldersMustNotBeSymbolicLinks) {
    TempDir dir;
    auto real = dir.path / "real";
    auto linked = dir.path / "linked";
    fs::create_directories(real);
    fs::create_directory_symlink(real, linked);
    EXPECT_EQ(ensureRealDirectory(dir.path / "made/metrics"), "");
    EXPECT_EQ(ensureRealDirectory(real), "");
    EXPECT_NE(ensureRealDirectory(linked).find("is a symbolic link"), std::string::npos);
    EXPECT_NE(linkedFolderProblem(linked).find("is a symbolic link"), std::string::npos);
    EXPECT_EQ(linkedFolderProblem(dir.path / "missing"), "");
    // Links above the folder are the user's own layout and stay allowed.
    EXPECT_EQ(ensureRealDirectory(linked / "metrics"), "");
}
