// A secret store that holds nothing: for tests whose settings carry no token.
#pragma once

#include "platform/secret_store.h"

#include <string>

namespace tavro::test {

struct NoSecrets : platform::SecretStore {
    ReadResult read(const std::string&) override { return {}; }
    std::string write(const std::string&, const std::string&) override { return {}; }
    std::string remove(const std::string&) override { return {}; }
    std::string description() const override { return "none"; }
};

}  // namespace tavro::test
