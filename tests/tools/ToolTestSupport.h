// Support for the tests that run the built programs: a scratch folder, a
// process runner that captures both output streams, autocrop --json's records
// read through nlohmann-json, and image files made and read back through libvips.
#ifndef KEL_TESTS_TOOLS_TOOLTESTSUPPORT_H
#define KEL_TESTS_TOOLS_TOOLTESTSUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/scangen/ScanGenerator.h"

typedef struct _VipsImage VipsImage;

// ---- files and processes ----

// A fresh folder under the system's temporary folder, removed with its
// contents at destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct RunResult {
    int exitCode = -1;  // -1 when ended by a signal
    int signal = 0;     // the signal that ended it, or 0
    std::string out;
    std::string err;
    std::vector<std::string> outLines() const;
    std::vector<std::string> errLines() const;
};

// Runs argv[0] with the arguments and waits for it. Standard input is empty,
// or the file at stdinPath.
RunResult RunProgram(const std::vector<std::string>& argv);
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdinPath);
// The same with standard output on a terminal (a pseudo-terminal the test
// reads as `out`); standard error is a pipe as above.
RunResult RunOnTerminal(const std::vector<std::string>& argv);

// A running child process with captured output (for the interrupt tests).
class Child {
public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    pid_t pid() const { return m_pid; }
    // Reads until standard error holds `text` or the child ends; false on a
    // time-out of `seconds`.
    bool WaitForErr(const std::string& text, double seconds);
    RunResult Wait();

private:
    void Pump(int timeoutMs);
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    RunResult m_result;
};

std::vector<std::string> SplitLines(const std::string& text);
bool FileExists(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::vector<std::string> ListDir(const std::string& dir);  // names, sorted, "." entries too

// The built programs.
std::string AutocropExe();
std::string KelLuaExe();   // "" when not built
std::string PluginPath();  // "" when not built
std::string ExamplesDir();
std::string CorpusDir();

// ---- JSON (autocrop's records, read with nlohmann-json) ----

struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0.0;
    std::string string;
    std::vector<Json> array;
    std::map<std::string, Json> object;

    bool has(const std::string& key) const { return object.count(key) != 0; }
    const Json& operator[](const std::string& key) const;
};

// Parses one JSON text; false with a reason on malformed input.
bool ParseJson(const std::string& text, Json* out, std::string* error);

// ---- images ----

// libvips started once for the test process.
void EnsureVips();

struct Rect {
    std::int64_t left, top, right, bottom;
    bool operator==(const Rect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};
std::string ToString(const Rect& r);

// The lines of autocrop --json output, parsed; a malformed line throws.
std::vector<Json> JsonLines(const std::string& out);
// rect [l, t, r, b] of one --json line (all -1 when it has none).
Rect RectOf(const Json& line);
// autocrop with these arguments (standard input from stdinPath).
RunResult Autocrop(const std::vector<std::string>& args,
                   const std::string& stdinPath = "/dev/null");

// A decoded image: samples as stored (8 or 16 bits), bands as stored.
struct Image {
    std::int32_t width = 0, height = 0, bands = 0;
    bool sixteen = false;
    std::vector<std::uint16_t> samples;  // width * height * bands
    double xres = 0.0;                   // pixels per millimetre as libvips reads it
    std::string loader;                  // "pngload", "tiffload", ...
    std::uint16_t at(std::int32_t x, std::int32_t y, std::int32_t band) const {
        return samples[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(x)) *
                           static_cast<std::size_t>(bands) +
                       static_cast<std::size_t>(band)];
    }
};
bool LoadImage(const std::string& path, Image* out, std::string* error, int page = 0);

// A generated scan (24-bit RGB or 8-bit grey) at `dpi`; a Blank one has dust
// on the glass, so that the detection finds nothing in it.
Scan MakeScan(ScanKind kind, std::uint32_t dpi, std::uint32_t seed, std::int32_t channels,
              std::int32_t photos = 2);

// Wraps raw 8-bit pixels as a libvips image (the caller unrefs it); the
// pixels are copied.
VipsImage* ToVips(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                  std::int32_t bands, std::uint32_t dpi);
VipsImage* ToVips(const Scan& scan);
// Saves with libvips, the options in the file name as libvips takes them
// ("x.png[bitdepth=1]"). Unrefs `image`.
void SaveVips(VipsImage* image, const std::string& pathWithOptions);
// Writes a scan as a PNG storing its resolution.
void SavePng(const Scan& scan, const std::string& path);
// Writes scans of one size as the pages of one TIFF at dpi.
void SaveTiffPages(const std::vector<Scan>& pages, std::uint32_t dpi, const std::string& path);
// The bytes of a PNG file without its pHYs chunk (no resolution stored).
std::string WithoutPhys(const std::string& png);

// ---- hand-made image files (bytes) ----

std::string BigEndian16(std::uint32_t v);
std::string BigEndian32(std::uint32_t v);
std::string LittleEndian16(std::uint32_t v);
std::string LittleEndian32(std::uint32_t v);
// The CRC-32 of PNG chunks and zlib's Adler-32.
std::uint32_t Crc32Of(const std::string& bytes);
std::uint32_t Adler32Of(const std::string& bytes);

// A PNG file as its chunks, in order, after the signature; joined again with
// the CRCs computed. PngChunksOf throws on a file it cannot split.
struct PngChunkBytes {
    std::string type;  // four letters
    std::string data;
};
std::vector<PngChunkBytes> PngChunksOf(const std::string& png);
std::string PngOfChunks(const std::vector<PngChunkBytes>& chunks);
// The image data of a PNG file: its IDAT chunks' data joined (a zlib stream).
std::string PngImageData(const std::string& png);

// A JPEG file (from libvips) with every APP0 ... APP15 segment taken out and
// `segments` (each a whole segment: marker, length, payload) put right after
// the start of image; "SOF" and the rest are kept.
std::string WithJpegAppSegments(const std::string& jpeg, const std::vector<std::string>& segments);
// A JFIF APP0 segment with this density (units 0: aspect ratio, 1: dpi,
// 2: dots per cm).
std::string JfifSegment(int units, std::uint16_t x, std::uint16_t y);
// An APP1 segment of "Exif\0\0" and the TIFF structure.
std::string ExifSegment(const std::string& tiffStructure);
// The width and height fields of a JPEG file's frame header set to these.
std::string WithJpegFrameSize(const std::string& jpeg, std::uint16_t width, std::uint16_t height);

// A little-endian TIFF structure: the header, one IFD at offset 8 with these
// fields (in the order given; the IFD's next offset 0), the values that do
// not fit in their entry after it, then `data`. `value` holds the bytes of
// all of a field's values; a StripOffsets field (273) with an empty value
// is given the offset of `data`.
struct TiffField {
    std::uint16_t tag;
    std::uint16_t type;  // 1 BYTE, 3 SHORT, 4 LONG, 5 RATIONAL, 11 FLOAT, 12 DOUBLE, ...
    std::uint32_t count;
    std::string value;
};
std::string TiffStructure(const std::vector<TiffField>& fields, const std::string& data = "");
// The fields of a grey 8-bit, uncompressed TIFF of width x height pixels in
// one strip of stripBytes bytes (its offset left to TiffStructure).
std::vector<TiffField> GreyTiffFields(std::uint32_t width, std::uint32_t height,
                                      std::uint32_t stripBytes);
// A grey 8-bit, uncompressed, one-strip TIFF of width x height pixels of
// value `grey`, with `extra` fields after the image's own (resolution ones).
std::string GreyTiff(std::uint32_t width, std::uint32_t height, std::uint8_t grey,
                     const std::vector<TiffField>& extra);

// The folders of a command table's row: $D the shared inputs, $O the row's
// own folder; Replace puts them into a command line or a path.
struct Dirs {
    std::string in;
    std::string out;
};
std::string Replace(std::string s, const Dirs& d);

#endif  // KEL_TESTS_TOOLS_TOOLTESTSUPPORT_H
