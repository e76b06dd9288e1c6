// The exact JSON text form of the daemon's files and answers: a value's text (json_text) and an
// object's, built member by member (JsonObjectText). The forms of a string and of a double are
// json_scalars.cpp's; parsing is json_parse.cpp's.
#include <charconv>

#include <nlohmann/json.hpp>

#include "vornd/frame/frame.h"

namespace vornd {
namespace {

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

}  // namespace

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

}  // namespace vornd
