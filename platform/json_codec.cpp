#include "json_codec.h"

namespace tavro::json {

bool nestingWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > maxDepth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

Json parse(std::string_view text, int maxDepth) {
    // The parser reads a NUL byte as the end of the text, so a valid value, a
    // NUL and anything at all would pass as that one value. JSON text has no
    // NUL byte anywhere (not even inside a string, where it is escaped).
    if (text.find('\0') != std::string_view::npos) throw DecodeError("NUL byte in JSON text");
    if (!nestingWithin(text, maxDepth))
        throw NestingError("nested deeper than " + std::to_string(maxDepth) + " levels");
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
