// Reading the daemon's answers defensively: whatever comes back is parsed within bounds and
// shown without letting its bytes drive the terminal.
#include <cstdio>

#include "vornctl.h"
#include "vornd/frame/frame.h"

namespace vornctl {

std::optional<Json> parse_object(std::string_view body, std::string* error) {
    // The daemon's own reader: the same depth bound and the same refusals as for its files.
    std::string detail;
    std::optional<Json> value = vornd::parse_json(body, &detail);
    if (!value) {
        // The reader's message may quote the answer's bytes, which need not be UTF-8.
        for (char& c : detail)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        *error = "the answer is not JSON: " + detail;
        return std::nullopt;
    }
    if (!value->is_object()) {
        *error = "the answer is not a JSON object";
        return std::nullopt;
    }
    return value;
}

std::string printable(std::string_view text, size_t max_bytes) {
    bool cut = text.size() > max_bytes;
    if (cut) {
        text = text.substr(0, max_bytes);
        // Never end inside a UTF-8 sequence.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
            text.remove_suffix(1);
        if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        unsigned code = byte;
        // C1 controls (U+0080..U+009F) arrive as 0xC2 0x80..0x9F; terminals obey them too.
        bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c1) code = static_cast<unsigned char>(text[++i]);
        if (code < 0x20 || code == 0x7F || c1) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", code);
            out += escape;
        } else {
            out += static_cast<char>(byte);
        }
    }
    if (cut) out += "...";
    return out;
}

std::string value_text(const Json& value) {
    if (value.is_string()) return printable(value.get_ref<const std::string&>());
    return printable(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<double> number_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

}  // namespace vornctl
