#ifndef ORVANEL_EXAMPLES_LOAD_IMAGE_H
#define ORVANEL_EXAMPLES_LOAD_IMAGE_H

// Reads an image file in the format its extension names, for the sample
// tools; failures carry the file name.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_io.h"
#include "image.h"

inline orvanel::Image loadExampleImage(const std::string& path) {
    using namespace orvanel;
    Format f;
    if (!formatFromPath(path, f)) throw ImageError(path + ": unknown image type");
    try {
        std::vector<std::uint8_t> bytes = readWholeFile(path);
        return decodeImage(f, bytes.data(), bytes.size());
    } catch (const std::runtime_error& e) {
        throw ImageError(path + ": " + e.what());
    }
}

#endif
