/*
 * Builds the escaped copy byte by byte up to size, so a zero byte is escaped like other control
 * bytes instead of ending the text.
 */
#include "escaped_text.h"

namespace orvanel {

std::string escapedText(const char* data, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Made unsigned first: where char is signed, a byte from 0x80 up would be negative and its
        // shifted value would index before kHex.
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

}  // namespace orvanel
