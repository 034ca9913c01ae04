// The store's own errors. File-system failures are thrown as
// std::system_error carrying the errno of the failing call.
#pragma once

#include <stdexcept>
#include <string>

namespace tavro::storage {

enum class StorageError { encodingFailed, writeFailed, fileNotFound };

const char* describe(StorageError error);

class StorageException : public std::runtime_error {
public:
    explicit StorageException(StorageError error) : std::runtime_error(describe(error)), error_(error) {}
    StorageError error() const { return error_; }

private:
    StorageError error_;
};

// std::system_error of `err` (an errno), with `what` for its text.
[[noreturn]] void throwErrno(const std::string& what, int err);

}  // namespace tavro::storage
