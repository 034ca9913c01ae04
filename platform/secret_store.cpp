/*
 * Keeps secrets in one JSON object on disk and loads that file afresh for each call, so the store
 * object caches nothing. Writing and removing both go through change(), which loads, edits and
 * rewrites the whole file under an exclusive lock. Reading shares load() but takes no lock.
 */
#include "platform/secret_store.h"

#include "platform/fs_util.h"
#include "platform/json_codec.h"
#include "platform/preferences.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

struct Loaded {
    json::Json object = json::Json::object();
    std::string error;
};

// A missing or empty file gives an empty object and no error, so the first write can start from
// it. A failed stat or read, or a top level such as [1], sets `error`.
Loaded load(const std::string& path) {
    Loaded out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) out.error = errnoText("cannot inspect " + path, errno);
        return out;
    }
    std::string problem;
    auto text = readFile(path, 16 * 1024 * 1024, &problem);
    if (!text) {
        out.error = "cannot read " + path + ": " + problem;
        return out;
    }
    if (text->empty()) return out;
    try {
        auto j = json::parse(*text);
        if (!j.is_object()) throw json::DecodeError("top level is not an object");
        out.object = std::move(j);
    } catch (const json::DecodeError& e) {
        out.error = path + " is not a JSON object";
    }
    return out;
}

}  // namespace

std::string FileSecretStore::standardPath() { return Preferences::standardFolder() + "/secrets.json"; }

FileSecretStore::FileSecretStore(std::string path) : path_(std::move(path)) {}

SecretStore::ReadResult FileSecretStore::read(const std::string& account) {
    auto loaded = load(path_);
    ReadResult r;
    r.error = loaded.error;
    // A value that is not a string reads as absent, without an error.
    if (auto it = loaded.object.find(account); it != loaded.object.end() && it->is_string())
        r.secret = it->get<std::string>();
    return r;
}

std::string FileSecretStore::write(const std::string& account, const std::string& secret) {
    return change(account, secret);
}

std::string FileSecretStore::remove(const std::string& account) { return change(account, std::nullopt); }

std::string FileSecretStore::change(const std::string& account, const std::optional<std::string>& secret) {
    auto slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto err = ensureDirectory(path_.substr(0, slash), 0700); !err.empty()) return err;
    }
    // The lock spans load to write: otherwise two writers could both load {a}, save {a,b} and
    // {a,c}, and lose b. It has its own file because a lock on path_ would stay with the replaced
    // file.
    int lockFd = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return errnoText("cannot open " + path_ + ".lock", errno);
    while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto loaded = load(path_);
    std::string err = loaded.error;  // never overwrite secrets we could not read
    if (err.empty()) {
        if (secret) loaded.object[account] = *secret;
        else loaded.object.erase(account);
        // dump() throws on text that is not UTF-8 before writeFileAtomic is entered, leaving the
        // stored file untouched.
        try {
            err = writeFileAtomic(path_, loaded.object.dump() + "\n", 0600);
        } catch (const nlohmann::json::exception& e) {
            err = "secret is not valid UTF-8";
        }
    }
    ::close(lockFd);
    return err;
}

}  // namespace tavro::platform
