// Bounded JSON parsing: a text nested deeper than kMaxJsonDepth, with a byte order mark or a NUL
// byte is refused before the parser sees it, and the parser's message never quotes the input.
#include <string>

#include <nlohmann/json.hpp>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

// Counts the deepest nesting of arrays and objects outside strings, giving up past limit.
bool nesting_within(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The parser's message quotes the token it was reading ("; last read: '...'"): bytes of the
// input, which may be anything its sender put there (an echo of a secret, in any encoding). The
// message keeps where and why, never what.
std::string without_last_read(const std::string& message) {
    const std::string marker = "; last read: ";
    size_t at = message.find(marker);
    if (at == std::string::npos) return message;
    std::string kept = message.substr(0, at) + marker + "(not shown)";
    // What the parser expected comes last, after the token, in its own words.
    size_t expected = message.rfind("; expected ");
    if (expected != std::string::npos && expected > at) kept += message.substr(expected);
    return kept;
}

}  // namespace

std::optional<Json> parse_json(std::string_view text, std::string* error) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        *error = "a byte order mark stands before the JSON text";
        return std::nullopt;
    }
    if (!nesting_within(text, kMaxJsonDepth)) {
        *error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return std::nullopt;
    }
    // The parser takes a NUL byte for the end of the text and would accept "123\0garbage"; no
    // valid JSON text holds one (a text member must escape it).
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        *error = "NUL byte in JSON text at offset " + std::to_string(nul);
        return std::nullopt;
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        *error = without_last_read(e.what()).substr(0, 200);
        return std::nullopt;
    }
}

bool is_empty_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<uint64_t>() == 0;
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        case Json::value_t::string:  // Json::empty() is false for every string
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

}  // namespace vornd
