/*
 * Gives the store's error values their fixed texts and turns an errno value into a thrown
 * std::system_error.
 */
#include "Tavro/storage/storage_error.h"

#include <system_error>

namespace tavro::storage {

const char* describe(StorageError error) {
    switch (error) {
    case StorageError::encodingFailed: return "Failed to encode the record as UTF-8 text";
    case StorageError::writeFailed: return "Failed to write the metrics file";
    case StorageError::fileNotFound: return "Metrics file not found";
    }
    // Reached when the value matches no enumerator, so the caller still gets a valid string.
    return "Storage error";
}

void throwErrno(const std::string& what, int err) { throw std::system_error(err, std::generic_category(), what); }

}  // namespace tavro::storage
