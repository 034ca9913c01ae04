#include "json_codec.h"

namespace tavro::json {

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw DecodeError(e.what());
    }
}

std::string dump(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        throw EncodeError(e.what());
    }
}

}  // namespace tavro::json
