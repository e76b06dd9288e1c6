// Base64 with padding (RFC 4648), the form etcd's JSON gateway gives keys and values in.
#include "vornd/fleet/detail.h"

namespace vornd {
namespace {

// A character's position here is its 6-bit value, so index 0 is 'A' and index 63 is '/'.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. '=' and every other character give -1, which the decoder treats as not
// base64.
int digit_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters per started 3-byte group, so 5 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes into 24 bits, high byte first, with missing bytes as zero. The
        // uint8_t cast keeps a negative char from sign-extending into the upper bits.
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        // One byte left gives two '=' and two bytes give one, as "M" becomes "TQ==".
        out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Unpadded text is refused outright, because its length is not a multiple of 4.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pads = 0;
        uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int value = 0;
            if (c == '=') {
                // Padding only at the end of the last group, and at most two.
                if (!last || j < 2) return std::nullopt;
                ++pads;
            } else {
                // A digit after '=' in the same group, as in "AB=C", is refused.
                if (pads > 0) return std::nullopt;
                value = digit_value(c);
                if (value < 0) return std::nullopt;
            }
            // A pad adds six zero bits, so the first byte always stays in bits 16 to 23.
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        // Each pad drops one trailing byte: 0 pads give 3 bytes, 1 gives 2 and 2 give 1.
        out += static_cast<char>((group >> 16) & 0xff);
        if (pads < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (pads < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

}  // namespace vornd
