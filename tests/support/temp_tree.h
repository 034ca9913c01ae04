// A throw-away folder tree for reader tests: start empty or from a fixture
// folder, then add, change or remove files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavro::test {

// Gives each test its own uniquely named root, optionally filled from a fixture, and resolves the
// paths it is given against that root until the destructor deletes everything.
class TempTree {
public:
    explicit TempTree(const std::filesystem::path& fixture = {}) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavro-tree-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        if (!fixture.empty())
            std::filesystem::copy(fixture, root_, std::filesystem::copy_options::recursive);
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    std::string root() const { return root_.string(); }
    // `rel` must be relative: an absolute path would replace root_, and write() or remove() would
    // then act outside the tree.
    std::filesystem::path at(const std::string& rel) const { return root_ / rel; }

    void write(const std::string& rel, const std::string& text) const {
        auto path = at(rel);
        // An ofstream does not create missing folders.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(at(rel)); }
    // Takes a file or a whole folder; a missing path is no error.
    void remove(const std::string& rel) const { std::filesystem::remove_all(at(rel)); }

private:
    std::filesystem::path root_;
};

}  // namespace tavro::test
