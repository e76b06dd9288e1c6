// The exact JSON text form of the daemon's files and answers, and bounded JSON parsing.
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Between the members of an object and the elements of an array.
constexpr std::string_view kSeparator = ", ";

// Starts a member of an object: the separator after the member before it, then the key.
void append_key(std::string& out, bool first, std::string_view key) {
    if (!first) out += kSeparator;
    append_json_string(out, key);
    out += ": ";
}

void append_value(std::string& out, const Json& value);

void append_object(std::string& out, const Json& value) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        append_key(out, first, it.key());
        first = false;
        append_value(out, it.value());
    }
    out += '}';
}

void append_array(std::string& out, const Json& value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
        if (!first) out += kSeparator;
        first = false;
        append_value(out, element);
    }
    out += ']';
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

// Nesting is bounded by kMaxJsonDepth at parse time, so recursion here stays shallow.
void append_value(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            append_object(out, value);
            break;
        case Json::value_t::array:
            append_array(out, value);
            break;
        case Json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            append_integer(out, value.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<uint64_t>());
            break;
        case Json::value_t::number_float:
            append_json_double(out, value.get<double>());
            break;
        default:
            out += "null";
            break;
    }
}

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

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            ++i;
            continue;
        }
        size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD keeps the file valid UTF-8 whatever reached us
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    out += '"';
}

// The shortest digits that read back to the same double, laid out with an exponent below 1e-4
// and from 1e16 in magnitude, and with ".0" on whole numbers: 30.0, 0.0001, 1e-05, 1e+16.
void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view text(sci, end - sci);
    size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(),
                    exponent);
    bool negative = mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    if (negative) out += '-';
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        char exp_text[16];
        int magnitude = exponent < 0 ? -exponent : exponent;
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', magnitude);
        out += exp_text;
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole);
        }
    }
}

void append_json_text(std::string& out, const Json& value) {
    append_value(out, value);
}

std::string json_text(const Json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

JsonObjectText::JsonObjectText(size_t expected_size) {
    text_.reserve(expected_size);
    text_ += '{';
}

// The text holds "{" until the first member.
void JsonObjectText::add_key(std::string_view key) {
    append_key(text_, text_.size() == 1, key);
}

void JsonObjectText::add_text(std::string_view key, std::string_view utf8) {
    add_key(key);
    append_json_string(text_, utf8);
}

void JsonObjectText::add_integer(std::string_view key, int64_t value) {
    add_key(key);
    append_integer(text_, value);
}

void JsonObjectText::add_double(std::string_view key, double value) {
    add_key(key);
    append_json_double(text_, value);
}

void JsonObjectText::add_bool(std::string_view key, bool value) {
    add_key(key);
    text_ += value ? "true" : "false";
}

void JsonObjectText::add_value(std::string_view key, const Json& value) {
    add_key(key);
    append_value(text_, value);
}

void JsonObjectText::add_value_text(std::string_view key, std::string_view json) {
    add_key(key);
    text_ += json;
}

void JsonObjectText::add_optional_text(std::string_view key,
                                       const std::optional<std::string>& value) {
    add_key(key);
    if (value)
        append_json_string(text_, *value);
    else
        text_ += "null";
}

void JsonObjectText::add_optional_double(std::string_view key, const std::optional<double>& value) {
    add_key(key);
    if (value)
        append_json_double(text_, *value);
    else
        text_ += "null";
}

std::string JsonObjectText::finish() {
    text_ += '}';
    return std::move(text_);
}

std::string JsonObjectText::finish_as_members() {
    if (text_.size() == 1) return {};
    text_ += kSeparator;
    text_.erase(0, 1);
    return std::move(text_);
}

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
