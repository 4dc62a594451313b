#ifndef ORVANEL_IMAGEIO_ESCAPED_TEXT_H
#define ORVANEL_IMAGEIO_ESCAPED_TEXT_H

// Text that comes from inside a file (a header token, a name it gives) is
// shown in messages only in this form: printable ASCII as it is, and every
// other byte, a backslash and a double quote as a C escape (\x1b, \\, \").
// A file can then put nothing on the user's terminal but visible
// characters: no escape sequences that recolour it, move the cursor or
// retitle the window, no line breaks that forge a second message.

#include <cstddef>
#include <string>

namespace orvanel {

std::string escapedText(const char* data, std::size_t size);
inline std::string escapedText(const std::string& text) { return escapedText(text.data(), text.size()); }

}  // namespace orvanel

#endif
