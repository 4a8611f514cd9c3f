/*
 * Recognises an image format from the first bytes of a file or memory block and reads enough of
 * its structure to fill a FileFacts, without decoding pixels. ReadFileFacts and ReadBufferFacts
 * wrap their input in a ByteSource, and ReadFacts then picks the reader for the format.
 * Resolutions from PNG, JPEG, TIFF and EXIF pass through TakeResolution, and EXIF blobs go through
 * the same TiffReader as TIFF files, over a MemorySource. PNM gets a stricter check of its whole
 * header, its data size and, in plain maps, its samples. On failure `error` holds a short reason,
 * and the facts may already be partly filled.
 */
#include "tools/common/FileFacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kCentimetresPerInch = 2.54;
constexpr double kMetresPerInch = 0.0254;

// None covers a pair of numbers that gives just the ratio of the axes, such as TIFF's unit 1 or a
// JFIF unit byte of 0.
enum class ResolutionUnit { None, Inch, Centimetre, Metre };

// The one rule for every format (FileFacts.h, "Stated resolution"): x and y
// pixels per unit state a resolution when the unit is physical and both
// axes come to kMinStatedDpi ... kMaxStatedDpi; y = 0 stands for "as x".
// Sets the facts' resolution and returns true only then.
bool TakeResolution(double x, double y, ResolutionUnit unit, FileFacts* facts) {
    // Inches per unit turned round: pixels per centimetre times 2.54 gives pixels per inch, so
    // 118.11 per centimetre comes to 299.9994 dpi, and 11811 per metre times 0.0254 to the same
    // value.
    double perInch = 0.0;
    switch (unit) {
        case ResolutionUnit::Inch:
            perInch = 1.0;
            break;
        case ResolutionUnit::Centimetre:
            perInch = kCentimetresPerInch;
            break;
        case ResolutionUnit::Metre:
            perInch = kMetresPerInch;
            break;
        // Leaves before the facts are touched, so a resolution taken earlier from another place in
        // the file stays as it was.
        case ResolutionUnit::None:
            return false;
    }
    if (y == 0.0) y = x;
    const double xDpi = x * perInch, yDpi = y * perInch;
    // Written so that a NaN fails.
    const auto plausible = [](double dpi) { return dpi >= kMinStatedDpi && dpi <= kMaxStatedDpi; };
    // Both axes must pass before the first field is written; a failure therefore cannot leave half
    // a resolution behind.
    if (!plausible(xDpi) || !plausible(yDpi)) return false;
    facts->hasResolution = true;
    // Records how the file stated the value, while xDpi and yDpi are per inch whatever the unit
    // was. A resolution per metre leaves this false.
    facts->perCentimetre = unit == ResolutionUnit::Centimetre;
    facts->xDpi = xDpi;
    facts->yDpi = yDpi;
    return true;
}

// Random access to bytes, from a file or from a block in memory (an EXIF blob).
class ByteSource {
public:
    // The readers hold sources through this base class. Read is const and takes an absolute
    // offset, so parsers can jump back and forth without keeping a file position in step.
    virtual ~ByteSource() = default;
    // Reads exactly n bytes at offset; false when they are not all there.
    virtual bool Read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class FileSource : public ByteSource {
public:
    // Borrows the descriptor: the caller closes it, after the last Read. The size is the one found
    // at opening time and bounds the offsets.
    FileSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
        // Compared in two steps because offset + n could wrap round for offsets taken from a
        // damaged file. Once offset is known to be at most m_size, the subtraction cannot go below
        // zero.
        if (offset > m_size || n > m_size - offset) return false;
        auto* p = static_cast<unsigned char*>(out);
        std::size_t done = 0;
        // pread may deliver less than asked, so the loop goes on from what has arrived. A signal
        // (EINTR) is retried; a return of 0 means that the file now ends before the size noted
        // earlier, and counts as a failure.
        while (done < n) {
            const ssize_t got =
                ::pread(m_fd, p + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    std::uint64_t m_size;
};

class MemorySource : public ByteSource {
public:
    // Keeps the pointer without copying, so the block must outlive the source and whatever reader
    // uses it.
    MemorySource(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
        // The same overflow-proof bounds test as in FileSource; with it, offsets inside an EXIF
        // blob cannot lead out of the blob.
        if (offset > m_size || n > m_size - offset) return false;
        // An empty read (an empty EXIF chunk) copies nothing: its buffer may be null.
        if (n > 0) std::memcpy(out, m_data + offset, n);
        return true;
    }

private:
    const unsigned char* m_data;
    std::size_t m_size;
};

// The bytes are widened to unsigned 32 bits before the shift: as a plain int, a first byte of 0x80
// or more shifted by 24 would run into the sign bit.
std::uint32_t Be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
std::uint32_t Be16(const unsigned char* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t Le32(const unsigned char* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
           std::uint32_t{p[0]};
}

// TIFF field types.
constexpr std::uint32_t kTiffByte = 1, kTiffShort = 3, kTiffLong = 4, kTiffRational = 5,
                        kTiffSByte = 6, kTiffSShort = 8, kTiffSLong = 9, kTiffSRational = 10,
                        kTiffFloat = 11, kTiffDouble = 12, kTiffLong8 = 16, kTiffSLong8 = 17;

// ---- TIFF structure (TIFF files and EXIF blobs) ----

struct TiffFields {
    // Counts the IFDs that Parse has gone past. When Parse stops at the wanted page without
    // counting on, that page itself is not included, so an EXIF parse of page 0 leaves this at 0.
    std::int32_t pages = 0;
    bool hasXRes = false, hasYRes = false;
    double xRes = 0.0, yRes = 0.0;
    std::int32_t resUnit = 2;  // the TIFF and EXIF default: inch
    // This and the compression start at TIFF's own defaults (one bit, uncompressed), which stand
    // when the directory has no usable entry for them.
    std::int32_t bitsPerSample = 1;
    std::int32_t compression = 1;
};

// Reads classic TIFF (magic 42, 32-bit offsets) and BigTIFF (magic 43, 64-bit offsets) in either
// byte order. Parse sets m_little and m_big from the header, and the private helpers depend on
// both, so they are meaningful only after that. The source is held by reference and must outlive
// the reader.
class TiffReader {
public:
    explicit TiffReader(const ByteSource& src) : m_src(src) {}

    // Parses the header and the IFD of `page`; counts the pages when
    // countPages is set. False when the structure is cut short or malformed
    // before the page's IFD.
    bool Parse(std::int32_t page, bool countPages, TiffFields* out) {
        unsigned char h[16];
        if (!m_src.Read(0, h, 8)) return false;
        if (h[0] == 'I' && h[1] == 'I')
            m_little = true;
        else if (h[0] == 'M' && h[1] == 'M')
            m_little = false;
        else
            return false;
        // The byte order has to be settled before this line, since U16 and the wider reads follow
        // m_little.
        const std::uint32_t magic = U16(h + 2);
        std::uint64_t ifd = 0;
        if (magic == 42) {
            m_big = false;
            ifd = U32(h + 4);
        } else if (magic == 43) {
            m_big = true;
            // BigTIFF's header is 16 bytes: after the magic comes the size of its offsets, which
            // must be 8, and the first IFD's offset lies at byte 8. The eight bytes read so far
            // are not enough, hence the second read.
            if (!m_src.Read(0, h, 16) || U16(h + 4) != 8) return false;
            ifd = U64(h + 8);
        } else {
            return false;
        }
        // Walk the chain of IFDs; a chain that loops or never ends is cut off.
        constexpr std::int32_t kMaxPages = 100000;
        std::int32_t index = 0;
        bool found = false;
        std::vector<std::uint64_t> seen;
        while (ifd != 0 && index < kMaxPages) {
            // An IFD offset met before means the chain runs in a circle. The pages counted up to
            // there stay in out->pages, and the result depends on whether the wanted page was
            // among them.
            for (std::uint64_t s : seen)
                if (s == ifd) return found;
            // The cap bounds both the memory and the linear search above. A circle that touches
            // none of the first 4096 IFDs is ended by kMaxPages instead.
            if (seen.size() < 4096) seen.push_back(ifd);
            std::uint64_t next = 0;
            if (index == page) {
                // Failure here is final, even if other pages are readable: the fields of the
                // wanted page are what the caller came for.
                if (!ReadIfd(ifd, out, &next)) return false;
                found = true;
                // Without counting, the rest of the chain is of no interest; EXIF uses this to
                // look at its first IFD alone.
                if (!countPages) break;
            } else if (!NextIfd(ifd, &next)) {
                break;
            }
            ++index;
            out->pages = index;
            ifd = next;
        }
        if (countPages) out->pages = index;
        // Asking for a page past the end is no structural error when pages are counted. With three
        // pages and page = 5, index ends at 3, found is false and 5 >= 3 gives true with pages =
        // 3, so ReadTiff can pass the count on.
        return found || (countPages && page >= index);
    }

private:
    std::uint32_t U16(const unsigned char* p) const {
        return m_little ? (std::uint32_t{p[1]} << 8) | p[0] : (std::uint32_t{p[0]} << 8) | p[1];
    }
    std::uint32_t U32(const unsigned char* p) const { return m_little ? Le32(p) : Be32(p); }
    // Both halves are read in the file's byte order, but which half is the high one depends on it
    // too: the second in little-endian files, the first in big-endian ones.
    std::uint64_t U64(const unsigned char* p) const {
        const std::uint64_t a = U32(p), b = U32(p + 4);
        return m_little ? (b << 32) | a : (a << 32) | b;
    }

    // Tag and type take 2 bytes each in both forms; the count and the value field take 4 bytes
    // each in classic TIFF and 8 each in BigTIFF. That puts the value field at byte 8 or 12 of the
    // entry.
    std::size_t EntrySize() const { return m_big ? 20 : 12; }

    bool EntryCount(std::uint64_t ifd, std::uint64_t* count) const {
        unsigned char b[8];
        if (m_big) {
            if (!m_src.Read(ifd, b, 8)) return false;
            *count = U64(b);
        } else {
            if (!m_src.Read(ifd, b, 2)) return false;
            *count = U16(b);
        }
        // Caps what a damaged count can cause: at 20 bytes an entry, ReadIfd allocates about 20 MB
        // at the most, and count * EntrySize() cannot overflow.
        return *count <= 1000000;
    }

    bool NextIfd(std::uint64_t ifd, std::uint64_t* next) const {
        std::uint64_t count = 0;
        if (!EntryCount(ifd, &count)) return false;
        // The next offset follows the last entry. A classic IFD at offset 8 with 10 entries has it
        // at 8 + 2 + 10 * 12 = 130.
        const std::uint64_t at = ifd + (m_big ? 8 : 2) + count * EntrySize();
        unsigned char b[8];
        if (m_big) {
            if (!m_src.Read(at, b, 8)) return false;
            *next = U64(b);
        } else {
            if (!m_src.Read(at, b, 4)) return false;
            *next = U32(b);
        }
        return true;
    }

    std::uint64_t Count(const unsigned char* e) const { return m_big ? U64(e + 4) : U32(e + 4); }

    // The first value of a SHORT or LONG entry with at least one value.
    bool Integer(const unsigned char* e, std::uint32_t* out) const {
        const std::uint32_t type = U16(e + 2);
        const unsigned char* value = e + (m_big ? 12 : 8);
        if (Count(e) == 0) return false;
        if (type == kTiffShort) {
            *out = U16(value);
        } else if (type == kTiffLong) {
            *out = U32(value);
        } else {
            // Nothing is written to `out` for other types, and ReadIfd then keeps the value the
            // field already had.
            return false;
        }
        return true;
    }

    // The value of a numeric entry of count 1, of any numeric type, as the
    // TIFF library reads a resolution; false for other counts and types, a
    // value that is not in the file, and a fraction over 0.
    bool Number(const unsigned char* e, double* out) const {
        // A resolution is a single number, so an entry with several values is refused rather than
        // read in part.
        if (Count(e) != 1) return false;
        const std::uint32_t type = U16(e + 2);
        std::size_t size = 0;
        switch (type) {
            case kTiffByte:
            case kTiffSByte:
                size = 1;
                break;
            case kTiffShort:
            case kTiffSShort:
                size = 2;
                break;
            case kTiffLong:
            case kTiffSLong:
            case kTiffFloat:
                size = 4;
                break;
            case kTiffRational:
            case kTiffSRational:
            case kTiffDouble:
            case kTiffLong8:
            case kTiffSLong8:
                size = 8;
                break;
            default:
                return false;
        }
        // The value lies in the entry when it fits there, else at the offset
        // the entry holds.
        unsigned char b[8];
        // Only classic TIFF ever needs the offset: its value field holds 4 bytes, so a rational, a
        // double or a 64-bit integer lies elsewhere. In BigTIFF the largest size here, 8, still
        // fits, which is why reading a 32-bit offset below is enough.
        const std::size_t inlineSize = m_big ? 8 : 4;
        if (size <= inlineSize) {
            std::memcpy(b, e + (m_big ? 12 : 8), size);
        } else if (!m_src.Read(U32(e + 8), b, size)) {
            return false;
        }
        const std::uint32_t w0 = U32(b);
        switch (type) {
            case kTiffByte:
                *out = b[0];
                return true;
            case kTiffSByte:
                *out = static_cast<std::int8_t>(b[0]);
                return true;
            case kTiffShort:
                *out = U16(b);
                return true;
            case kTiffSShort:
                *out = static_cast<std::int16_t>(U16(b));
                return true;
            case kTiffLong:
                *out = w0;
                return true;
            case kTiffSLong:
                *out = static_cast<std::int32_t>(w0);
                return true;
            case kTiffFloat: {
                float f = 0.0f;
                // w0 has already been put into the machine's byte order, so copying its bits gives
                // the float without a second swap. The double below is treated the same way
                // through U64.
                std::memcpy(&f, &w0, 4);
                *out = f;
                return true;
            }
            case kTiffDouble: {
                const std::uint64_t bits = U64(b);
                double d = 0.0;
                std::memcpy(&d, &bits, 8);
                *out = d;
                return true;
            }
            case kTiffLong8:
                *out = static_cast<double>(U64(b));
                return true;
            case kTiffSLong8:
                *out = static_cast<double>(static_cast<std::int64_t>(U64(b)));
                return true;
            default: {  // the two fractions
                const std::uint32_t w1 = U32(b + 4);
                if (w1 == 0) return false;
                // Numerator first, then denominator, each 32 bits: 3000000 over 10000 gives 300.
                // The signed form reinterprets both halves before dividing, so a negative value
                // reaches TakeResolution as negative.
                if (type == kTiffRational)
                    *out = static_cast<double>(w0) / static_cast<double>(w1);
                else
                    *out = static_cast<double>(static_cast<std::int32_t>(w0)) /
                           static_cast<double>(static_cast<std::int32_t>(w1));
                return true;
            }
        }
    }

    // Loads the entries with one read and picks out the few tags of interest; unknown tags are
    // passed over. Fields are written as entries are met, so `out` may be partly changed when a
    // later entry proves unusable.
    bool ReadIfd(std::uint64_t ifd, TiffFields* out, std::uint64_t* next) const {
        std::uint64_t count = 0;
        if (!EntryCount(ifd, &count)) return false;
        const std::uint64_t first = ifd + (m_big ? 8 : 2);
        // The 8 spare bytes keep the vector from being empty when the directory has no entries, so
        // data() can be handed to Read.
        std::vector<unsigned char> entries(static_cast<std::size_t>(count * EntrySize()) + 8);
        if (!m_src.Read(first, entries.data(), static_cast<std::size_t>(count * EntrySize())))
            return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const unsigned char* e = entries.data() + i * EntrySize();
            const std::uint32_t tag = U16(e);
            std::uint32_t v = 0;
            switch (tag) {
                case 258:
                    if (Integer(e, &v)) out->bitsPerSample = static_cast<std::int32_t>(v);
                    break;
                case 259:
                    if (Integer(e, &v)) out->compression = static_cast<std::int32_t>(v);
                    break;
                case 282:
                    // Assigned rather than set to true: if a tag is repeated, the last entry
                    // decides, and an unreadable one withdraws the resolution even though xRes may
                    // still hold an earlier number.
                    out->hasXRes = Number(e, &out->xRes);
                    break;
                case 283:
                    out->hasYRes = Number(e, &out->yRes);
                    break;
                case 296:
                    if (Integer(e, &v)) out->resUnit = static_cast<std::int32_t>(v);
                    break;
                default:
                    break;
            }
        }
        unsigned char b[8];
        // A next offset that cannot be read becomes 0, the normal end of the chain. The entries of
        // this page were complete, so a file cut off right behind them still yields its facts.
        const std::uint64_t at = first + count * EntrySize();
        if (m_big)
            *next = m_src.Read(at, b, 8) ? U64(b) : 0;
        else
            *next = m_src.Read(at, b, 4) ? U32(b) : 0;
        return true;
    }

    const ByteSource& m_src;
    bool m_little = true;
    bool m_big = false;
};

// Resolution fields of a TIFF structure into facts; true when they state one.
bool TakeTiffResolution(const TiffFields& t, FileFacts* facts) {
    // X is required, while a missing or unreadable Y is passed on as 0 and so takes the value of
    // X.
    if (!t.hasXRes) return false;
    const ResolutionUnit unit = t.resUnit == 2   ? ResolutionUnit::Inch
                                : t.resUnit == 3 ? ResolutionUnit::Centimetre
                                                 : ResolutionUnit::None;  // 1: an aspect ratio
    return TakeResolution(t.xRes, t.hasYRes ? t.yRes : 0.0, unit, facts);
}

bool ExifResolution(const unsigned char* data, std::size_t size, FileFacts* facts) {
    // Offsets in the TIFF structure count from its own first byte, so the prefix has to be cut off
    // before parsing. JPEG segments carry it; a WebP EXIF chunk is accepted with or without it.
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    MemorySource src(data, size);
    TiffReader reader(src);
    TiffFields t;
    // Just the first IFD is read, since it describes the main image. A damaged blob gives false
    // and leaves the facts alone; the callers ignore that, as broken metadata does not make the
    // image unreadable.
    if (!reader.Parse(0, false, &t)) return false;
    return TakeTiffResolution(t, facts);
}

// ---- per format ----

bool ReadPng(const ByteSource& src, FileFacts* facts, std::string* error) {
    unsigned char b[32];
    // The first chunk starts right after the 8-byte signature that ReadFacts has matched.
    std::uint64_t at = 8;
    bool sawHeader = false;
    bool sawPhys = false;
    for (;;) {
        if (!src.Read(at, b, 8)) {
            *error = "truncated PNG file (header)";
            return false;
        }
        // Copied out at once because the branches below reuse `b` for chunk data, and the length
        // is still needed for the step to the next chunk.
        const std::uint32_t length = Be32(b);
        const char* type = reinterpret_cast<const char*>(b + 4);
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (length < 13 || !src.Read(at + 8, b, 13)) {
                *error = "truncated PNG file (header)";
                return false;
            }
            // The IHDR data begin with width and height, 4 bytes each, so the bit depth is byte 8
            // and the colour type byte 9.
            facts->pngBitDepth = b[8];
            facts->pngColourType = b[9];
            sawHeader = true;
        } else if (std::memcmp(type, "pHYs", 4) == 0 && !sawPhys) {
            // Set before the content is looked at: the first pHYs chunk decides, even if it is too
            // short or has no physical unit.
            sawPhys = true;
            if (length >= 9 && src.Read(at + 8, b, 9))
                TakeResolution(Be32(b), Be32(b + 4),
                               b[8] == 1 ? ResolutionUnit::Metre : ResolutionUnit::None, facts);
        } else if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
            // Stopping at the first image data keeps the read to the head of the file. A pHYs
            // chunk placed after it is therefore not seen.
            break;
        }
        // The length counts the data alone; the length field, the type and the CRC add 4 bytes
        // each. The 64-bit sum lets a huge length run past the end of the file, where the next
        // Read fails, instead of wrapping to an earlier chunk.
        at += std::uint64_t{length} + 12;
    }
    if (!sawHeader) {
        *error = "damaged PNG file (no IHDR chunk)";
        return false;
    }
    return true;
}

bool ReadJpeg(const ByteSource& src, FileFacts* facts, std::string* error) {
    // Past the two bytes of the start-of-image marker.
    std::uint64_t at = 2;
    unsigned char b[16];
    bool sawJfif = false, sawExif = false;
    // Kept apart because the two segments may come in either order, while the choice between them
    // is made after the loop.
    FileFacts jfif, exif;
    for (;;) {
        if (!src.Read(at, b, 2)) {
            *error = "truncated JPEG file (header)";
            return false;
        }
        if (b[0] != 0xFF) {
            *error = "damaged JPEG file (bad marker)";
            return false;
        }
        const unsigned marker = b[1];
        // A marker may be preceded by extra 0xFF bytes. Going on by one byte makes the second 0xFF
        // the possible start of the real marker.
        if (marker == 0xFF) {  // fill byte
            at += 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan
        // These markers stand alone, without a length field; reading one for them would take the
        // following marker's bytes as a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (!src.Read(at + 2, b, 2)) {
            *error = "truncated JPEG file (header)";
            return false;
        }
        const std::uint32_t length = Be16(b);
        // The length includes its own two bytes, so anything below 2 is impossible. The test also
        // keeps length - 2 below from wrapping.
        if (length < 2) {
            *error = "damaged JPEG file (bad segment length)";
            return false;
        }
        // sawJfif is set only once the identifier matches, so an APP0 segment of another kind does
        // not hide a JFIF segment after it.
        if (marker == 0xE0 && length >= 16 && !sawJfif) {
            unsigned char j[14];
            if (src.Read(at + 4, j, 12) && std::memcmp(j, "JFIF\0", 5) == 0) {
                sawJfif = true;
                // After the five identifier bytes come two of version, then the unit byte at 7 and
                // the densities at 8 and 10, big-endian as elsewhere in JPEG.
                const unsigned units = j[7];
                const ResolutionUnit unit = units == 1   ? ResolutionUnit::Inch
                                            : units == 2 ? ResolutionUnit::Centimetre
                                                         : ResolutionUnit::None;
                TakeResolution(Be16(j + 8), Be16(j + 10), unit, &jfif);
            }
        } else if (marker == 0xE1 && length > 8 && !sawExif) {
            std::vector<unsigned char> blob(length - 2);
            if (src.Read(at + 4, blob.data(), blob.size()) && blob.size() >= 6 &&
                std::memcmp(blob.data(), "Exif\0\0", 6) == 0) {
                sawExif = true;
                ExifResolution(blob.data(), blob.size(), &exif);
            }
        }
        at += 2 + std::uint64_t{length};
    }
    // EXIF's resolution when it states one, else JFIF's (FileFacts.h).
    const FileFacts& stated = exif.hasResolution ? exif : jfif;
    // When neither segment stated a usable resolution, these are the defaults of a fresh
    // FileFacts, with hasResolution false.
    facts->hasResolution = stated.hasResolution;
    facts->perCentimetre = stated.perCentimetre;
    facts->xDpi = stated.xDpi;
    facts->yDpi = stated.yDpi;
    return true;
}

bool ReadTiff(const ByteSource& src, std::int32_t page, FileFacts* facts, std::string* error) {
    TiffReader reader(src);
    TiffFields t;
    if (!reader.Parse(page, true, &t)) {
        *error = "truncated or damaged TIFF file (no readable image directory)";
        return false;
    }
    facts->tiffPages = t.pages;
    // The page count is already set at this point, while the other TIFF fields keep their defaults
    // because no directory was read for them.
    if (page >= t.pages) return true;  // the caller reports the missing page
    facts->tiffBitsPerSample = t.bitsPerSample;
    facts->tiffCompression = t.compression;
    // The result is ignored on purpose: a TIFF without a usable resolution is still a good file.
    TakeTiffResolution(t, facts);
    return true;
}

bool ReadWebP(const ByteSource& src, std::uint64_t fileSize, FileFacts* facts, std::string* error) {
    // Chunks begin after "RIFF", the 4-byte size and "WEBP". The walk is bounded by the real file
    // size; the size in the RIFF header is not consulted.
    std::uint64_t at = 12;
    unsigned char b[8];
    bool sawImage = false, sawExif = false;
    while (at + 8 <= fileSize) {
        if (!src.Read(at, b, 8)) break;
        const std::uint32_t size = Le32(b + 4);
        if (std::memcmp(b, "VP8L", 4) == 0) {
            // The first image chunk settles the question; later ones do not change it.
            if (!sawImage) facts->webpLossless = true;
            sawImage = true;
        } else if (std::memcmp(b, "VP8 ", 4) == 0) {
            if (!sawImage) facts->webpLossless = false;
            sawImage = true;
        } else if (std::memcmp(b, "EXIF", 4) == 0 && size < (64u << 20) && !sawExif) {
            sawExif = true;
            std::vector<unsigned char> blob(size);
            if (src.Read(at + 8, blob.data(), blob.size()))
                ExifResolution(blob.data(), blob.size(), facts);
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5
        // takes 8 + 5 + 1 = 14 bytes.
        at += 8 + std::uint64_t{size} + (size & 1u);
    }
    if (!sawImage) {
        *error = "truncated or damaged WebP file (no image data)";
        return false;
    }
    return true;
}

// ---- PNM ----
//
// The PNM decoder takes any header field it cannot use as 1 and reads
// garbage as samples, so the header is checked here in full, with the
// decoder's own reading rules: fields are separated by white space, a '#'
// where a field would start runs to the end of its line (a second comment
// line right after it is read as a field, and refused here), a field runs to
// the next white space, and the data starts after the line break that ends
// the last field's line.

constexpr std::uint64_t kMaxDecodedBytes = 0xFFFFFFFFull;  // the detection's 32-bit limit
constexpr std::uint64_t kMaxPnmSide = 10000000;  // the decoder's largest side (VIPS_MAX_COORD)
// Also the limit for sample values in plain maps, so that one saturated number serves every
// allowed maxval.
constexpr std::uint64_t kMaxPnmValue = 65535;

// Byte-at-a-time reading through a buffer.
class PnmStream {
public:
    // Reads forward through a 64 KiB buffer, with a single step back through Unget. Plain maps can
    // be gigabytes long, and this checks them without holding them in memory.
    PnmStream(const ByteSource& src, std::uint64_t size) : m_src(src), m_size(size) {}

    // Where the next Get will read. After the end of the file it may lie beyond the size, so it is
    // good as a data start only when the last Get gave a byte.
    std::uint64_t offset() const { return m_pos; }
    // The next byte, or -1 at the end of the file.
    int Get() {
        if (m_pos >= m_size) {
            ++m_pos;  // so that Unget() after the end stays at the end
            return -1;
        }
        if (m_pos < m_bufStart || m_pos >= m_bufStart + m_bufLen) {
            m_bufStart = m_pos;
            const std::uint64_t left = m_size - m_pos;
            m_bufLen = left < sizeof m_buf ? static_cast<std::size_t>(left) : sizeof m_buf;
            if (!m_src.Read(m_pos, m_buf, m_bufLen)) {
                m_bufLen = 0;
                m_failed = true;
                // Puts the stream in the same state as after the end of the file: an Unget lands
                // on the end, and the next Get gives -1 again without retrying the read. m_failed
                // is what tells the two cases apart.
                m_pos = m_size + 1;
                return -1;
            }
        }
        return m_buf[m_pos++ - m_bufStart];
    }
    void Unget() { --m_pos; }
    bool failed() const { return m_failed; }

private:
    const ByteSource& m_src;
    std::uint64_t m_size;
    std::uint64_t m_pos = 0;
    std::uint64_t m_bufStart = 0;
    std::size_t m_bufLen = 0;
    bool m_failed = false;
    unsigned char m_buf[65536];
};

// A fixed set instead of isspace, so that the locale has no say. The -1 of the stream's end is not
// in it, which ends the loops that skip white space.
bool IsPnmSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips white space and comments; false at the end of the file.
bool SkipPnmSpace(PnmStream* in) {
    int c = 0;
    do {
        c = in->Get();
        if (c == '#') {
            int d = in->Get();
            if (d == -1) return false;
            while (d != '\n' && d != -1) d = in->Get();
            // This takes the first byte of the next line. If it is white space the loop goes on
            // and may meet another comment; if it is '#', the loop ends and the '#' becomes the
            // start of a field. So "#a\\n#b" is refused in the header, while a blank line between
            // the two comments makes them pass.
            c = in->Get();
        }
    } while (IsPnmSpace(c));
    if (c == -1) return false;
    // The byte that ended the skipping belongs to the field. Because it is neither white space nor
    // the end, PnmToken yields at least one character whenever it succeeds, and PnmField may look
    // at token[0].
    in->Unget();
    return true;
}

// The next field (at most kMaxToken bytes kept; longer ones are cut and
// marked); false at the end of the file.
constexpr std::size_t kMaxToken = 24;
bool PnmToken(PnmStream* in, std::string* token, bool* cut) {
    token->clear();
    *cut = false;
    if (!SkipPnmSpace(in)) return false;
    // A '#' inside a field does not start a comment: "12#x" is one field and later fails as a
    // number.
    for (int c = in->Get(); c != -1 && !IsPnmSpace(c); c = in->Get()) {
        if (token->size() < kMaxToken)
            *token += static_cast<char>(c);
        else
            *cut = true;
    }
    // Gives back the white-space byte that ended the field, or the step past the end. ReadPnm
    // needs to see that byte to judge whether the header's last line ends there.
    in->Unget();
    return true;
}

// A field as it can be shown in a one-line reason.
std::string Shown(const std::string& token, bool cut) {
    std::string s = "\"";
    // Bytes outside printable ASCII become '?', so a binary file with a PNM-like start cannot put
    // line breaks or control codes into the message.
    for (char c : token) s += c >= ' ' && c <= '~' ? c : '?';
    return s + (cut ? "...\"" : "\"");
}

// Must hold before PnmNumber is called, which subtracts '0' without looking. Signs are refused
// with everything else that is not a digit.
bool AllDigits(const std::string& token) {
    if (token.empty()) return false;
    for (char c : token)
        if (c < '0' || c > '9') return false;
    return true;
}

// A field of decimal digits as a number, saturated just above `limit` (a cut
// field counts as above it).
std::uint64_t PnmNumber(const std::string& token, bool cut, std::uint64_t limit) {
    std::uint64_t value = 0;
    // Growth stops as soon as the value exceeds the limit, so it cannot overflow. With limit
    // 65535, "70000" reaches 70000 at the last digit and is returned as 65536.
    for (char c : token)
        if (value <= limit) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return cut || value > limit ? limit + 1 : value;
}

// A header number from 1 to `limit`, named `what` in the reason.
bool PnmField(PnmStream* in, const char* what, std::uint64_t limit, std::uint64_t* value,
              std::string* error) {
    std::string token;
    bool cut = false;
    if (!PnmToken(in, &token, &cut)) {
        *error = "truncated PNM file (header)";
        return false;
    }
    // A field beginning with '#' can only be the second of two adjacent comment lines; see
    // SkipPnmSpace. It gets its own message, as "not a number" would puzzle the user.
    if (token[0] == '#') {
        *error = std::string("bad PNM header: comment lines in a row before the ") + what +
                 " (the decoder takes one)";
        return false;
    }
    if (!AllDigits(token)) {
        *error =
            std::string("bad PNM header: ") + what + " " + Shown(token, cut) + " is not a number";
        return false;
    }
    *value = PnmNumber(token, cut, limit);
    if (*value == 0 || *value > limit) {
        *error = std::string("bad PNM header: ") + what + " " + token + (cut ? "..." : "") +
                 " (1 to " + std::to_string(limit) + " allowed)";
        return false;
    }
    return true;
}

// The float map's scale: a decimal number other than 0 (its sign gives the
// byte order).
bool PnmScale(PnmStream* in, std::string* error) {
    std::string token;
    bool cut = false;
    if (!PnmToken(in, &token, &cut)) {
        *error = "truncated PNM file (header)";
        return false;
    }
    // Walks the token by hand: a sign, digits and points, then an exponent. The text counts as a
    // number only if the walk uses it up, and its value is never computed, since only its form and
    // being other than 0 matter here.
    std::size_t i = 0;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    bool digits = false, nonZero = false;
    for (; i < token.size() && ((token[i] >= '0' && token[i] <= '9') || token[i] == '.'); ++i) {
        if (token[i] != '.') digits = true;
        if (token[i] >= '1' && token[i] <= '9') nonZero = true;
    }
    if (digits && i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < token.size() && (token[j] == '-' || token[j] == '+')) ++j;
        const std::size_t first = j;
        while (j < token.size() && token[j] >= '0' && token[j] <= '9') ++j;
        // The exponent is accepted only with at least one digit. For "1e" or "1e+" the index stays
        // at the 'e', and the test for a fully used token fails.
        if (j > first) i = j;
    }
    // The loop above takes points freely, so "1.2.3" gets through it and is caught by the count
    // here.
    if (!digits || i != token.size() || cut || std::count(token.begin(), token.end(), '.') > 1) {
        *error = "bad PNM header: scale " + Shown(token, cut) + " is not a number";
        return false;
    }
    // Judged by the digits before the exponent: "0.0e5" is zero, "0.01" is not.
    if (!nonZero) {
        *error = "bad PNM header: scale " + token + " (must not be 0)";
        return false;
    }
    return true;
}

// The samples of a plain (ASCII) map: `count` whole numbers up to maxval
// (bitmaps: each 0 or 1), each a field of its own.
bool CheckPnmSamples(PnmStream* in, std::uint64_t count, std::uint64_t maxval, bool bitmap,
                     std::string* error) {
    std::string token;
    bool cut = false;
    // Stops after `count` samples; what follows them is not looked at.
    for (std::uint64_t i = 0; i < count; ++i) {
        // A failed read also looks like the end of the file to PnmToken, so failed() is asked in
        // order to report the right cause.
        if (!PnmToken(in, &token, &cut)) {
            *error = in->failed() ? std::string("cannot read the file")
                                  : "truncated PNM file (image data: " + std::to_string(i) +
                                        " of " + std::to_string(count) + " samples)";
            return false;
        }
        const bool number = AllDigits(token);
        // Numbers above 65535 saturate at 65536, which exceeds every permitted maxval, so the
        // comparison below catches them too.
        const std::uint64_t value = number ? PnmNumber(token, cut, kMaxPnmValue) : 0;
        // Bitmaps are compared as text, so "01" or a run such as "0110" is refused although it
        // consists of digits. Their maxval is 0 and plays no part.
        if (bitmap ? token != "0" && token != "1" : !number || value > maxval) {
            std::string what;
            if (bitmap)
                what = Shown(token, cut) + " (0 or 1 expected, each on its own)";
            else if (!number)
                what = Shown(token, cut) + ", not a number";
            else
                what = token + (cut ? "..." : "") + ", above the maxval " + std::to_string(maxval);
            *error = "bad PNM data: sample " + std::to_string(i + 1) + " of " +
                     std::to_string(count) + " is " + what;
            return false;
        }
    }
    return true;
}

bool ReadPnm(const ByteSource& src, std::uint64_t fileSize, FileFacts* facts, std::string* error) {
    const char magic = facts->pnmMagic;
    const bool bitmap = magic == '1' || magic == '4';
    const bool floatMap = magic == 'F' || magic == 'f';
    const bool ascii = magic == '1' || magic == '2' || magic == '3';
    const std::uint64_t channels = magic == '3' || magic == '6' || magic == 'F' ? 3 : 1;
    PnmStream in(src, fileSize);
    // Passes over the two magic bytes, which ReadFacts has already checked and stored in pnmMagic.
    in.Get();
    in.Get();
    std::uint64_t width = 0, height = 0, maxval = 0;
    if (!PnmField(&in, "width", kMaxPnmSide, &width, error) ||
        !PnmField(&in, "height", kMaxPnmSide, &height, error))
        return false;
    // Names the field that ends the header for the messages below: the height for bitmaps, the
    // scale for float maps, the maxval for the rest.
    const char* last = "height";
    if (floatMap) {
        if (!PnmScale(&in, error)) return false;
        last = "scale";
    } else if (!bitmap) {
        if (!PnmField(&in, "maxval", kMaxPnmValue, &maxval, error)) return false;
        last = "maxval";
    }
    // The decoder skips the rest of the last field's line. A binary map's data
    // must start right after that field's one white-space byte, so that byte
    // must end the line for both readings to agree; samples after the field
    // of a plain map would be lost (a comment may follow it).
    int c = in.Get();
    if (!ascii && c != '\n') {
        *error = c == -1 ? std::string("truncated PNM file (header)")
                         : std::string("bad PNM header: no line break right after the ") + last;
        return false;
    }
    // Relevant to plain maps, since a binary map has its line break in `c` already. White space
    // may trail the last field and a '#' leads to the comment loop below; a plain bitmap with its
    // first samples on the height's line is refused here.
    while (c != '\n' && c != -1 && c != '#') {
        if (!IsPnmSpace(c)) {
            *error = std::string("bad PNM header: text after the ") + last + " on its line";
            return false;
        }
        c = in.Get();
    }
    while (c != '\n' && c != -1) c = in.Get();
    const std::uint64_t bytes = width * height * channels;  // below 2^64: sides below 2^31
    // Checked before the samples are read, so an oversized plain map is turned away without a long
    // scan. The count is one byte per channel and pixel, whatever the sample size in the file: a
    // packed bitmap counts as one byte per pixel.
    if (bytes > kMaxDecodedBytes) {
        *error = "too large: " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels x " + std::to_string(channels) + " bytes = " + std::to_string(bytes) +
                 " bytes, more than fits in 32 bits";
        return false;
    }
    // The casts lose nothing: the sides are at most 10000000 and the maxval at most 65535. For
    // bitmaps and float maps the maxval stored is 0.
    facts->pnmWidth = static_cast<std::int32_t>(width);
    facts->pnmHeight = static_cast<std::int32_t>(height);
    facts->pnmMaxval = static_cast<std::int32_t>(maxval);
    if (ascii) return CheckPnmSamples(&in, width * height * channels, maxval, bitmap, error);
    // Bytes the file must hold after the header. Bitmap rows are padded to whole bytes, so 10
    // pixels take (10 + 7) / 8 = 2 bytes; float samples take 4 each, and others 2 once the maxval
    // exceeds 255. A 100 x 50 RGB map with maxval 65535 needs 15000 * 2 = 30000.
    std::uint64_t need = 0;
    if (bitmap)
        need = (width + 7) / 8 * height;
    else if (floatMap)
        need = bytes * 4;
    else
        need = bytes * (maxval > 255 ? 2 : 1);
    // Cannot go below zero: a binary map gets here only after its line break was read as a real
    // byte, so the offset is at most the file size. Extra bytes after the samples are accepted.
    const std::uint64_t have = fileSize - in.offset();
    if (have < need) {
        *error = "truncated PNM file (image data: " + std::to_string(have) + " of " +
                 std::to_string(need) + " bytes)";
        return false;
    }
    return true;
}

// The format from the first bytes, then the header of that format.
bool ReadFacts(const ByteSource& src, std::int32_t page, FileFacts* facts, std::string* error) {
    unsigned char m[12] = {0};
    // Files shorter than 12 bytes are read as far as they go, and each signature test below first
    // checks that enough bytes were there.
    const std::size_t have =
        facts->fileSize < sizeof m ? static_cast<std::size_t>(facts->fileSize) : sizeof m;
    if (!src.Read(0, m, have)) {
        *error = std::string("cannot read: ") + std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (have >= 8 && std::memcmp(m, kPng, 8) == 0) {
        // Set before the header is parsed, so after a failure in the format's own reader the
        // caller can still see which format it was.
        facts->format = ImageFileFormat::Png;
    } else if (have >= 3 && m[0] == 0xFF && m[1] == 0xD8 && m[2] == 0xFF) {
        facts->format = ImageFileFormat::Jpeg;
    } else if (have >= 4 &&
               ((m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0) ||
                (m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43)))) {
        facts->format = ImageFileFormat::Tiff;
    } else if (have >= 12 && std::memcmp(m, "RIFF", 4) == 0 && std::memcmp(m + 8, "WEBP", 4) == 0) {
        facts->format = ImageFileFormat::WebP;
    } else if (have >= 3 && m[0] == 'P' && std::strchr("123456fF", m[1]) != nullptr && m[1] != 0 &&
               (m[2] == ' ' || m[2] == '\n' || m[2] == '\r' || m[2] == '\t' || m[2] == '#')) {
        // strchr also finds the terminating zero of its string, hence the separate test that m[1]
        // is not 0. The byte after the magic must be white space or '#', which keeps text that
        // merely starts with "P1" from counting as PNM.
        facts->format = ImageFileFormat::Pnm;
        facts->pnmMagic = static_cast<char>(m[1]);
    } else {
        *error = "not an image file (PNG, JPEG, TIFF, WebP or PNM expected)";
        return false;
    }
    switch (facts->format) {
        case ImageFileFormat::Png:
            return ReadPng(src, facts, error);
        case ImageFileFormat::Jpeg:
            return ReadJpeg(src, facts, error);
        case ImageFileFormat::Tiff:
            return ReadTiff(src, page, facts, error);
        case ImageFileFormat::WebP:
            return ReadWebP(src, facts->fileSize, facts, error);
        case ImageFileFormat::Pnm:
            return ReadPnm(src, facts->fileSize, facts, error);
        default:
            return true;
    }
}

}  // namespace

bool ReadFileFacts(const std::string& path, std::int32_t page, FileFacts* facts,
                   std::string* error) {
    *facts = FileFacts();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *error =
            errno == ENOENT ? "no such file" : std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = "is a directory";
        return false;
    }
    // Tested before opening, because opening a FIFO for reading would wait until someone writes to
    // it.
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on each of the returns below. It is declared before the FileSource
    // that borrows the descriptor, so it is destroyed after it.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    facts->fileSize = static_cast<std::uint64_t>(st.st_size);
    // Caught here so that an empty file gets its own message instead of "not an image file".
    if (facts->fileSize == 0) {
        *error = "empty file";
        return false;
    }
    FileSource src(fd, facts->fileSize);
    return ReadFacts(src, page, facts, error);
}

bool ReadBufferFacts(const std::uint8_t* data, std::size_t size, std::int32_t page,
                     FileFacts* facts, std::string* error) {
    *facts = FileFacts();
    facts->fileSize = size;
    // Both tests come before the MemorySource is made, so the parsers start with at least one real
    // byte. The block is borrowed for the duration of the call.
    if (data == nullptr || size == 0) {
        *error = "empty file";
        return false;
    }
    MemorySource src(data, size);
    return ReadFacts(src, page, facts, error);
}

// Returns string literals, so the caller has nothing to free and may keep the pointer.
const char* FormatName(ImageFileFormat format) {
    switch (format) {
        case ImageFileFormat::Png:
            return "PNG";
        case ImageFileFormat::Jpeg:
            return "JPEG";
        case ImageFileFormat::Tiff:
            return "TIFF";
        case ImageFileFormat::WebP:
            return "WebP";
        case ImageFileFormat::Pnm:
            return "PNM";
        default:
            return "unknown";
    }
}

ImageFileFormat FormatOfExtension(const std::string& ext) {
    std::string e;
    // Lowers ASCII letters by hand, independent of the locale. The extension is expected without
    // its dot: "PNG" matches, ".png" gives Unknown.
    for (char c : ext) e += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (e == "png") return ImageFileFormat::Png;
    if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif") return ImageFileFormat::Jpeg;
    if (e == "tif" || e == "tiff") return ImageFileFormat::Tiff;
    if (e == "webp") return ImageFileFormat::WebP;
    if (e == "pnm" || e == "pbm" || e == "pgm" || e == "ppm" || e == "pfm")
        return ImageFileFormat::Pnm;
    return ImageFileFormat::Unknown;
}

// Unrecognised extensions map to Unknown, so they match no real format but do compare equal to
// Unknown itself.
bool ExtensionNamesFormat(const std::string& ext, ImageFileFormat format) {
    return FormatOfExtension(ext) == format;
}

std::uint32_t RoundedDpi(const FileFacts& facts) {
    // 0 means that there is no usable resolution. The first comparison is written so that a NaN
    // fails it, and the upper bound keeps the rounded value within 32 bits, as converting a larger
    // double would be undefined.
    if (!facts.hasResolution || !(facts.xDpi > 0.0) || facts.xDpi >= 4294967295.0) return 0;
    // Undoes the small loss of metric units: 11811 pixels per metre are 299.9994 dpi, plus 0.5
    // gives 300.4994, and the floor is 300. The vertical resolution is not considered.
    return static_cast<std::uint32_t>(std::floor(facts.xDpi + 0.5));
}
