// JPEG through libjpeg(-turbo), read from an InputSource and written to
// memory. libjpeg's default error handler
// prints and calls exit(); ours records the message and longjmps back, so
// the same care as for libpng applies: C++ objects that live across libjpeg
// calls are constructed before the setjmp.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
// For the entropy decoder's two methods, which the reader watches (see
// ScanWatch below); their layout is the same in every libjpeg since 6b.
#include <jpegint.h>

#include "image.h"
#include "input_file.h"

namespace orvanel {

namespace {

// Chroma is kept at full resolution: highlights are told apart by colour,
// and 4:2:0 subsampling smears colour across the highlight edges.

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

// libjpeg's source manager over an InputSource, a piece at a time. At the
// end of the data libjpeg is warned (which the error handler turns into a
// refusal), exactly as its own sources do.
struct JpegSource {
    static constexpr std::size_t kPiece = 1 << 16;
    jpeg_source_mgr mgr;  // first, so that cinfo->src is this
    InputSource* source = nullptr;
    std::uint64_t pos = 0;
    JOCTET buffer[kPiece];
};

void sourceInit(j_decompress_ptr) {}
void sourceTerm(j_decompress_ptr) {}

boolean sourceFill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    const std::size_t n = src->source->readAt(src->pos, src->buffer, JpegSource::kPiece);
    src->pos += n;
    if (n == 0) {
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // Not reached with our handler; libjpeg's convention otherwise.
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        src->mgr.next_input_byte = src->buffer;
        src->mgr.bytes_in_buffer = 2;
        return TRUE;
    }
    src->mgr.next_input_byte = src->buffer;
    src->mgr.bytes_in_buffer = n;
    return TRUE;
}

void sourceSkip(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    if (count <= 0) return;
    const std::size_t n = static_cast<std::size_t>(count);
    if (n <= src->mgr.bytes_in_buffer) {
        src->mgr.next_input_byte += n;
        src->mgr.bytes_in_buffer -= n;
    } else {
        src->pos += n - src->mgr.bytes_in_buffer;
        src->mgr.bytes_in_buffer = 0;
    }
}

void useSource(j_decompress_ptr cinfo, JpegSource& src, InputSource& source) {
    src.source = &source;
    src.pos = 0;
    src.mgr.init_source = sourceInit;
    src.mgr.fill_input_buffer = sourceFill;
    src.mgr.skip_input_data = sourceSkip;
    src.mgr.resync_to_restart = jpeg_resync_to_restart;
    src.mgr.term_source = sourceTerm;
    src.mgr.next_input_byte = nullptr;
    src.mgr.bytes_in_buffer = 0;
    cinfo->src = &src.mgr;
}

// What the reader keeps of the APP1 and APP2 segments: the first EXIF
// block (for its orientation) and the ICC profile's chunks. The rest of
// them is skipped as it streams past, so that a file of a million segments
// costs what one does, and what is kept is bounded: one EXIF segment, and
// one chunk of the profile per sequence number (255 of at most 65,519
// bytes). Only the segments before the first scan are the image's; later
// ones are skipped too.
struct KeptSegments {
    enum class IccFault { None, BadNumber, CountsDiffer, Repeated };
    bool headerRead = false;
    bool haveExif = false;
    std::vector<std::uint8_t> exif;  // after its "Exif\0\0"
    int iccSegments = 0;             // ICC_PROFILE segments met
    int iccCount = 0;                // how many chunks they say there are
    IccFault iccFault = IccFault::None;
    int faultSeq = 0, faultCount = 0;  // the chunk that showed the fault
    bool iccHave[256] = {};
    std::vector<std::uint8_t> icc[256];  // by sequence number, 1-255
};

// The reader's state that libjpeg's callbacks reach through client_data.
struct ReaderState;
KeptSegments& keptOf(j_decompress_ptr cinfo);

// Bytes from the source for a segment's processor. The source never
// suspends: at the end of the data it warns, and the warning refuses the
// file as truncated.
unsigned segmentByte(j_decompress_ptr cinfo) {
    jpeg_source_mgr* s = cinfo->src;
    if (s->bytes_in_buffer == 0) (*s->fill_input_buffer)(cinfo);
    --s->bytes_in_buffer;
    return *s->next_input_byte++;
}

void segmentBytes(j_decompress_ptr cinfo, std::uint8_t* out, std::size_t n) {
    jpeg_source_mgr* s = cinfo->src;
    while (n > 0) {
        if (s->bytes_in_buffer == 0) (*s->fill_input_buffer)(cinfo);
        const std::size_t k = std::min(n, s->bytes_in_buffer);
        std::memcpy(out, s->next_input_byte, k);
        s->next_input_byte += k;
        s->bytes_in_buffer -= k;
        out += k;
        n -= k;
    }
}

// Sizes a buffer inside a libjpeg callback, where no exception may pass:
// a failure is libjpeg's own out-of-memory error.
void sizeOrFail(j_decompress_ptr cinfo, std::vector<std::uint8_t>& v, std::size_t n) {
    bool ok = true;
    try {
        v.resize(n);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

void dropIccChunks(KeptSegments& kept) {
    for (int i = 0; i < 256; ++i) {
        std::vector<std::uint8_t>().swap(kept.icc[i]);
        kept.iccHave[i] = false;
    }
}

// One chunk of the profile, `n` bytes after its 14-byte head. Once the
// chunks are known to be faulty none is kept: the profile will be dropped.
// Returns the bytes left to skip.
std::size_t keepIccChunk(j_decompress_ptr cinfo, KeptSegments& kept, int seq, int count, std::size_t n) {
    ++kept.iccSegments;
    if (kept.iccFault != KeptSegments::IccFault::None) return n;
    KeptSegments::IccFault fault = KeptSegments::IccFault::None;
    if (seq == 0 || count == 0 || seq > count) fault = KeptSegments::IccFault::BadNumber;
    else if (kept.iccCount != 0 && count != kept.iccCount) fault = KeptSegments::IccFault::CountsDiffer;
    else if (kept.iccHave[seq]) fault = KeptSegments::IccFault::Repeated;
    if (fault != KeptSegments::IccFault::None) {
        kept.iccFault = fault;
        kept.faultSeq = seq;
        kept.faultCount = count;
        dropIccChunks(kept);
        return n;
    }
    kept.iccCount = count;
    kept.iccHave[seq] = true;
    sizeOrFail(cinfo, kept.icc[seq], n);
    segmentBytes(cinfo, kept.icc[seq].data(), n);
    return 0;
}

// libjpeg's processor for APP1 and APP2, called with the marker read.
boolean readAppSegment(j_decompress_ptr cinfo) {
    KeptSegments& kept = keptOf(cinfo);
    const unsigned high = segmentByte(cinfo);
    const unsigned low = segmentByte(cinfo);
    const unsigned length = high << 8 | low;
    // A length below 2 (its own two bytes) is taken as an empty segment,
    // as libjpeg takes it in the segments it reads itself.
    std::size_t left = length > 2 ? length - 2 : 0;
    const int marker = cinfo->unread_marker;
    if (!kept.headerRead && marker == JPEG_APP0 + 1 && !kept.haveExif && left > 6) {
        std::uint8_t head[6];
        segmentBytes(cinfo, head, 6);
        left -= 6;
        if (std::memcmp(head, "Exif\0\0", 6) == 0) {
            sizeOrFail(cinfo, kept.exif, left);
            segmentBytes(cinfo, kept.exif.data(), left);
            left = 0;
            kept.haveExif = true;
        }
    } else if (!kept.headerRead && marker == JPEG_APP0 + 2 && left >= 14) {
        std::uint8_t head[14];
        segmentBytes(cinfo, head, 14);
        left -= 14;
        if (std::memcmp(head, "ICC_PROFILE\0", 12) == 0) left = keepIccChunk(cinfo, kept, head[12], head[13], left);
    }
    if (left > 0) (*cinfo->src->skip_input_data)(cinfo, static_cast<long>(left));
    return TRUE;
}

// The profile the chunks make, or none and a warning when they do not
// make one: the pixels do not depend on it.
void takeIccProfile(KeptSegments& kept, Image& image) {
    if (kept.iccSegments == 0) return;
    using Fault = KeptSegments::IccFault;
    std::string why;
    const std::string of = std::to_string(kept.faultSeq) + " of " + std::to_string(kept.faultCount);
    if (kept.iccFault == Fault::BadNumber) why = "damaged (a segment is numbered " + of + ")";
    else if (kept.iccFault == Fault::CountsDiffer) why = "damaged (its segments disagree on how many there are)";
    else if (kept.iccFault == Fault::Repeated) why = "damaged (segment " + of + " appears twice)";
    std::size_t total = 0;
    for (int i = 1; why.empty() && i <= kept.iccCount; ++i) {
        if (!kept.iccHave[i])
            why = "incomplete (segment " + std::to_string(i) + " of " + std::to_string(kept.iccCount) + " is missing)";
        total += kept.icc[i].size();
    }
    if (why.empty() && total == 0) why = "empty";
    if (!why.empty()) {
        dropIccChunks(kept);
        image.warnings.push_back("the ICC colour profile is " + why +
                                 "; the pixels are read without it, and the outputs carry no profile");
        return;
    }
    image.icc.reserve(total);
    for (int i = 1; i <= kept.iccCount; ++i) {
        image.icc.insert(image.icc.end(), kept.icc[i].begin(), kept.icc[i].end());
        std::vector<std::uint8_t>().swap(kept.icc[i]);
    }
}

// Where each scan's coded data ends. A Huffman decoder that runs out of
// data in a scan warns (and the warning refuses the file), but arithmetic
// decoding has no such moment: the standard lets an encoder leave out the
// zero bytes that end a scan, so the decoder meets the next marker and
// carries on with zeros for as long as the scan lasts. A file cut short,
// with or without an end marker after the cut, decodes the same way: the
// rest of the picture is made up from zeros. The two cannot be told apart
// by the bits (what zeros decode to is whatever the decoder's state makes
// of them, often a flat fill, as an encoder's left-out tail would be), so
// the reader goes by where the data ends:
//
// - A scan whose data ends at a marker other than a restart, with more
//   than its last MCU row (at least 16 MCUs) still to decode, ended early.
// - If another scan follows, an early end is an encoder's leaving out of a
//   tail that codes nothing (an empty refinement, a colour channel with no
//   detail in its last rows): the file goes on, so it was not cut there.
// - If the file ends there (its end marker, or a single-scan frame, which
//   can have no other scan), or it is the first scan of a frame in several
//   (it codes every block's DC term, or all of a component, which runs to
//   the last rows in any picture): with more than half of the scan still
//   to come, the data is too short for the frame, and the file is refused
//   as truncated as soon as that is seen, before memory is taken for rows
//   that would be made up (a small file whose header claims a huge frame).
//   With less, the rest must code nothing, as the left-out end of a flat
//   stretch (a black band at the bottom of a photo) does.
// - A sequential frame in several scans codes whole components in each,
//   and its last scan may be a colour channel alone, which in a photo is
//   often flat over most of the picture (a sky, a grey wall): its data can
//   end with more than half of it to come. So there only the rule for the
//   rest (it must code nothing) applies. No memory is at stake: the first
//   scan's data has reached at least halfway through the frame (its rule
//   is the one above), and a cut before the last scan leaves components
//   that no scan coded, which refuses the file too. Cuts into the last
//   scan get past a little more often so (4 of 5814 cuts into the scans
//   of 102 such encodings of the real photos, against 2 with the first
//   rule, which refused 36 of the complete files).
// - With restarts, a file that ends before its last restart interval has
//   begun was cut: every interval but the last ends in a restart marker.
// - The rest "codes nothing" when no more than three MCUs after the data's
//   end code anything: what zeros decode to settles into repeats of the
//   block before, and what the decoder's look-ahead of up to three bytes
//   held codes a few MCUs at most. What a cut leaves the decoder with
//   decodes to more than that almost always (none of 1728 cuts of the
//   arithmetic-coded real photos at 5 to 95 % of their length got past,
//   and all 108 complete encodings of them were read).
//
// An arithmetic-coded JPEG that is more than half one flat colour at the
// end can be stored so short that it is refused with the cut ones; there
// is no telling them apart.
//
// The entropy decoder's decode_mcu is wrapped for this: it is the one
// point where libjpeg visits every MCU of every scan, and start_pass (called
// for each scan) is wrapped to wrap each scan's decode_mcu anew.
struct ScanWatch {
    JpegError* err = nullptr;
    void (*startPass)(j_decompress_ptr) = nullptr;
    boolean (*decodeMcu)(j_decompress_ptr, JBLOCKROW*) = nullptr;
    bool multiScan = false;
    int scans = 0;                 // scans started
    unsigned long mcu = 0;         // MCUs of the current scan decoded
    bool dataEnded = false;        // the current scan's data has ended
    bool tailWatched = false;      // ... and the file ends there (or it is the first scan)
    int tailMcus = 0;              // MCUs decoded since, that code anything
    bool cut = false;              // the file ends before the image does
    bool tooManyScans = false;     // more than kMaxScans
    unsigned componentsCoded = 0;  // bit i: component i appeared in a scan
    int lastDc[MAX_COMPS_IN_SCAN] = {};
    JBLOCK before[D_MAX_BLOCKS_IN_MCU];

    static constexpr unsigned long kSlackMcus = 16;
    // MCUs that the look-ahead's bytes can still code after the data's end.
    static constexpr int kTailMcus = 3;
    // Every scan costs a pass over its components' blocks, and a legal
    // progressive file may have thousands (a scan per coefficient and
    // bit); ordinary ones have about ten.
    static constexpr int kMaxScans = 1000;
};

// The scans of a frame, counted ahead of the decoder, so that a file of
// too many is refused before its first thousand passes rather than after.
// The markers are found as libjpeg finds them (a segment is stepped over
// by its length; in coded data a 0xFF byte is a marker unless stuffing or
// a restart follows), reading at most four times what the decoder has read
// so far and 16 MB more: the count costs a small part of the decoding.
struct ScanCount {
    std::uint64_t at = 0;  // where the count has got to (0: not started)
    int scans = 0;         // scans whose marker lies before it
    bool ended = false;    // it has reached the end marker or the data's end
    std::uint64_t bufferAt = 0;
    std::size_t bufferSize = 0;
    std::uint8_t buffer[1 << 16];
};

struct ReaderState {
    ScanWatch watch;
    KeptSegments kept;
    ScanCount count;
};

KeptSegments& keptOf(j_decompress_ptr cinfo) { return static_cast<ReaderState*>(cinfo->client_data)->kept; }
ScanWatch& watchOf(j_decompress_ptr cinfo) { return static_cast<ReaderState*>(cinfo->client_data)->watch; }

void noteScan(j_decompress_ptr cinfo, ScanWatch& w) {
    ++w.scans;
    w.mcu = 0;
    w.dataEnded = w.tailWatched = false;
    w.tailMcus = 0;
    for (int& dc : w.lastDc) dc = 0;
    for (int i = 0; i < cinfo->comps_in_scan; ++i) w.componentsCoded |= 1u << cinfo->cur_comp_info[i]->component_index;
}

[[noreturn]] void fileIsCut(ScanWatch& w) {
    w.cut = true;
    std::longjmp(w.err->jump, 1);
}

// Whether the MCU just decoded codes nothing: every block repeats the DC
// term before it (in its component) with no AC terms, or, in a scan that
// adds to blocks already there, leaves them as they were. What zeros
// decode to once the decoder's state has settled. The DC terms are noted
// for the next MCU either way.
bool mcuCodesNothing(j_decompress_ptr cinfo, ScanWatch& w, JBLOCKROW* blocks) {
    const bool sequential = !cinfo->progressive_mode;
    const bool firstDc = cinfo->progressive_mode && cinfo->Ss == 0 && cinfo->Ah == 0;
    bool nothing = true;
    for (int b = 0; b < cinfo->blocks_in_MCU; ++b) {
        const JCOEF* block = blocks[b][0];
        if (sequential || firstDc) {
            int& last = w.lastDc[cinfo->MCU_membership[b]];
            if (block[0] != last) nothing = false;
            last = block[0];
            if (sequential && w.tailWatched)
                for (int k = 1; k < DCTSIZE2; ++k)
                    if (block[k] != 0) nothing = false;
        } else if (w.tailWatched && std::memcmp(w.before[b], block, sizeof(JBLOCK)) != 0) {
            nothing = false;
        }
    }
    return nothing;
}

boolean watchDecodeMcu(j_decompress_ptr cinfo, JBLOCKROW* blocks) {
    ScanWatch* w = &watchOf(cinfo);
    if (!cinfo->arith_code) return w->decodeMcu(cinfo, blocks);
    const int marker = cinfo->unread_marker;
    if (marker != 0 && !(marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7) && !w->dataEnded) {
        w->dataEnded = true;
        const unsigned long total = static_cast<unsigned long>(cinfo->MCUs_per_row) * cinfo->MCU_rows_in_scan;
        const unsigned long slack = std::max<unsigned long>(cinfo->MCUs_per_row, ScanWatch::kSlackMcus);
        const bool fileEnds = !w->multiScan || marker == JPEG_EOI;
        const unsigned long left = total - w->mcu;
        // With restarts, every interval but the last ends in a restart
        // marker, however little it codes: a file that ends before the
        // last interval has begun was cut.
        if (fileEnds && cinfo->restart_interval != 0) {
            const unsigned long interval = cinfo->restart_interval;
            if ((w->mcu / interval + 1) * interval < total) fileIsCut(*w);
        }
        if (left > slack && (fileEnds || w->scans == 1)) {
            // More than half of the scan still to come: too little data
            // for the frame, whatever the rest would decode to. Less: the
            // rest must code nothing, as an encoder's left-out flat end.
            // The last of a sequential frame's scans is held to the second
            // rule alone, however much is left (see above).
            const bool laterSequentialScan = !cinfo->progressive_mode && w->scans > 1;
            if (left > total / 2 && !laterSequentialScan) fileIsCut(*w);
            w->tailWatched = true;
        } else {
            w->tailWatched = fileEnds;
        }
    }
    if (cinfo->restart_interval != 0 && w->mcu % cinfo->restart_interval == 0)
        for (int& dc : w->lastDc) dc = 0;  // the DC prediction starts again
    ++w->mcu;
    if (w->tailWatched && cinfo->progressive_mode)
        for (int b = 0; b < cinfo->blocks_in_MCU; ++b) std::memcpy(w->before[b], blocks[b][0], sizeof(JBLOCK));
    const boolean done = w->decodeMcu(cinfo, blocks);
    if (!mcuCodesNothing(cinfo, *w, blocks) && w->tailWatched && ++w->tailMcus > ScanWatch::kTailMcus) fileIsCut(*w);
    return done;
}

// The byte at `at`, or -1 past the end of the data.
int countByte(InputSource& source, ScanCount& c, std::uint64_t at) {
    if (at < c.bufferAt || at >= c.bufferAt + c.bufferSize) {
        c.bufferAt = at;
        c.bufferSize = source.readAt(at, c.buffer, sizeof c.buffer);
        if (c.bufferSize == 0) return -1;
    }
    return c.buffer[at - c.bufferAt];
}

// Called as each scan starts (its header read, its data next, before the
// scan is noted): the count
// goes on from where it got to, or from here when the decoder has passed
// it, and the file is refused once the scans found pass the limit.
void countScans(j_decompress_ptr cinfo, ScanWatch& w, ScanCount& c) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    const std::uint64_t read = src->pos - src->mgr.bytes_in_buffer;
    if (c.at <= read) {
        c.at = read;
        c.scans = w.scans + 1;  // this one's marker too
        c.ended = false;
    }
    const std::uint64_t limit = 4 * read + (std::uint64_t{1} << 24);
    InputSource& source = *src->source;
    while (!c.ended && c.at < limit && c.scans <= ScanWatch::kMaxScans) {
        if (c.at >= c.bufferAt && c.at < c.bufferAt + c.bufferSize) {
            // Coded data, fast: on to the next 0xFF in the buffer.
            const std::size_t offset = static_cast<std::size_t>(c.at - c.bufferAt);  // within the buffer
            const std::uint8_t* from = c.buffer + offset;
            const void* ff = std::memchr(from, 0xFF, c.bufferSize - offset);
            if (ff == nullptr) {
                c.at = c.bufferAt + c.bufferSize;
                continue;
            }
            c.at += static_cast<const std::uint8_t*>(ff) - from;
        }
        const int b = countByte(source, c, c.at);
        if (b < 0) break;
        if (b != 0xFF) {
            ++c.at;
            continue;
        }
        const int m = countByte(source, c, c.at + 1);
        if (m < 0 || m == JPEG_EOI) break;
        if (m == 0xFF) {  // fill before a marker
            ++c.at;
            continue;
        }
        if (m == 0x00 || (m >= JPEG_RST0 && m <= JPEG_RST0 + 7) || m == 0x01 || m == 0xD8) {
            c.at += 2;  // stuffing, restarts and the markers without a length
            continue;
        }
        const int high = countByte(source, c, c.at + 2), low = countByte(source, c, c.at + 3);
        if (high < 0 || low < 0) break;
        if (m == 0xDA) ++c.scans;
        c.at += 2 + static_cast<unsigned>(high << 8 | low);
    }
    if (c.at >= limit) return;
    c.ended = true;
    if (c.scans > ScanWatch::kMaxScans) {
        w.tooManyScans = true;
        std::longjmp(w.err->jump, 1);
    }
}

void watchStartPass(j_decompress_ptr cinfo) {
    ScanWatch* w = &watchOf(cinfo);
    if (w->scans >= ScanWatch::kMaxScans) {
        w->tooManyScans = true;
        std::longjmp(w->err->jump, 1);
    }
    if (w->multiScan) countScans(cinfo, *w, static_cast<ReaderState*>(cinfo->client_data)->count);
    w->startPass(cinfo);
    noteScan(cinfo, *w);
    // The arithmetic and progressive decoders choose their decode_mcu anew
    // for each scan; the sequential Huffman one keeps the one it was made
    // with, which is then still ours (wrapping it again would have it call
    // itself for ever).
    if (cinfo->entropy->decode_mcu != watchDecodeMcu) w->decodeMcu = cinfo->entropy->decode_mcu;
    cinfo->entropy->decode_mcu = watchDecodeMcu;
}

// Called once the entropy decoder exists and has started the first scan.
void watchScans(j_decompress_ptr cinfo, ScanWatch& w) {
    if (w.multiScan) countScans(cinfo, w, static_cast<ReaderState*>(cinfo->client_data)->count);
    w.startPass = cinfo->entropy->start_pass;
    cinfo->entropy->start_pass = watchStartPass;
    noteScan(cinfo, w);
    w.decodeMcu = cinfo->entropy->decode_mcu;
    cinfo->entropy->decode_mcu = watchDecodeMcu;
}

// Whether every coefficient of every component has been coded to full
// precision (a progressive frame), or every component has had its scan
// (a sequential one in several scans).
bool framesScansComplete(j_decompress_ptr cinfo, const ScanWatch& w) {
    for (int c = 0; c < cinfo->num_components; ++c) {
        if ((w.componentsCoded & (1u << c)) == 0) return false;
        if (cinfo->progressive_mode && cinfo->coef_bits != nullptr)
            for (int k = 0; k < DCTSIZE2; ++k)
                if (cinfo->coef_bits[c][k] != 0) return false;
    }
    return true;
}

enum class ReadOutcome { Done, LibraryError, Cut, TooManyScans };

ReadOutcome readJpeg(JpegError& err, Decompressor& d, JpegSource& src, ReaderState& state, InputSource& source,
                     Image& image, std::vector<std::uint8_t>& row) {
    ScanWatch& watch = state.watch;
    if (setjmp(err.jump))
        return watch.cut            ? ReadOutcome::Cut
               : watch.tooManyScans ? ReadOutcome::TooManyScans
                                    : ReadOutcome::LibraryError;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    d.cinfo.client_data = &state;
    useSource(&d.cinfo, src, source);
    // APP1 (EXIF) and APP2 (ICC profile) are read by the reader's own
    // processor, which keeps what the output carries (see KeptSegments).
    jpeg_set_marker_processor(&d.cinfo, JPEG_APP0 + 1, readAppSegment);
    jpeg_set_marker_processor(&d.cinfo, JPEG_APP0 + 2, readAppSegment);
    jpeg_read_header(&d.cinfo, TRUE);
    state.kept.headerRead = true;
    takeIccProfile(state.kept, image);
    if (state.kept.haveExif) image.orientation = exifOrientation(state.kept.exif.data(), state.kept.exif.size());
    if (d.cinfo.num_components == 1 || d.cinfo.jpeg_color_space == JCS_GRAYSCALE) throw ImageError(kGreyscaleReason);
    if (d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK)
        throw ImageError("CMYK JPEG is not supported; only RGB (YCbCr) JPEG");
    checkDimensions(d.cinfo.image_width, d.cinfo.image_height);
    // A progressive JPEG's coefficients are kept for the whole picture, and
    // libjpeg takes that memory as soon as decoding starts. With Huffman
    // coding a whole component is coded in some scan at a bit or more per
    // 8x8 block, so a file too short for that is refused here, before the
    // memory is taken. (Arithmetic coding has no such floor: a flat image
    // codes to almost nothing. Its memory is reserved but only touched as
    // the scans fill it, and a scan that runs out is refused early; see
    // ScanWatch.)
    if (!d.cinfo.arith_code) {
        unsigned long long fewest = ~0ULL;
        for (int i = 0; i < d.cinfo.num_components; ++i) {
            const jpeg_component_info& c = d.cinfo.comp_info[i];
            const unsigned long long blocks = static_cast<unsigned long long>(c.width_in_blocks) * c.height_in_blocks;
            if (blocks < fewest) fewest = blocks;
        }
        if (fewest / 8 > source.size())
            throw ImageError("the file is truncated (a " + std::to_string(d.cinfo.image_width) + "x" +
                             std::to_string(d.cinfo.image_height) + " image needs more data than " +
                             std::to_string(source.size()) + " bytes can hold)");
    }
    d.cinfo.out_color_space = JCS_RGB;
    // A frame in several scans is read whole before any row is made, in
    // libjpeg's buffered-image mode, so that the reader sees the scans end
    // (and can refuse a file whose scans stop short) before the output.
    watch.multiScan = d.cinfo.progressive_mode || d.cinfo.comps_in_scan < d.cinfo.num_components;
    d.cinfo.buffered_image = watch.multiScan ? TRUE : FALSE;
    jpeg_start_decompress(&d.cinfo);
    watchScans(&d.cinfo, watch);
    if (watch.multiScan) {
        for (;;) {
            const int got = jpeg_consume_input(&d.cinfo);
            if (got == JPEG_REACHED_EOI) break;
            if (got == JPEG_SUSPENDED) throw ImageError("the file is truncated");
        }
        if (!framesScansComplete(&d.cinfo, watch)) {
            watch.cut = true;
            return ReadOutcome::Cut;
        }
        jpeg_start_output(&d.cinfo, d.cinfo.input_scan_number);
    }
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
    if (watch.multiScan) jpeg_finish_output(&d.cinfo);
    jpeg_finish_decompress(&d.cinfo);
    return ReadOutcome::Done;
}

// A profile is carried in APP2 segments of at most 65,519 bytes of it,
// numbered in one byte: 255 of them at most.
constexpr std::size_t kMaxJpegIccBytes = 255 * std::size_t{65519};

bool writeJpeg(JpegError& err, Compressor& c, const Image& image, int quality, const std::vector<std::uint8_t>& exif,
               bool withIcc, std::vector<std::uint8_t>& row) {
    if (setjmp(err.jump)) return false;
    jpeg_create_compress(&c.cinfo);
    c.created = true;
    jpeg_mem_dest(&c.cinfo, &c.buffer, &c.size);
    c.cinfo.image_width = static_cast<JDIMENSION>(image.width);
    c.cinfo.image_height = static_cast<JDIMENSION>(image.height);
    c.cinfo.input_components = 3;
    c.cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c.cinfo);
    jpeg_set_quality(&c.cinfo, quality, TRUE);
    for (int i = 0; i < c.cinfo.num_components; ++i) {
        c.cinfo.comp_info[i].h_samp_factor = 1;
        c.cinfo.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c.cinfo, TRUE);
    if (!exif.empty()) jpeg_write_marker(&c.cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned int>(exif.size()));
    if (withIcc) jpeg_write_icc_profile(&c.cinfo, image.icc.data(), static_cast<unsigned int>(image.icc.size()));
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

Image decodeJpeg(InputSource& source) {
    std::uint8_t data[3];
    if (source.readAt(0, data, 3) != 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF)
        throw ImageError("it is not a JPEG file (no JPEG signature)");
    JpegError err;
    Decompressor d;
    std::unique_ptr<JpegSource> src(new JpegSource);
    std::unique_ptr<ReaderState> state(new ReaderState);
    state->watch.err = &err;
    Image image;
    std::vector<std::uint8_t> row;
    d.cinfo.err = &err.mgr;
    installErrorHandler(err);
    const ReadOutcome outcome = readJpeg(err, d, *src, *state, source, image, row);
    if (outcome == ReadOutcome::TooManyScans)
        throw ImageError("the file has more than " + std::to_string(ScanWatch::kMaxScans) +
                         " scans, the most this reader takes (an ordinary progressive JPEG has about ten)");
    if (outcome == ReadOutcome::Cut) {
        std::string reason = "the file is truncated (its entropy-coded data ends before the image does)";
        // A complete arithmetic-coded file whose encoder left out the data
        // of a flat end reads the same as a cut one; its owner can still
        // have it read, losslessly, in the other coding.
        if (d.created && d.cinfo.arith_code)
            reason +=
                "; if the file is complete, more than half of it is one flat colour, which arithmetic "
                "coding stores so short that it cannot be told from a cut: 'jpegtran -optimize' converts "
                "it losslessly to Huffman coding, which is read in full";
        throw ImageError(reason);
    }
    if (outcome == ReadOutcome::LibraryError) {
        const int code = err.mgr.msg_code;
        if (code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
        if (code == JWRN_JPEG_EOF || code == JERR_INPUT_EOF || code == JERR_INPUT_EMPTY)
            throw ImageError(std::string("the file is truncated (") + err.message + ")");
        throw ImageError(std::string("the file is corrupt (") + err.message + ")");
    }
    return image;
}

std::vector<std::uint8_t> encodeJpeg(const Image& image, int quality, std::vector<std::string>* warnings) {
    if (quality < 1 || quality > 100) throw ImageError("JPEG quality must be 1 to 100");
    JpegError err;
    Compressor c;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    c.cinfo.err = &err.mgr;
    installErrorHandler(err);
    // An APP1 segment holding the orientation alone (none for 1, the
    // default, as before), made here: nothing
    // with a destructor may live where libjpeg can jump out.
    std::vector<std::uint8_t> exif;
    if (image.orientation >= 2 && image.orientation <= 8) {
        exif = {'E', 'x', 'i', 'f', 0, 0};
        const std::vector<std::uint8_t> block = exifWithOrientation(image.orientation);
        exif.insert(exif.end(), block.begin(), block.end());
    }
    // A larger profile would be written with its segment numbers wrapped
    // round, which no reader can put together: it is left out instead.
    const bool withIcc = !image.icc.empty() && image.icc.size() <= kMaxJpegIccBytes;
    if (!image.icc.empty() && !withIcc && warnings != nullptr)
        warnings->push_back("the ICC colour profile (" + std::to_string(image.icc.size()) +
                            " bytes) is larger than a JPEG file can carry (" + std::to_string(kMaxJpegIccBytes) +
                            " bytes), so this output has none");
    if (!writeJpeg(err, c, image, quality, exif, withIcc, row)) {
        if (err.mgr.msg_code == JERR_OUT_OF_MEMORY) throw std::bad_alloc();
        throw ImageError(std::string("JPEG encoding failed (") + err.message + ")");
    }
    return std::vector<std::uint8_t>(c.buffer, c.buffer + c.size);
}

}  // namespace orvanel
