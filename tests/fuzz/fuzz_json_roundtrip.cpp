// The file writer through the parser: any text parse_json accepts is written by json_text as a
// text that parses to an equal value and is written again byte for byte the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vornd/frame/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto value = vornd::parse_json(text, &error);
    if (!value) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::string written = vornd::json_text(*value);
    auto again = vornd::parse_json(written, &error);
    if (!again) std::abort();
    if (*again != *value) std::abort();
    if (vornd::json_text(*again) != written) std::abort();
    return 0;
}
