#include "tools/common/ImageIO.h"

#include <sys/resource.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr double kMillimetresPerInch = 25.4;

std::atomic<bool> g_vipsDetails{true};

// libvips keeps one error buffer per process, shared by all threads, so with
// several files decoding at once its text may belong to another file: then
// only the tool's own words are given.
std::string TakeVipsError() {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::string text = vips_error_buffer();
    vips_error_clear();
    if (!g_vipsDetails.load()) return "";
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    // "VipsForeignLoadPng: ..." reads better without the class name.
    const std::size_t colon = text.find(": ");
    if (text.compare(0, 4, "Vips") == 0 && colon != std::string::npos && colon < 40)
        text = text.substr(colon + 2);
    return text;
}

// " (detail)" or nothing.
std::string Detail() {
    const std::string text = TakeVipsError();
    return text.empty() ? std::string() : " (" + text + ")";
}

void IgnoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Local images of one conversion chain, released together.
class Chain {
public:
    Chain() : m_context(VIPS_OBJECT(vips_image_new())) {
        m_slots = reinterpret_cast<VipsImage**>(vips_object_local_array(m_context, kSlots));
    }
    ~Chain() { g_object_unref(m_context); }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    // The next free slot for an operation's output.
    VipsImage** Next() { return &m_slots[m_used < kSlots - 1 ? m_used++ : m_used]; }

private:
    static constexpr int kSlots = 16;
    VipsObject* m_context;
    VipsImage** m_slots;
    int m_used = 0;
};

class Target {
public:
    explicit Target(int fd) : m_target(vips_target_new_to_descriptor(fd)) {}
    ~Target() {
        if (m_target != nullptr) g_object_unref(m_target);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    VipsTarget* get() const { return m_target; }

private:
    VipsTarget* m_target;
};

VipsForeignTiffCompression TiffCompression(std::int32_t tag) {
    switch (tag) {
        case 4:
            return VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4;
        case 5:
            return VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
        case 7:
            return VIPS_FOREIGN_TIFF_COMPRESSION_JPEG;
        case 8:
        case 32946:
            return VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;
        case 32773:
            return VIPS_FOREIGN_TIFF_COMPRESSION_PACKBITS;
        case 50000:
            return VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD;
        case 1:
            return VIPS_FOREIGN_TIFF_COMPRESSION_NONE;
        default:
            return VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;  // e.g. CCITT G3, old JPEG
    }
}

// Saves `image` through fd as facts.format, in the form facts describes.
bool SaveAs(VipsImage* image, const FileFacts& facts, int quality, int fd, std::string* error) {
    Target target(fd);
    if (target.get() == nullptr) {
        *error = "cannot write the file" + Detail();
        return false;
    }
    int failed = 0;
    switch (facts.format) {
        case ImageFileFormat::Png: {
            if (facts.pngColourType == 3) {
                failed = vips_pngsave_target(image, target.get(), "palette", TRUE, "bitdepth",
                                             facts.pngBitDepth, "dither", 0.0, "Q", 100, nullptr);
                if (failed == 0) break;
                // Without a quantiser in libvips the crop is written as plain colour.
                vips_error_clear();
            }
            const bool lowGrey = facts.pngColourType == 0 && facts.pngBitDepth > 0 &&
                                 facts.pngBitDepth < 8 && image->Bands == 1;
            failed = lowGrey ? vips_pngsave_target(image, target.get(), "bitdepth",
                                                   facts.pngBitDepth, nullptr)
                             : vips_pngsave_target(image, target.get(), nullptr);
            break;
        }
        case ImageFileFormat::Jpeg:
            failed = vips_jpegsave_target(image, target.get(), "Q", quality, nullptr);
            break;
        case ImageFileFormat::Tiff: {
            const bool oneBit = facts.tiffBitsPerSample == 1 && image->Bands == 1;
            VipsForeignTiffCompression compression = TiffCompression(facts.tiffCompression);
            if (compression == VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4 && !oneBit)
                compression = VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;
            const VipsForeignTiffResunit unit =
                facts.perCentimetre ? VIPS_FOREIGN_TIFF_RESUNIT_CM : VIPS_FOREIGN_TIFF_RESUNIT_INCH;
            // An explicit bit depth is taken as given, so it is passed only for 1-bit.
            failed = oneBit ? vips_tiffsave_target(image, target.get(), "compression", compression,
                                                   "resunit", unit, "bitdepth", 1, nullptr)
                            : vips_tiffsave_target(image, target.get(), "compression", compression,
                                                   "Q", quality, "resunit", unit, nullptr);
            break;
        }
        case ImageFileFormat::WebP:
            failed = facts.webpLossless
                         ? vips_webpsave_target(image, target.get(), "lossless", TRUE, nullptr)
                         : vips_webpsave_target(image, target.get(), "Q", quality, nullptr);
            break;
        case ImageFileFormat::Pnm: {
            const char m = facts.pnmMagic;
            VipsForeignPpmFormat kind = VIPS_FOREIGN_PPM_FORMAT_PPM;
            if (m == '1' || m == '4') kind = VIPS_FOREIGN_PPM_FORMAT_PBM;
            if (m == '2' || m == '5') kind = VIPS_FOREIGN_PPM_FORMAT_PGM;
            if (m == 'f' || m == 'F') kind = VIPS_FOREIGN_PPM_FORMAT_PFM;
            const bool ascii = m == '1' || m == '2' || m == '3';
            failed = kind == VIPS_FOREIGN_PPM_FORMAT_PBM
                         ? vips_ppmsave_target(image, target.get(), "format", kind, "ascii", ascii,
                                               "bitdepth", 1, nullptr)
                         : vips_ppmsave_target(image, target.get(), "format", kind, "ascii", ascii,
                                               nullptr);
            break;
        }
        default:
            *error = "no writer for this format";
            return false;
    }
    if (failed != 0) {
        *error = "cannot write the file" + Detail();
        return false;
    }
    return true;
}

bool IsColourSpaceToConvert(VipsInterpretation type) {
    switch (type) {
        case VIPS_INTERPRETATION_LAB:
        case VIPS_INTERPRETATION_LABQ:
        case VIPS_INTERPRETATION_LABS:
        case VIPS_INTERPRETATION_LCH:
        case VIPS_INTERPRETATION_CMC:
        case VIPS_INTERPRETATION_XYZ:
        case VIPS_INTERPRETATION_YXY:
        case VIPS_INTERPRETATION_scRGB:
        case VIPS_INTERPRETATION_HSV:
            return true;
        default:
            return false;
    }
}

// The steps of the conversions below; each adds its operations to `chain`
// and moves `cur` to their result. False with a reason when a step cannot be
// set up.

// CMYK (with its embedded profile, or a generic one) and the CIE spaces to sRGB.
bool ToSrgb(VipsImage** cur, Chain* chain, std::string* error) {
    if (((*cur)->Type != VIPS_INTERPRETATION_CMYK || (*cur)->Bands < 4) &&
        !IsColourSpaceToConvert((*cur)->Type))
        return true;
    VipsImage** next = chain->Next();
    if (vips_colourspace(*cur, next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        *error = "cannot decode the image" + Detail();
        return false;
    }
    *cur = *next;
    return true;
}

// Alpha flattened on white.
bool FlattenOnWhite(VipsImage** cur, Chain* chain, std::string* error) {
    if (!vips_image_hasalpha(*cur)) return true;
    const double maxAlpha = (*cur)->BandFmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
    VipsArrayDouble* white = vips_array_double_newv(1, maxAlpha);
    VipsImage** next = chain->Next();
    const int failed =
        vips_flatten(*cur, next, "background", white, "max_alpha", maxAlpha, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (failed != 0) {
        *error = "cannot decode the image" + Detail();
        return false;
    }
    *cur = *next;
    return true;
}

// Samples to 8 bits, every band alike (PNM: from 0 to the header's maxval,
// which Open has seen the decoder read the same).
bool ToEightBits(VipsImage** cur, const FileFacts& facts, Chain* chain, std::string* error) {
    auto step = [&](int failed) {
        if (failed != 0) {
            *error = "cannot decode the image" + Detail();
            return false;
        }
        return true;
    };
    const int pnmMax = facts.format == ImageFileFormat::Pnm ? facts.pnmMaxval : 0;
    VipsImage** next = nullptr;
    switch ((*cur)->BandFmt) {
        case VIPS_FORMAT_UCHAR:
            if (pnmMax > 0 && pnmMax < 255) {
                next = chain->Next();
                if (!step(vips_linear1(*cur, next, 255.0 / pnmMax, 0.0, "uchar", TRUE, nullptr)))
                    return false;
                *cur = *next;
            }
            break;
        case VIPS_FORMAT_USHORT:
        case VIPS_FORMAT_SHORT:
            next = chain->Next();
            if (pnmMax > 255 && pnmMax < 65535) {
                if (!step(vips_linear1(*cur, next, 255.0 / pnmMax, 0.0, "uchar", TRUE, nullptr)))
                    return false;
            } else if (!step(vips_rshift_const1(*cur, next, 8, nullptr))) {
                return false;
            }
            *cur = *next;
            break;
        case VIPS_FORMAT_UINT:
        case VIPS_FORMAT_INT:
            next = chain->Next();
            if (!step(vips_rshift_const1(*cur, next, 24, nullptr))) return false;
            *cur = *next;
            break;
        case VIPS_FORMAT_FLOAT:
        case VIPS_FORMAT_DOUBLE:
            // Float samples run from 0 to 1.
            next = chain->Next();
            if (!step(vips_linear1(*cur, next, 255.0, 0.0, "uchar", TRUE, nullptr))) return false;
            *cur = *next;
            break;
        case VIPS_FORMAT_CHAR:
            break;
        default:
            *error = "unsupported sample format (complex numbers)";
            return false;
    }
    if ((*cur)->BandFmt != VIPS_FORMAT_UCHAR) {
        next = chain->Next();
        if (!step(vips_cast_uchar(*cur, next, nullptr))) return false;
        *cur = *next;
    }
    return true;
}

// Builds the conversion of `image` into what the detection takes, 8-bit grey
// or RGB (RGB always when forceRgb is set), with its steps held by `chain`.
// libvips evaluates lazily, so nothing is decoded yet: Decode writes the
// result out, detectionChannels() only counts its bands. False with a reason
// when a step cannot be set up.
bool ToDetectionForm(VipsImage* image, const FileFacts& facts, bool forceRgb, Chain* chain,
                     VipsImage** result, std::string* error) {
    VipsImage* cur = image;
    if (!ToSrgb(&cur, chain, error) || !FlattenOnWhite(&cur, chain, error) ||
        !ToEightBits(&cur, facts, chain, error))
        return false;
    auto step = [&](int failed) {
        if (failed != 0) {
            *error = "cannot decode the image" + Detail();
            return false;
        }
        return true;
    };
    // Channels: grey or RGB.
    VipsImage** next = nullptr;
    if (cur->Bands == 2 || cur->Bands > 3) {
        next = chain->Next();
        if (!step(vips_extract_band(cur, next, 0, "n", cur->Bands == 2 ? 1 : 3, nullptr)))
            return false;
        cur = *next;
    }
    if (forceRgb && cur->Bands == 1) {
        VipsImage* three[3] = {cur, cur, cur};
        next = chain->Next();
        if (!step(vips_bandjoin(three, next, 3, nullptr))) return false;
        cur = *next;
    }
    if (cur->Bands != 1 && cur->Bands != 3) {
        *error = "cannot decode the image (" + std::to_string(cur->Bands) + " bands)";
        return false;
    }
    *result = cur;
    return true;
}

// Whether the file holds a two-level image (PNG or TIFF of 1 bit per sample,
// PBM).
bool IsOneBit(const FileFacts& facts) {
    switch (facts.format) {
        case ImageFileFormat::Png:
            return facts.pngColourType == 0 && facts.pngBitDepth == 1;
        case ImageFileFormat::Tiff:
            return facts.tiffBitsPerSample == 1;
        case ImageFileFormat::Pnm:
            return facts.pnmMagic == '1' || facts.pnmMagic == '4';
        default:
            return false;
    }
}

// Whether the file's pixels went through a lossy coding.
bool IsLossy(const FileFacts& facts) {
    return facts.format == ImageFileFormat::Jpeg ||
           (facts.format == ImageFileFormat::Tiff && facts.tiffCompression == 7) ||
           (facts.format == ImageFileFormat::WebP && !facts.webpLossless);
}

// `image`, of the file `source` describes, in the form `format` holds and
// the facts SaveAs writes it by. The source's own format keeps everything.
// Otherwise depth, alpha and two levels are kept where the format has them:
// JPEG takes 8-bit grey or RGB (alpha flattened on white, a two-level image
// as grey), WebP 8 bits with alpha (lossless unless the source was lossy),
// PNM no alpha; PNG keeps 16 bits, alpha and 1-bit grey; TIFF everything
// (deflate, CCITT group 4 for two levels). All but TIFF take CMYK and the
// CIE spaces as sRGB.
bool ToFormat(VipsImage* image, const FileFacts& source, ImageFileFormat format, Chain* chain,
              VipsImage** result, FileFacts* facts, std::string* error) {
    *result = image;
    if (format == ImageFileFormat::Unknown || format == source.format) {
        *facts = source;
        return true;
    }
    *facts = FileFacts();
    facts->format = format;
    facts->perCentimetre = source.perCentimetre;
    const bool oneBit = IsOneBit(source);
    VipsImage* cur = image;
    bool eightBits = false;
    switch (format) {
        case ImageFileFormat::Png:
            facts->pngColourType = oneBit ? 0 : -1;
            facts->pngBitDepth = oneBit ? 1 : 0;
            if (!ToSrgb(&cur, chain, error)) return false;
            break;
        case ImageFileFormat::Jpeg:
            if (!ToDetectionForm(image, source, false, chain, &cur, error)) return false;
            eightBits = true;
            break;
        case ImageFileFormat::Tiff:
            facts->tiffBitsPerSample = oneBit ? 1 : 0;
            facts->tiffCompression = oneBit ? 4 : 8;
            break;
        case ImageFileFormat::WebP:
            facts->webpLossless = !IsLossy(source);
            if (!ToSrgb(&cur, chain, error) || !ToEightBits(&cur, source, chain, error))
                return false;
            eightBits = true;
            break;
        case ImageFileFormat::Pnm:
            if (!ToSrgb(&cur, chain, error) || !FlattenOnWhite(&cur, chain, error)) return false;
            facts->pnmMagic = oneBit ? '4' : cur->Bands == 1 ? '5' : '6';
            break;
        default:
            *error = "no writer for this format";
            return false;
    }
    // Samples reduced to 8 bits are no longer read as 16-bit ones.
    if (eightBits) {
        VipsImage** next = chain->Next();
        if (vips_copy(cur, next, "interpretation",
                      cur->Bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                      nullptr) != 0) {
            *error = "cannot write the file" + Detail();
            return false;
        }
        cur = *next;
    }
    *result = cur;
    return true;
}

// The samples of every band of `image` (of the file `facts` describes) for a
// grey tone of 0 (black) .. 255 (white): the colour bands at that tone on the
// image's scale, CMYK as black ink alone, the CIE spaces as their lightness,
// alpha opaque.
std::vector<double> ToneSamples(VipsImage* image, const FileFacts& facts, double tone) {
    double top = 255.0;
    switch (image->BandFmt) {
        case VIPS_FORMAT_USHORT:
        case VIPS_FORMAT_SHORT:
            top = 65535.0;
            break;
        case VIPS_FORMAT_UINT:
        case VIPS_FORMAT_INT:
            top = 4294967295.0;
            break;
        case VIPS_FORMAT_FLOAT:
        case VIPS_FORMAT_DOUBLE:
            top = 1.0;
            break;
        default:
            break;
    }
    if (facts.format == ImageFileFormat::Pnm && facts.pnmMaxval > 0) top = facts.pnmMaxval;
    const double share = std::clamp(tone, 0.0, 255.0) / 255.0;
    const int alpha = vips_image_hasalpha(image) ? 1 : 0;
    std::vector<double> samples(static_cast<std::size_t>(image->Bands), top * share);
    if (image->Type == VIPS_INTERPRETATION_CMYK && image->Bands - alpha >= 4) {
        for (int b = 0; b < 3; ++b) samples[static_cast<std::size_t>(b)] = 0.0;
        samples[3] = top * (1.0 - share);
    } else if (IsColourSpaceToConvert(image->Type)) {
        std::fill(samples.begin(), samples.end(), 0.0);
        samples[0] = 100.0 * share;
    }
    if (alpha != 0) samples.back() = top;
    return samples;
}

// Writes `image`, made from a file `source` describes, as `format` (see
// ToFormat); the conversion's steps go into `chain`.
bool SaveIn(VipsImage* image, const FileFacts& source, ImageFileFormat format, int quality, int fd,
            Chain* chain, std::string* error) {
    VipsImage* converted = nullptr;
    FileFacts facts;
    if (!ToFormat(image, source, format, chain, &converted, &facts, error)) return false;
    return SaveAs(converted, facts, quality, fd, error);
}

// Whether the decoder read a PNM header as ReadFileFacts did: size, bands and
// maxval.
bool SameAsPnmHeader(VipsImage* image, const FileFacts& facts) {
    const char m = facts.pnmMagic;
    const int bands = m == '3' || m == '6' || m == 'F' ? 3 : 1;
    if (image->Xsize != facts.pnmWidth || image->Ysize != facts.pnmHeight || image->Bands != bands)
        return false;
    if (facts.pnmMaxval == 0) return true;
    // The field's type differs between libvips versions (int or double).
    if (vips_image_get_typeof(image, "ppm-max-value") == 0) return false;
    GValue value = G_VALUE_INIT;
    GValue number = G_VALUE_INIT;
    if (vips_image_get(image, "ppm-max-value", &value) != 0) {
        vips_error_clear();
        return false;
    }
    g_value_init(&number, G_TYPE_DOUBLE);
    const bool same = g_value_transform(&value, &number) &&
                      g_value_get_double(&number) == static_cast<double>(facts.pnmMaxval);
    g_value_unset(&value);
    g_value_unset(&number);
    return same;
}

}  // namespace

bool StartImageIO(const char* argv0, int threads, std::string* error) {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [&] {
        started = VIPS_INIT(argv0) == 0;
        if (started) {
            // Nothing is reused between files; a cache only holds memory and
            // open files.
            vips_cache_set_max(0);
            vips_cache_set_max_mem(0);
            vips_cache_set_max_files(0);
            // Decoder warnings ("error in tile ...") would clutter the tools'
            // one-line reports; failures are reported through the results.
            g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, IgnoreLog, nullptr);
        }
    });
    if (!started) {
        *error = "cannot start libvips" + Detail();
        return false;
    }
    if (threads > 0) vips_concurrency_set(threads);
    return true;
}

void SetImageErrorDetails(bool on) { g_vipsDetails.store(on); }

namespace {

std::atomic<int> g_decodeWorkers{1};

// The lower of a resource limit and `bytes`.
std::uint64_t Limited(int resource, std::uint64_t bytes) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return std::min<std::uint64_t>(bytes, limit.rlim_cur);
    return bytes;
}

}  // namespace

void SetDecodeWorkers(int workers) { g_decodeWorkers.store(std::max(1, workers)); }

std::uint64_t DecodeBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    std::uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) *
                                                           static_cast<std::uint64_t>(pageSize)
                                                     : kMaxDecodedBytes;
    memory = Limited(RLIMIT_DATA, Limited(RLIMIT_AS, memory));
    const std::uint64_t share = memory / 2 / static_cast<std::uint64_t>(g_decodeWorkers.load());
    return std::min(share, kMaxDecodedBytes);
}

bool CheckDecodeSize(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                     std::string* reason) {
    // Sides are below 2^32 and channels few, so the products do not wrap
    // before they are compared.
    const std::uint64_t pixels = width * height;
    const std::uint64_t bytes =
        pixels > UINT64_MAX / std::max<std::uint64_t>(channels, 1) ? UINT64_MAX : pixels * channels;
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    const std::string described = size + " pixels x " + std::to_string(channels) +
                                  " bytes = " + std::to_string(bytes) + " bytes";
    std::string why;
    if (bytes > kMaxDecodedBytes) {
        why = "too large: " + described + ", more than fits in 32 bits";
    } else if (pixels > kMaxDecodedPixels) {
        why = "too large: " + size + " = " + std::to_string(pixels) +
              " pixels, more than the detection takes (" + std::to_string(kMaxDecodedPixels) + ")";
    } else if (bytes > DecodeBudget()) {
        why = "too large: " + described + ", more than the memory one decode may take (" +
              std::to_string(DecodeBudget()) + " bytes)";
    } else {
        return true;
    }
    if (reason != nullptr) *reason = why;
    return false;
}

SourceImage::~SourceImage() {
    if (m_image != nullptr) g_object_unref(m_image);
}

bool SourceImage::Open(const std::string& path, std::int32_t page, std::string* error) {
    if (m_image != nullptr) {
        g_object_unref(m_image);
        m_image = nullptr;
    }
    m_bytes.reset();
    m_path = path;
    // The header is read by hand first: libvips cannot tell whether the file
    // stores a resolution at all (it reports a default for files that store
    // none), and the PNM decoder must not see a header it would misread.
    if (!ReadFileFacts(path, page, &m_facts, error)) return false;
    return Load(page, error);
}

bool SourceImage::OpenBuffer(std::shared_ptr<const std::string> bytes, std::int32_t page,
                             std::string* error) {
    if (m_image != nullptr) {
        g_object_unref(m_image);
        m_image = nullptr;
    }
    m_path.clear();
    m_bytes = std::move(bytes);
    if (!m_bytes) {
        *error = "empty file";
        return false;
    }
    if (!ReadBufferFacts(reinterpret_cast<const std::uint8_t*>(m_bytes->data()), m_bytes->size(),
                         page, &m_facts, error))
        return false;
    return Load(page, error);
}

namespace {

// The format a libvips loader reads, Unknown for the ones the tools do not
// write back.
ImageFileFormat FormatOfLoader(const char* loader) {
    const std::string name = loader != nullptr ? loader : "";
    if (name.compare(0, 18, "VipsForeignLoadPng") == 0) return ImageFileFormat::Png;
    if (name.compare(0, 19, "VipsForeignLoadJpeg") == 0) return ImageFileFormat::Jpeg;
    if (name.compare(0, 19, "VipsForeignLoadTiff") == 0) return ImageFileFormat::Tiff;
    if (name.compare(0, 19, "VipsForeignLoadWebp") == 0) return ImageFileFormat::WebP;
    if (name.compare(0, 18, "VipsForeignLoadPpm") == 0) return ImageFileFormat::Pnm;
    return ImageFileFormat::Unknown;
}

}  // namespace

bool SourceImage::Load(std::int32_t page, std::string* error) {
    if (page > 0 && m_facts.format != ImageFileFormat::Tiff) {
        *error = "page " + std::to_string(page) + " asked for, but a " +
                 FormatName(m_facts.format) + " file has one page";
        return false;
    }
    // libvips' own entry points start it when needed, its loader search does
    // not: a program that opens files without StartImageIO still works.
    std::string notStarted;
    if (!StartImageIO("kel_toolcommon", 0, &notStarted)) {
        *error = notStarted;
        return false;
    }
    // The loader is the one libvips picks for these bytes; it must read the
    // format the header says, since crops are written back in that format.
    const bool inMemory = m_bytes != nullptr;
    auto memorySource = [&]() {
        return vips_source_new_from_memory(m_bytes->data(), m_bytes->size());
    };
    const char* loader = nullptr;
    if (inMemory) {
        VipsSource* source = memorySource();
        loader = source != nullptr ? vips_foreign_find_load_source(source) : nullptr;
        if (source != nullptr) g_object_unref(source);
    } else {
        loader = vips_foreign_find_load(m_path.c_str());
    }
    if (loader == nullptr || FormatOfLoader(loader) != m_facts.format) {
        vips_error_clear();
        *error = std::string("damaged ") + FormatName(m_facts.format) +
                 " file (no decoder takes it as one)";
        return false;
    }
    const VipsAccess access = VIPS_ACCESS_RANDOM;
    const VipsFailOn failOn = VIPS_FAIL_ON_TRUNCATED;
    auto open = [&](std::int32_t which) -> VipsImage* {
        const bool paged = m_facts.format == ImageFileFormat::Tiff;
        if (inMemory) {
            // The image holds its source, which reads the caller's bytes;
            // m_bytes outlives both.
            VipsSource* source = memorySource();
            if (source == nullptr) return nullptr;
            VipsImage* image =
                paged ? vips_image_new_from_source(source, "", "access", access, "fail_on", failOn,
                                                   "page", which, nullptr)
                      : vips_image_new_from_source(source, "", "access", access, "fail_on", failOn,
                                                   nullptr);
            g_object_unref(source);
            return image;
        }
        return paged ? vips_image_new_from_file(m_path.c_str(), "access", access, "fail_on", failOn,
                                                "page", which, nullptr)
                     : vips_image_new_from_file(m_path.c_str(), "access", access, "fail_on", failOn,
                                                nullptr);
    };
    m_image = open(0);
    if (m_image == nullptr) {
        // The reason is ours alone: libvips' text differs with the files
        // decoded beside this one, and a truncated file must read the same
        // whatever the number of workers.
        TakeVipsError();
        *error = std::string("truncated or damaged ") + FormatName(m_facts.format) + " file";
        return false;
    }
    // The page count is the loader's.
    if (m_facts.format == ImageFileFormat::Tiff) {
        m_facts.tiffPages = vips_image_get_n_pages(m_image);
        if (page >= m_facts.tiffPages) {
            *error = "no page " + std::to_string(page) + " (the file has " +
                     std::to_string(m_facts.tiffPages) + ", counted from 0)";
            g_object_unref(m_image);
            m_image = nullptr;
            return false;
        }
        if (page > 0) {
            g_object_unref(m_image);
            m_image = open(page);
            if (m_image == nullptr) {
                TakeVipsError();
                *error = "truncated or damaged TIFF file (page " + std::to_string(page) + ")";
                return false;
            }
        }
    }
    // The resolution is the header reading's, not the loader's: the loaders
    // report a default for files that state none and read some fields
    // otherwise (an EXIF resolution without a unit as pixels per
    // millimetre, a JFIF density of 1 x 1 as 72 dpi).
    if (m_facts.format == ImageFileFormat::Pnm && !SameAsPnmHeader(m_image, m_facts)) {
        *error = "damaged PNM file (the decoder reads its header as " +
                 std::to_string(m_image->Xsize) + " x " + std::to_string(m_image->Ysize) +
                 " pixels, the header says " + std::to_string(m_facts.pnmWidth) + " x " +
                 std::to_string(m_facts.pnmHeight) + ")";
        g_object_unref(m_image);
        m_image = nullptr;
        return false;
    }
    return true;
}

std::int32_t SourceImage::width() const { return m_image ? vips_image_get_width(m_image) : 0; }
std::int32_t SourceImage::height() const { return m_image ? vips_image_get_height(m_image) : 0; }

std::int32_t SourceImage::detectionChannels() const {
    if (m_image == nullptr) return 0;
    Chain chain;
    VipsImage* converted = nullptr;
    std::string error;
    // A conversion that cannot be set up fails in Decode as well; until then
    // the larger count keeps the size check on the safe side.
    if (!ToDetectionForm(m_image, m_facts, false, &chain, &converted, &error)) return 3;
    return converted->Bands;
}

bool SourceImage::Decode(bool forceRgb, PixelBuffer* out, std::string* error) const {
    *out = PixelBuffer();
    if (m_image == nullptr) {
        *error = "no image";
        return false;
    }
    Chain chain;
    VipsImage* cur = nullptr;
    if (!ToDetectionForm(m_image, m_facts, forceRgb, &chain, &cur, error)) return false;
    // The size the header declares, before anything is decoded.
    if (!CheckDecodeSize(static_cast<std::uint64_t>(cur->Xsize),
                         static_cast<std::uint64_t>(cur->Ysize),
                         static_cast<std::uint64_t>(cur->Bands), error))
        return false;
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(cur, &size);
    if (memory == nullptr) {
        TakeVipsError();
        *error = std::string("truncated or damaged ") + FormatName(m_facts.format) +
                 " file (image data)";
        return false;
    }
    out->data =
        std::unique_ptr<std::uint8_t, void (*)(void*)>(static_cast<std::uint8_t*>(memory), g_free);
    out->size = size;
    out->width = cur->Xsize;
    out->height = cur->Ysize;
    out->channels = cur->Bands;
    return true;
}

bool SourceImage::SaveArea(std::int32_t left, std::int32_t top, std::int32_t width,
                           std::int32_t height, double xDpi, double yDpi, ImageFileFormat format,
                           int quality, int fd, std::string* error) const {
    if (m_image == nullptr) {
        *error = "no image";
        return false;
    }
    Chain chain;
    VipsImage** area = chain.Next();
    if (vips_extract_area(m_image, area, left, top, width, height, nullptr) != 0) {
        *error = "cannot crop" + Detail();
        return false;
    }
    VipsImage** tagged = chain.Next();
    if (vips_copy(*area, tagged, "xres", xDpi / kMillimetresPerInch, "yres",
                  yDpi / kMillimetresPerInch, nullptr) != 0) {
        *error = "cannot crop" + Detail();
        return false;
    }
    return SaveIn(*tagged, m_facts, format, quality, fd, &chain, error);
}

bool SourceImage::SaveTurnedArea(double centreX, double centreY, double angleDegrees,
                                 std::int32_t width, std::int32_t height, double fillTone,
                                 double xDpi, double yDpi, ImageFileFormat format, int quality,
                                 int fd, std::string* error) const {
    if (m_image == nullptr) {
        *error = "no image";
        return false;
    }
    if (width < 1 || height < 1) {
        *error = "empty area";
        return false;
    }
    // Output point X = R(-angle) (x - centre) + size / 2: the item's centre
    // lands in the middle of the output and its sides on the output's axes.
    // libvips samples at pixel centres, so the centres are moved by half a
    // pixel on both sides.
    const double turn = -angleDegrees * 3.14159265358979323846 / 180.0;
    const double c = std::cos(turn), s = std::sin(turn);
    VipsInterpolate* bicubic = vips_interpolate_new("bicubic");
    if (bicubic == nullptr) {
        *error = "cannot turn the area" + Detail();
        return false;
    }
    VipsArrayInt* area = vips_array_int_newv(4, 0, 0, width, height);
    const std::vector<double> fill = ToneSamples(m_image, m_facts, fillTone);
    VipsArrayDouble* background = vips_array_double_new(fill.data(), static_cast<int>(fill.size()));
    Chain chain;
    VipsImage** turned = chain.Next();
    const int failed = vips_affine(m_image, turned, c, -s, s, c, "interpolate", bicubic, "oarea",
                                   area, "idx", -centreX + 0.5, "idy", -centreY + 0.5, "odx",
                                   width / 2.0 - 0.5, "ody", height / 2.0 - 0.5, "extend",
                                   VIPS_EXTEND_BACKGROUND, "background", background, nullptr);
    vips_area_unref(VIPS_AREA(background));
    vips_area_unref(VIPS_AREA(area));
    g_object_unref(bicubic);
    if (failed != 0) {
        *error = "cannot turn the area" + Detail();
        return false;
    }
    VipsImage** tagged = chain.Next();
    if (vips_copy(*turned, tagged, "xres", xDpi / kMillimetresPerInch, "yres",
                  yDpi / kMillimetresPerInch, nullptr) != 0) {
        *error = "cannot turn the area" + Detail();
        return false;
    }
    return SaveIn(*tagged, m_facts, format, quality, fd, &chain, error);
}

bool WritePixels(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                 std::int32_t channels, std::uint32_t dpi, ImageFileFormat format, int fd,
                 std::string* error, int quality) {
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             static_cast<std::size_t>(channels);
    VipsImage* raw =
        vips_image_new_from_memory(pixels, size, width, height, channels, VIPS_FORMAT_UCHAR);
    if (raw == nullptr) {
        *error = "cannot write the file" + Detail();
        return false;
    }
    const bool ok = WriteImage(raw, dpi, format, quality, fd, error);
    g_object_unref(raw);
    return ok;
}

bool WriteImage(VipsImage* image, std::uint32_t dpi, ImageFileFormat format, int quality, int fd,
                std::string* error) {
    const double perMm = (dpi > 0 ? dpi : 72) / kMillimetresPerInch;
    VipsImage* tagged = nullptr;
    const int failed =
        vips_copy(image, &tagged, "interpretation",
                  image->Bands == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, "xres",
                  perMm, "yres", perMm, nullptr);
    if (failed != 0) {
        *error = "cannot write the file" + Detail();
        return false;
    }
    FileFacts facts;
    facts.format = format;
    facts.pngColourType = image->Bands == 1 ? 0 : 2;
    facts.pngBitDepth = 8;
    facts.tiffBitsPerSample = 8;
    facts.tiffCompression = 8;
    facts.webpLossless = true;
    facts.pnmMagic = image->Bands == 1 ? '5' : '6';
    const bool ok = SaveAs(tagged, facts, quality, fd, error);
    g_object_unref(tagged);
    return ok;
}
