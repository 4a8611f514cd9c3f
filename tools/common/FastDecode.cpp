#include "tools/common/FastDecode.h"

#include <jpeglib.h>
#include <libdeflate.h>
#include <spng.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// libspng's limits on one ancillary chunk and on all of them together: far
// above what a scanner writes (ICC profiles, text), far below a damaged
// length field's reach.
constexpr std::size_t kChunkLimit = 16u << 20;
constexpr std::size_t kChunkCacheLimit = 64u << 20;

constexpr std::uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr int kPngGrey = 0;
constexpr int kPngRgb = 2;
constexpr int kPngPalette = 3;

class File {
public:
    explicit File(const std::string& path) : m_file(std::fopen(path.c_str(), "rb")) {}
    ~File() {
        if (m_file != nullptr) std::fclose(m_file);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    std::FILE* get() const { return m_file; }

private:
    std::FILE* m_file;
};

struct Output {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    ~Output() { std::free(data); }
    // Hands the block to `out`.
    void Give(std::int32_t width, std::int32_t height, std::int32_t channels, PixelBuffer* out) {
        out->data = std::unique_ptr<std::uint8_t, void (*)(void*)>(data, std::free);
        out->size = size;
        out->width = width;
        out->height = height;
        out->channels = channels;
        data = nullptr;
    }
};

// Checks a declared size against maxBytes and the limits of every decode
// (CheckDecodeSize, ImageIO.h), before anything of that size is allocated.
bool SizeAllowed(std::uint32_t width, std::uint32_t height, std::int32_t channels,
                 std::uint64_t maxBytes, std::string* reason) {
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(width) * height * static_cast<std::uint64_t>(channels);
    if (bytes > maxBytes || bytes > SIZE_MAX) {
        *reason = "too large: " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels x " + std::to_string(channels) + " bytes = " + std::to_string(bytes) +
                  " bytes";
        return false;
    }
    return CheckDecodeSize(width, height, channels, reason);
}

// Checks width x height x channels and allocates it.
FastDecodeResult Allocate(std::uint32_t width, std::uint32_t height, std::int32_t channels,
                          std::uint64_t maxBytes, Output* out, std::string* reason) {
    if (!SizeAllowed(width, height, channels, maxBytes, reason)) return FastDecodeResult::Failed;
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(width) * height * static_cast<std::uint64_t>(channels);
    out->size = static_cast<std::size_t>(bytes);
    out->data = static_cast<std::uint8_t*>(std::malloc(out->size > 0 ? out->size : 1));
    if (out->data == nullptr) {
        *reason = "memory not available";
        return FastDecodeResult::Failed;
    }
    return FastDecodeResult::Decoded;
}

// Grey rows packed at the start of `data` become three equal channels, from
// the last pixel back so that nothing is read after it is overwritten.
void GreyToRgb(std::uint8_t* data, std::size_t pixels) {
    for (std::size_t i = pixels; i-- > 0;) {
        const std::uint8_t v = data[i];
        data[3 * i] = v;
        data[3 * i + 1] = v;
        data[3 * i + 2] = v;
    }
}

class SpngContext {
public:
    SpngContext() : m_ctx(spng_ctx_new(0)) {}
    ~SpngContext() {
        if (m_ctx != nullptr) spng_ctx_free(m_ctx);
    }
    SpngContext(const SpngContext&) = delete;
    SpngContext& operator=(const SpngContext&) = delete;
    spng_ctx* get() const { return m_ctx; }

private:
    spng_ctx* m_ctx;
};

FastDecodeResult Damaged(const char* what, int code, std::string* reason) {
    *reason = std::string(what) + " (" + spng_strerror(code) + ")";
    return FastDecodeResult::Declined;
}

// ---- the common PNG forms through libdeflate -----------------------------------
//
// Inflating is most of a PNG's decoding, and libdeflate inflates a whole
// stream about twice as fast as zlib, which libspng and libpng stream through.
// So the forms scanners write (8-bit grey or RGB, not interlaced, no
// transparency) are read here: the chunks with their CRCs, the image data
// inflated in one call (its checksum included), the rows unfiltered. Lossless,
// so the bytes are those of any decoder. Any other form goes to libspng; any
// fault is declined, for the general decoder to report.

constexpr std::uint32_t kMaxChunk = 0x7FFFFFFFu;

std::uint32_t BigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

enum class DeflateStep { Decoded, OtherForm, Declined, Failed };

struct Deflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Deflater() {
        if (d != nullptr) libdeflate_free_decompressor(d);
    }
};

inline std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Undoes row y's filter: src (the filtered bytes after the filter type) to dst,
// with prev the row above already unfiltered (nullptr for the first row). dst
// may lie up to y + 1 bytes before src in the same block: each source byte is
// read before anything is written over it.
bool Unfilter(std::uint8_t type, const std::uint8_t* src, std::uint8_t* dst,
              const std::uint8_t* prev, std::size_t bytes, std::size_t bpp) {
    switch (type) {
        case 0:
            std::memmove(dst, src, bytes);
            return true;
        case 1:
            for (std::size_t i = 0; i < bytes; ++i)
                dst[i] = static_cast<std::uint8_t>(src[i] + (i >= bpp ? dst[i - bpp] : 0));
            return true;
        case 2:
            for (std::size_t i = 0; i < bytes; ++i)
                dst[i] = static_cast<std::uint8_t>(src[i] + (prev ? prev[i] : 0));
            return true;
        case 3:
            for (std::size_t i = 0; i < bytes; ++i) {
                const int left = i >= bpp ? dst[i - bpp] : 0;
                const int up = prev ? prev[i] : 0;
                dst[i] = static_cast<std::uint8_t>(src[i] + ((left + up) >> 1));
            }
            return true;
        case 4:
            for (std::size_t i = 0; i < bytes; ++i) {
                const std::uint8_t left = i >= bpp ? dst[i - bpp] : 0;
                const std::uint8_t up = prev ? prev[i] : 0;
                const std::uint8_t upLeft = prev && i >= bpp ? prev[i - bpp] : 0;
                dst[i] = static_cast<std::uint8_t>(src[i] + Paeth(left, up, upLeft));
            }
            return true;
        default:
            return false;
    }
}

// The whole file, read in one call into one block of its own.
struct FileBytes {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { Release(); }
    void Release() {
        std::free(data);
        data = nullptr;
        size = 0;
    }
};

// The size of the filtered rows (one filter byte each) of a PNG image:
// depth x samples bits per pixel, in the seven passes of Adam7 when
// interlaced.
std::uint64_t FilteredSize(std::uint32_t width, std::uint32_t height, int depth, int type,
                           bool interlaced) {
    const int samples = type == 0 ? 1 : type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    const std::uint64_t bits =
        static_cast<std::uint64_t>(depth) * static_cast<std::uint64_t>(samples);
    auto rows = [&](std::uint64_t w, std::uint64_t h) {
        return w == 0 || h == 0 ? 0 : h * (1 + (w * bits + 7) / 8);
    };
    if (!interlaced) return rows(width, height);
    static const int kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t total = 0;
    for (const auto& p : kPass) {
        const std::uint64_t w = width > static_cast<std::uint32_t>(p[0])
                                    ? (width - static_cast<std::uint32_t>(p[0]) + p[2] - 1) / p[2]
                                    : 0;
        const std::uint64_t h = height > static_cast<std::uint32_t>(p[1])
                                    ? (height - static_cast<std::uint32_t>(p[1]) + p[3] - 1) / p[3]
                                    : 0;
        total += rows(w, h);
    }
    return total;
}

enum class Gathered { Done, Transparency, OtherCritical, Declined };

// The chunks after IHDR up to IEND, each with its CRC checked where it lies;
// the image data moved together at the start of the block (each piece lands
// before the place it is read from), the rest passed over. `filtered` is the
// size of the rows the image data must inflate to; data beyond it plus a
// generous margin is no image the header describes. Declined as well, since
// the general decoder (libpng, through zlib) refuses them even where every
// row is there: image data chunks with another chunk between them (zlib
// reads only one run of them), and a zlib window smaller than the rows
// where the stream may refer back further than the window (zlib keeps to
// the window the stream names, libdeflate does not look at it).
Gathered GatherImageData(FileBytes* file, std::uint64_t filtered, std::size_t* gathered,
                         std::string* reason) {
    constexpr std::size_t kHead = 8 + 8 + 13 + 4;
    std::uint8_t* const block = file->data;
    std::size_t at = kHead;
    *gathered = 0;
    bool ended = false, dataEnded = false;
    while (!ended) {
        if (file->size - at < 8) {
            *reason = "truncated PNG file";
            return Gathered::Declined;
        }
        const std::uint8_t* frame = block + at;
        const std::uint32_t length = BigEndian32(frame);
        if (length > kMaxChunk) {
            *reason = "damaged PNG chunk";
            return Gathered::Declined;
        }
        const bool isData = std::memcmp(frame + 4, "IDAT", 4) == 0;
        if (std::memcmp(frame + 4, "tRNS", 4) == 0) return Gathered::Transparency;
        // An unknown critical chunk (upper-case first letter) is the
        // general decoder's to judge.
        const bool known = isData || std::memcmp(frame + 4, "IEND", 4) == 0 ||
                           std::memcmp(frame + 4, "PLTE", 4) == 0;
        if (!known && (frame[4] & 0x20) == 0) return Gathered::OtherCritical;
        if (isData && dataEnded) {
            *reason = "PNG image data in chunks that are not consecutive";
            return Gathered::Declined;
        }
        if (!isData && *gathered > 0) dataEnded = true;
        if (isData && *gathered + length > filtered + (filtered >> 3) + 65536) {
            *reason = "damaged PNG data";
            return Gathered::Declined;
        }
        if (file->size - at - 8 < static_cast<std::size_t>(length) + 4) {
            *reason = "truncated PNG file";
            return Gathered::Declined;
        }
        if (libdeflate_crc32(0, frame + 4, length + 4) != BigEndian32(frame + 8 + length)) {
            *reason = "damaged PNG chunk (CRC)";
            return Gathered::Declined;
        }
        if (isData) {
            std::memmove(block + *gathered, frame + 8, length);
            *gathered += length;
        }
        ended = std::memcmp(frame + 4, "IEND", 4) == 0;
        at += static_cast<std::size_t>(length) + 12;
    }
    if (*gathered >= 2) {
        const int windowBits = (block[0] >> 4) + 8;
        if (windowBits < 15 && (std::uint64_t{1} << windowBits) < filtered) {
            *reason = "PNG image data with a zlib window of " + std::to_string(1u << windowBits) +
                      " bytes";
            return Gathered::Declined;
        }
    }
    return Gathered::Done;
}

DeflateStep DecodePngDeflate(FileBytes* file, bool forceRgb, std::uint64_t maxBytes,
                             PixelBuffer* out, std::string* reason) {
    constexpr std::size_t kHead = 8 + 8 + 13 + 4;
    if (file->size < kHead) {
        *reason = "damaged PNG header";
        return DeflateStep::Declined;
    }
    const std::uint8_t* head = file->data;
    if (BigEndian32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0 ||
        libdeflate_crc32(0, head + 12, 17) != BigEndian32(head + 29)) {
        *reason = "damaged PNG header";
        return DeflateStep::Declined;
    }
    const std::uint32_t width = BigEndian32(head + 16), height = BigEndian32(head + 20);
    const int depth = head[24], type = head[25];
    if (width == 0 || height == 0 || width > kMaxChunk || height > kMaxChunk || head[26] != 0 ||
        head[27] != 0) {
        *reason = "damaged PNG header";
        return DeflateStep::Declined;
    }
    if (depth != 8 || (type != kPngGrey && type != kPngRgb) || head[28] != 0)
        return DeflateStep::OtherForm;
    const std::size_t channels = type == kPngGrey ? 1 : 3;
    const std::int32_t outChannels = type == kPngGrey && !forceRgb ? 1 : 3;
    const std::uint64_t decoded = static_cast<std::uint64_t>(width) * height * channels;
    const std::uint64_t final =
        static_cast<std::uint64_t>(width) * height * static_cast<std::uint64_t>(outChannels);
    if (decoded + height > SIZE_MAX) {
        *reason = "too large: " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels x " + std::to_string(outChannels) + " bytes = " + std::to_string(final) +
                  " bytes";
        return DeflateStep::Failed;
    }
    if (!SizeAllowed(width, height, outChannels, maxBytes, reason)) return DeflateStep::Failed;

    std::uint8_t* const block = file->data;
    std::size_t gathered = 0;
    switch (GatherImageData(file, decoded + height, &gathered, reason)) {
        case Gathered::Done:
            break;
        // The block has been moved together by now: libspng, which would
        // decline the first and leave the second to the general decoder, is
        // not asked.
        case Gathered::Transparency:
            *reason = "PNG with a transparency chunk";
            return DeflateStep::Declined;
        case Gathered::OtherCritical:
            *reason = "PNG with an unknown critical chunk";
            return DeflateStep::Declined;
        case Gathered::Declined:
            return DeflateStep::Declined;
    }

    // Filtered rows (one filter byte each) inflated into one block, then
    // unfiltered in place into packed rows.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    const std::size_t filtered = static_cast<std::size_t>(decoded) + height;
    const std::size_t blockSize = std::max(
        filtered, static_cast<std::size_t>(final) > 0 ? static_cast<std::size_t>(final) : 1);
    Output buffer;
    buffer.data = static_cast<std::uint8_t*>(std::malloc(blockSize));
    if (buffer.data == nullptr) {
        *reason = "memory not available";
        return DeflateStep::Failed;
    }
    Deflater deflater;
    if (deflater.d == nullptr) {
        *reason = "memory not available";
        return DeflateStep::Failed;
    }
    std::size_t inflated = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress(deflater.d, block, gathered, buffer.data, filtered, &inflated);
    if (r != LIBDEFLATE_SUCCESS || inflated != filtered) {
        *reason = "damaged PNG data";
        return DeflateStep::Declined;
    }
    file->Release();
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* src = buffer.data + y * (rowBytes + 1);
        std::uint8_t* dst = buffer.data + y * rowBytes;
        if (!Unfilter(src[0], src + 1, dst, y > 0 ? dst - rowBytes : nullptr, rowBytes, channels)) {
            *reason = "damaged PNG data (filter type)";
            return DeflateStep::Declined;
        }
    }
    if (outChannels == 3 && channels == 1) GreyToRgb(buffer.data, decoded);
    buffer.size = static_cast<std::size_t>(final);
    buffer.Give(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), outChannels,
                out);
    return DeflateStep::Decoded;
}

// For the forms libspng reads: the image data checked as the libdeflate path
// checks it (GatherImageData), then inflated once here, into a block of its
// own, to see that it is one whole zlib stream of exactly the filtered rows
// with its checksum. libspng stops reading the stream at the last row, so a
// stream without its end or checksum would be decoded there and refused by
// the general decoder. The IHDR is the one DecodePngDeflate has checked.
FastDecodeResult CheckOtherForm(FileBytes* file, bool forceRgb, std::uint64_t maxBytes,
                                std::string* reason) {
    const std::uint8_t* head = file->data;
    const std::uint32_t width = BigEndian32(head + 16), height = BigEndian32(head + 20);
    const int depth = head[24], type = head[25];
    const std::int32_t channels = type == kPngGrey && !forceRgb ? 1 : 3;
    if (!SizeAllowed(width, height, channels, maxBytes, reason)) return FastDecodeResult::Failed;
    const std::uint64_t filtered = FilteredSize(width, height, depth, type, head[28] != 0);
    if (filtered > SIZE_MAX) {
        *reason = "too large";
        return FastDecodeResult::Failed;
    }
    std::size_t gathered = 0;
    switch (GatherImageData(file, filtered, &gathered, reason)) {
        case Gathered::Done:
            break;
        case Gathered::Transparency:
            *reason = "PNG with a transparency chunk";
            return FastDecodeResult::Declined;
        case Gathered::OtherCritical:
            *reason = "PNG with an unknown critical chunk";
            return FastDecodeResult::Declined;
        case Gathered::Declined:
            return FastDecodeResult::Declined;
    }
    Output rows;
    rows.data = static_cast<std::uint8_t*>(std::malloc(filtered > 0 ? filtered : 1));
    Deflater deflater;
    if (rows.data == nullptr || deflater.d == nullptr) {
        *reason = "memory not available";
        return FastDecodeResult::Failed;
    }
    std::size_t inflated = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(
        deflater.d, file->data, gathered, rows.data, static_cast<std::size_t>(filtered), &inflated);
    if (r != LIBDEFLATE_SUCCESS || inflated != filtered) {
        *reason = "damaged PNG data";
        return FastDecodeResult::Declined;
    }
    return FastDecodeResult::Decoded;
}

FastDecodeResult DecodePng(std::FILE* file, bool forceRgb, std::uint64_t maxBytes, PixelBuffer* out,
                           std::string* reason) {
    SpngContext ctx;
    if (ctx.get() == nullptr) {
        *reason = "memory not available";
        return FastDecodeResult::Failed;
    }
    spng_set_chunk_limits(ctx.get(), kChunkLimit, kChunkCacheLimit);
    int r = spng_set_png_file(ctx.get(), file);
    if (r != 0) return Damaged("damaged PNG header", r, reason);
    spng_ihdr ihdr{};
    r = spng_get_ihdr(ctx.get(), &ihdr);
    if (r != 0) return Damaged("damaged PNG header", r, reason);
    spng_trns trns{};
    r = spng_get_trns(ctx.get(), &trns);
    if (r == 0) {
        *reason = "PNG with a transparency chunk";
        return FastDecodeResult::Declined;
    }
    if (r != SPNG_ECHUNKAVAIL) return Damaged("damaged PNG data", r, reason);

    const int type = ihdr.color_type;
    const bool deep = ihdr.bit_depth == 16;
    if (type != kPngGrey && type != kPngRgb && type != kPngPalette) {
        *reason = "PNG with alpha";
        return FastDecodeResult::Declined;
    }
    if (deep && ihdr.interlace_method != 0) {
        *reason = "interlaced 16-bit PNG";
        return FastDecodeResult::Declined;
    }
    const std::int32_t channels = (type == kPngGrey && !forceRgb) ? 1 : 3;
    Output buffer;
    const FastDecodeResult a =
        Allocate(ihdr.width, ihdr.height, channels, maxBytes, &buffer, reason);
    if (a != FastDecodeResult::Decoded) return a;
    const std::size_t pixels = static_cast<std::size_t>(ihdr.width) * ihdr.height;

    if (!deep) {
        // 8 bits or fewer: libspng writes the final bytes (grey scaled up by
        // repeating bits, palette expanded) straight into the buffer.
        const int fmt = type == kPngGrey ? SPNG_FMT_G8 : SPNG_FMT_RGB8;
        const std::size_t len = type == kPngGrey ? pixels : pixels * 3;
        r = spng_decode_image(ctx.get(), buffer.data, len, fmt, 0);
        if (r != 0) return Damaged("damaged PNG data", r, reason);
        if (type == kPngGrey && forceRgb) GreyToRgb(buffer.data, pixels);
    } else {
        // 16 bits: rows in the file's layout (host-endian samples), cut to
        // their high byte as the general decoder's shift by 8 does.
        r = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
        if (r != 0) return Damaged("damaged PNG data", r, reason);
        const std::size_t samples =
            static_cast<std::size_t>(ihdr.width) * (type == kPngGrey ? 1 : 3);
        std::unique_ptr<std::uint16_t[]> row(new (std::nothrow) std::uint16_t[samples]);
        if (!row) {
            *reason = "memory not available";
            return FastDecodeResult::Failed;
        }
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            r = spng_decode_row(ctx.get(), row.get(), samples * 2);
            if (r != 0 && !(r == SPNG_EOI && y + 1 == ihdr.height))
                return Damaged("damaged PNG data", r, reason);
            std::uint8_t* dst = buffer.data + static_cast<std::size_t>(y) * ihdr.width *
                                                  static_cast<std::size_t>(channels);
            if (type == kPngGrey && forceRgb) {
                for (std::size_t i = 0; i < samples; ++i)
                    dst[3 * i] = dst[3 * i + 1] = dst[3 * i + 2] =
                        static_cast<std::uint8_t>(row[i] >> 8);
            } else {
                for (std::size_t i = 0; i < samples; ++i)
                    dst[i] = static_cast<std::uint8_t>(row[i] >> 8);
            }
        }
    }
    buffer.Give(static_cast<std::int32_t>(ihdr.width), static_cast<std::int32_t>(ihdr.height),
                channels, out);
    return FastDecodeResult::Decoded;
}

// libjpeg reports errors through a function that must not return: it jumps
// back to DecodeJpeg. Warnings (premature end of data, corrupt segments)
// jump back as well, so that such a file goes to the general decoder.
struct JpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegErrorExit(j_common_ptr cinfo) {
    JpegErrors* e = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

void JpegMessage(j_common_ptr cinfo, int level) {
    if (level < 0) JpegErrorExit(cinfo);
}

// Everything that lives across the setjmp is plain data, so a jump back
// skips no destructor.
struct JpegState {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    std::uint8_t* data;
    bool created;
};

enum class JpegStep { Done, Declined, TooLarge, NoMemory };

JpegStep RunJpeg(JpegState* s, const FileBytes& file, bool forceRgb, std::uint64_t maxBytes,
                 std::uint32_t* width, std::uint32_t* height, std::int32_t* channels, char* why,
                 std::size_t whySize) {
    s->cinfo.err = jpeg_std_error(&s->errors.pub);
    s->errors.pub.error_exit = JpegErrorExit;
    s->errors.pub.emit_message = JpegMessage;
    s->errors.message[0] = '\0';
    if (setjmp(s->errors.jump) != 0) {
        std::snprintf(why, whySize, "%s", s->errors.message);
        return JpegStep::Declined;
    }
    jpeg_create_decompress(&s->cinfo);
    s->created = true;
    // The whole file in memory lets the entropy decoder take its fast path
    // everywhere, not only where the next bytes happen to lie in one read.
    jpeg_mem_src(&s->cinfo, file.data, static_cast<unsigned long>(file.size));
    jpeg_read_header(&s->cinfo, TRUE);
    const bool grey = s->cinfo.num_components == 1 && s->cinfo.jpeg_color_space == JCS_GRAYSCALE;
    const bool colour = s->cinfo.num_components == 3 && (s->cinfo.jpeg_color_space == JCS_YCbCr ||
                                                         s->cinfo.jpeg_color_space == JCS_RGB);
    if (!grey && !colour) {
        std::snprintf(why, whySize, "JPEG with %d components (colour space %d)",
                      s->cinfo.num_components, static_cast<int>(s->cinfo.jpeg_color_space));
        return JpegStep::Declined;
    }
    s->cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    *width = s->cinfo.image_width;
    *height = s->cinfo.image_height;
    *channels = grey && !forceRgb ? 1 : 3;
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(*width) * *height * static_cast<std::uint64_t>(*channels);
    if (bytes > maxBytes || bytes > SIZE_MAX ||
        !CheckDecodeSize(*width, *height, *channels, nullptr))
        return JpegStep::TooLarge;
    s->data =
        static_cast<std::uint8_t*>(std::malloc(bytes > 0 ? static_cast<std::size_t>(bytes) : 1));
    if (s->data == nullptr) return JpegStep::NoMemory;
    jpeg_start_decompress(&s->cinfo);
    const std::size_t stride =
        static_cast<std::size_t>(*width) * static_cast<std::size_t>(*channels);
    const std::size_t decodedStride =
        static_cast<std::size_t>(*width) * static_cast<std::size_t>(s->cinfo.output_components);
    // Several rows per call, as many as the decoder makes at once.
    JSAMPROW rows[16];
    const JDIMENSION batch = 16;
    while (s->cinfo.output_scanline < s->cinfo.output_height) {
        const JDIMENSION first = s->cinfo.output_scanline;
        const JDIMENSION n = std::min<JDIMENSION>(batch, s->cinfo.output_height - first);
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = s->data + static_cast<std::size_t>(first + i) * stride;
        const JDIMENSION got = jpeg_read_scanlines(&s->cinfo, rows, n);
        if (got == 0) {
            std::snprintf(why, whySize, "no rows decoded");
            return JpegStep::Declined;
        }
    }
    jpeg_finish_decompress(&s->cinfo);
    if (decodedStride != stride) {
        // Grey decoded at the start of each RGB row's place; expanded now.
        for (JDIMENSION y = 0; y < *height; ++y) GreyToRgb(s->data + y * stride, *width);
    }
    return JpegStep::Done;
}

FastDecodeResult DecodeJpeg(const FileBytes& file, bool forceRgb, std::uint64_t maxBytes,
                            PixelBuffer* out, std::string* reason) {
    JpegState* s = static_cast<JpegState*>(std::calloc(1, sizeof(JpegState)));
    if (s == nullptr) {
        *reason = "memory not available";
        return FastDecodeResult::Failed;
    }
    std::uint32_t width = 0, height = 0;
    std::int32_t channels = 0;
    char why[JMSG_LENGTH_MAX + 64] = {0};
    const JpegStep step =
        RunJpeg(s, file, forceRgb, maxBytes, &width, &height, &channels, why, sizeof why);
    if (s->created) jpeg_destroy_decompress(&s->cinfo);
    FastDecodeResult result = FastDecodeResult::Decoded;
    switch (step) {
        case JpegStep::Done: {
            Output buffer;
            buffer.data = s->data;
            buffer.size =
                static_cast<std::size_t>(width) * height * static_cast<std::size_t>(channels);
            s->data = nullptr;
            buffer.Give(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                        channels, out);
            break;
        }
        case JpegStep::Declined:
            *reason = std::string("damaged or unusual JPEG data (") + why + ")";
            result = FastDecodeResult::Declined;
            break;
        case JpegStep::TooLarge: {
            Output none;
            result = Allocate(width, height, channels, maxBytes, &none, reason);
            break;
        }
        case JpegStep::NoMemory:
            *reason = "memory not available";
            result = FastDecodeResult::Failed;
            break;
    }
    std::free(s->data);
    std::free(s);
    return result;
}

// Reads the whole open file into `bytes`, refusing files of more than `limit`
// bytes and anything but a plain file.
bool ReadWhole(std::FILE* file, std::uint64_t limit, FileBytes* bytes, std::string* reason) {
    struct stat st {};
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "not a plain file";
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit || size > SIZE_MAX) {
        *reason = "file larger than its image can need (" + std::to_string(size) + " bytes)";
        return false;
    }
    bytes->size = static_cast<std::size_t>(size);
    bytes->data = static_cast<std::uint8_t*>(std::malloc(bytes->size > 0 ? bytes->size : 1));
    if (bytes->data == nullptr) {
        bytes->size = 0;
        *reason = "memory not available";
        return false;
    }
    if (std::fseek(file, 0, SEEK_SET) != 0 ||
        std::fread(bytes->data, 1, bytes->size, file) != bytes->size) {
        bytes->Release();
        *reason = "cannot read the file";
        return false;
    }
    return true;
}

}  // namespace

FastDecodeResult FastDecodeFile(const std::string& path, bool forceRgb, std::uint64_t maxBytes,
                                PixelBuffer* out, std::string* reason) {
    *out = PixelBuffer();
    reason->clear();
    File file(path);
    if (file.get() == nullptr) {
        *reason = "cannot open the file";
        return FastDecodeResult::Declined;
    }
    std::uint8_t head[8] = {0};
    const std::size_t got = std::fread(head, 1, sizeof head, file.get());
    const bool png = got == sizeof head && std::memcmp(head, kPngMagic, sizeof head) == 0;
    const bool jpeg = got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff;
    if (!png && !jpeg) {
        *reason = "neither PNG nor JPEG";
        return FastDecodeResult::Declined;
    }
    // Neither format's data can be much larger than its pixels: a PNG's image
    // data is refused beyond an eighth more, and its other chunks are kept to
    // libspng's limit on all of them.
    const std::uint64_t slack = maxBytes / 8 + kChunkCacheLimit;
    const std::uint64_t limit = maxBytes > UINT64_MAX - slack ? UINT64_MAX : maxBytes + slack;
    FileBytes bytes;
    if (!ReadWhole(file.get(), limit, &bytes, reason)) return FastDecodeResult::Declined;
    if (jpeg) return DecodeJpeg(bytes, forceRgb, maxBytes, out, reason);
    const DeflateStep step = DecodePngDeflate(&bytes, forceRgb, maxBytes, out, reason);
    if (step == DeflateStep::Decoded) return FastDecodeResult::Decoded;
    if (step == DeflateStep::Declined) return FastDecodeResult::Declined;
    if (step == DeflateStep::Failed) return FastDecodeResult::Failed;
    // Another form: its image data checked, then libspng from the start of
    // the file.
    reason->clear();
    const FastDecodeResult checked = CheckOtherForm(&bytes, forceRgb, maxBytes, reason);
    if (checked != FastDecodeResult::Decoded) return checked;
    bytes.Release();
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        *reason = "cannot read the file";
        return FastDecodeResult::Declined;
    }
    return DecodePng(file.get(), forceRgb, maxBytes, out, reason);
}
