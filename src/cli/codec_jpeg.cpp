// JPEG through libjpeg(-turbo), in memory. libjpeg's default error handler
// prints and calls exit(); ours records the message and longjmps back, so
// the same care as for libpng applies: C++ objects that live across libjpeg
// calls are constructed before the setjmp.
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "image.h"

namespace orvanel {

namespace {

// Chroma is kept at full resolution: highlights are told apart by colour,
// and 4:2:0 subsampling smears colour across the highlight edges.
const int kJpegQuality = 95;

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 1];
};

void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// A warning from the decoder means damaged data (a premature end, a bad
// marker, corrupt Huffman codes) which libjpeg would paper over with grey;
// the tool refuses such a file instead of processing made-up pixels.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    if (level < 0) jpegErrorExit(cinfo);
}

void jpegOutputMessage(j_common_ptr) {}

void installErrorHandler(JpegError& err) {
    jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegEmitMessage;
    err.mgr.output_message = jpegOutputMessage;
    err.message[0] = '\0';
}

struct Decompressor {
    jpeg_decompress_struct cinfo;
    bool created = false;
    ~Decompressor() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

struct Compressor {
    jpeg_compress_struct cinfo;
    bool created = false;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~Compressor() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

enum class ReadOutcome { Done, LibraryError };

ReadOutcome readJpeg(JpegError& err, Decompressor& d, const std::uint8_t* data, std::size_t size, Image& image,
                     std::vector<std::uint8_t>& row) {
    if (setjmp(err.jump)) return ReadOutcome::LibraryError;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d.cinfo, TRUE);
    if (d.cinfo.num_components == 1 || d.cinfo.jpeg_color_space == JCS_GRAYSCALE) throw ImageError(kGreyscaleReason);
    if (d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK)
        throw ImageError("CMYK JPEG is not supported; only RGB (YCbCr) JPEG");
    checkDimensions(d.cinfo.image_width, d.cinfo.image_height);
    // A progressive JPEG's coefficients are kept for the whole picture, and
    // libjpeg takes that memory as soon as decoding starts. With Huffman
    // coding a whole component is coded in some scan at a bit or more per
    // 8x8 block, so a file too short for that is refused here, before the
    // memory is taken. (Arithmetic coding has no such floor.)
    if (!d.cinfo.arith_code) {
        unsigned long long fewest = ~0ULL;
        for (int i = 0; i < d.cinfo.num_components; ++i) {
            const jpeg_component_info& c = d.cinfo.comp_info[i];
            const unsigned long long blocks = static_cast<unsigned long long>(c.width_in_blocks) * c.height_in_blocks;
            if (blocks < fewest) fewest = blocks;
        }
        if (fewest / 8 > size)
            throw ImageError("the file is truncated (a " + std::to_string(d.cinfo.image_width) + "x" +
                             std::to_string(d.cinfo.image_height) + " image needs more data than " +
                             std::to_string(size) + " bytes can hold)");
    }
    d.cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d.cinfo);
    // The samples grow with the scanlines decoded: the frame header alone
    // may claim any size, and the data runs out (an error) long before.
    startImage(image, d.cinfo.output_width, d.cinfo.output_height, false, Depth::U8);
    row.resize(static_cast<std::size_t>(image.width) * 3);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        const std::size_t y = d.cinfo.output_scanline;
        JSAMPROW rows[1] = {row.data()};
        if (jpeg_read_scanlines(&d.cinfo, rows, 1) != 1) throw ImageError("the file is truncated");
        growImageRows(image, static_cast<int>(y) + 1);
        float* out = image.rgb.data() + y * image.width * 3;
        for (std::size_t i = 0; i < row.size(); ++i) out[i] = static_cast<float>(row[i]);
    }
    jpeg_finish_decompress(&d.cinfo);
    return ReadOutcome::Done;
}

bool writeJpeg(JpegError& err, Compressor& c, const Image& image, std::vector<std::uint8_t>& row) {
    if (setjmp(err.jump)) return false;
    jpeg_create_compress(&c.cinfo);
    c.created = true;
    jpeg_mem_dest(&c.cinfo, &c.buffer, &c.size);
    c.cinfo.image_width = static_cast<JDIMENSION>(image.width);
    c.cinfo.image_height = static_cast<JDIMENSION>(image.height);
    c.cinfo.input_components = 3;
    c.cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c.cinfo);
    jpeg_set_quality(&c.cinfo, kJpegQuality, TRUE);
    for (int i = 0; i < c.cinfo.num_components; ++i) {
        c.cinfo.comp_info[i].h_samp_factor = 1;
        c.cinfo.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c.cinfo, TRUE);
    while (c.cinfo.next_scanline < c.cinfo.image_height) {
        const float* in = image.rgb.data() + static_cast<std::size_t>(c.cinfo.next_scanline) * image.width * 3;
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = toByte(in[i]);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c.cinfo, rows, 1);
    }
    jpeg_finish_compress(&c.cinfo);
    return true;
}

}  // namespace

Image decodeJpeg(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        throw ImageError("it is not a JPEG file (no JPEG signature)");
    JpegError err;
    Decompressor d;
    Image image;
    std::vector<std::uint8_t> row;
    d.cinfo.err = &err.mgr;
    installErrorHandler(err);
    if (readJpeg(err, d, data, size, image, row) == ReadOutcome::LibraryError) {
        const int code = err.mgr.msg_code;
        if (code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
        if (code == JWRN_JPEG_EOF || code == JERR_INPUT_EOF || code == JERR_INPUT_EMPTY)
            throw ImageError(std::string("the file is truncated (") + err.message + ")");
        throw ImageError(std::string("the file is corrupt (") + err.message + ")");
    }
    return image;
}

std::vector<std::uint8_t> encodeJpeg(const Image& image) {
    JpegError err;
    Compressor c;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    c.cinfo.err = &err.mgr;
    installErrorHandler(err);
    if (!writeJpeg(err, c, image, row)) {
        if (err.mgr.msg_code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
        throw ImageError(std::string("JPEG encoding failed (") + err.message + ")");
    }
    return std::vector<std::uint8_t>(c.buffer, c.buffer + c.size);
}

}  // namespace orvanel
