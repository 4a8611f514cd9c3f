// kel_autocrop._native: the detection for Python. Arrays are checked here and
// handed to CImageAutoCrop and kel::FindItems with the interpreter lock
// released; the package's __init__ turns the results into Python objects.
// Every refusal is decided before the detection runs, so a detection that
// still fails has run out of memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "AutoCrop/ImageAutoCrop.h"
#include "AutoCrop/Items.h"
#include "AutoCrop/Threads.h"
#include "AutoCrop/pipeline/Pipeline.h"

#ifdef KEL_HAVE_IMAGE_READER
#include "tools/common/FileFacts.h"
#include "tools/common/ImageIO.h"
#endif

namespace py = pybind11;

namespace {

// The byte size every door takes at most (the native class reports sizes in
// 32 bits), and the working image's largest size for the messages.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
constexpr int kWorkingPixelsLog2 = 26;

// Packed pixels ready for the detection: either the caller's array itself
// (rows may be further apart than a row's bytes) or an owned packed copy.
struct Pixels {
    py::object array;  // keeps the pixels alive (numpy's array of what was given)
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerPixel = 0;
    std::size_t stride = 0;  // bytes from one row to the next
    std::vector<std::uint8_t> copy;
};

std::string TypeName(const py::handle& object) { return Py_TYPE(object.ptr())->tp_name; }

// Python's bool and numpy's: an int (or an __index__) to the language, but
// never meant as a count or a resolution.
bool IsBool(const py::handle& object) {
    if (PyBool_Check(object.ptr())) return true;
    // numpy is loaded by the time one of its scalars exists.
    PyObject* numpy = PyImport_GetModule(py::str("numpy").ptr());
    if (numpy == nullptr) {
        PyErr_Clear();
        return false;
    }
    const py::object module = py::reinterpret_steal<py::object>(numpy);
    const py::object type = py::getattr(module, "bool_", py::none());
    return !type.is_none() && py::isinstance(object, type);
}

// A whole number argument (an int or anything with __index__, bools and
// floats refused) within low ... high, or TypeError / ValueError naming it.
long long CheckWholeNumber(const py::handle& object, const char* name, const char* what,
                           long long low, long long high) {
    const std::string refused =
        std::string(name) + " must be " + what + ", not " + TypeName(object);
    if (IsBool(object) || PyFloat_Check(object.ptr())) throw py::type_error(refused);
    const auto value = py::reinterpret_steal<py::int_>(PyNumber_Index(object.ptr()));
    if (!value) {
        PyErr_Clear();
        throw py::type_error(refused);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // A number beyond 64 bits is not printed: it may have more digits than
    // the interpreter turns into text.
    if (overflow != 0 || v < low || v > high)
        throw py::value_error(std::string(name) + " must be from " + std::to_string(low) + " to " +
                              std::to_string(high) +
                              (overflow != 0 ? std::string() : ", not " + std::to_string(v)));
    return v;
}

std::uint32_t CheckDpi(const py::handle& dpi) {
    return static_cast<std::uint32_t>(CheckWholeNumber(
        dpi, "dpi", "a whole number of dots per inch", 1, static_cast<long long>(kMax32)));
}

// A real number of millimetres (an int, a float or anything with __float__;
// bools and text refused), finite.
double CheckMargin(const py::handle& margin) {
    const std::string refused =
        "margin_mm must be a number of millimetres, not " + TypeName(margin);
    if (IsBool(margin) || PyUnicode_Check(margin.ptr()) || PyBytes_Check(margin.ptr()) ||
        PyComplex_Check(margin.ptr()))
        throw py::type_error(refused);
    const double value = PyFloat_AsDouble(margin.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(refused);
    }
    if (!std::isfinite(value))
        throw py::value_error("margin_mm must be a finite number of millimetres");
    return value;
}

// The doors the arrays are taken for: CImageAutoCrop reads packed rows and at
// most kMaxSourcePixels pixels; kel::FindItems reads rows with a stride, over
// a span of at most 32 bits.
enum class Door { Rect, Items };

// The refusal of a resolution whose working image (the scan at 75 dpi) the
// detection cannot make, in the caller's terms.
void CheckWorkingSize(std::uint32_t width, std::uint32_t height, std::uint32_t dpi,
                      double marginMm) {
    const AutoCropParams params = MakeAutoCropParams(dpi, marginMm);
    WorkingGeometry geometry;
    if (DeriveWorkingGeometry(width, height, &params, &geometry)) return;
    const std::string size = "a " + std::to_string(width) + " x " + std::to_string(height) +
                             " image at " + std::to_string(dpi) + " dpi";
    const std::string working =
        std::to_string(geometry.width) + " x " + std::to_string(geometry.height) + " pixels";
    if (geometry.width <= 0 || geometry.height <= 0)
        throw py::value_error(size + " makes an empty working image (the scan at " +
                              std::to_string(kWorkingResolution) + " dpi is " + working +
                              "); the detection takes 1 to 2^" +
                              std::to_string(kWorkingPixelsLog2) + " pixels");
    throw py::value_error(size + " makes a working image (the scan at " +
                          std::to_string(kWorkingResolution) + " dpi) of " + working +
                          "; the detection takes 1 to 2^" + std::to_string(kWorkingPixelsLog2) +
                          " pixels");
}

// Checks the array (dtype uint8, shape (h, w) or (h, w, 3), not empty) and
// every size the door refuses (a byte size above 32 bits, a working image at
// dpi that is empty or above 2^26 pixels; for Rect more than kMaxSourcePixels
// pixels), all from its shape alone, then makes the view the detection reads:
// the array's own memory when its pixels lie packed within each row and rows
// go downwards (for Rect the rows themselves packed too, for Items a span
// within 32 bits), otherwise a packed copy. So nothing is copied for an array
// that is refused, however large the view (a broadcast one costs no memory).
// Called with the interpreter lock held; the copy is made without it. The
// result holds a reference to the array (a new one when `object` was not an
// array), so it must be destroyed with the lock held.
Pixels TakePixels(const py::object& object, Door door, std::uint32_t dpi, double marginMm) {
    // Anything numpy turns into an array (an array itself, a Pillow image, a
    // nested list) is taken, as long as it turns into uint8.
    const py::array image = py::array::ensure(object);
    if (!image) {
        PyErr_Clear();
        throw py::type_error("image must be a numpy array of uint8, not " + TypeName(object));
    }
    if (image.dtype().kind() != 'u' || image.dtype().itemsize() != 1)
        throw py::type_error("image must be a numpy array of uint8, not " +
                             py::str(image.dtype()).cast<std::string>());
    const py::ssize_t ndim = image.ndim();
    if (ndim != 2 && !(ndim == 3 && image.shape(2) == 3))
        throw py::value_error(
            "image must have the shape (height, width, 3) for RGB or (height, width) for grey, "
            "not " +
            py::str(py::handle(image).attr("shape")).cast<std::string>());
    const py::ssize_t h = image.shape(0);
    const py::ssize_t w = image.shape(1);
    if (h == 0 || w == 0) throw py::value_error("image is empty (a width or height of 0)");
    Pixels p;
    p.array = image;
    p.bytesPerPixel = ndim == 3 ? 3u : 1u;
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * p.bytesPerPixel;
    if (bytes > kMax32)
        throw py::value_error("image too large: " + std::to_string(w) + " x " + std::to_string(h) +
                              " pixels x " + std::to_string(p.bytesPerPixel) + " bytes = " +
                              std::to_string(bytes) + " bytes, more than fits in 32 bits");
    p.width = static_cast<std::uint32_t>(w);
    p.height = static_cast<std::uint32_t>(h);
    CheckWorkingSize(p.width, p.height, dpi, marginMm);
    const std::uint64_t pixels = static_cast<std::uint64_t>(p.width) * p.height;
    if (door == Door::Rect && pixels > kMaxSourcePixels)
        throw py::value_error("image too large: " + std::to_string(w) + " x " + std::to_string(h) +
                              " = " + std::to_string(pixels) +
                              " pixels, more than the detection's 2^31 - 1");
    const std::size_t rowBytes = static_cast<std::size_t>(p.width) * p.bytesPerPixel;

    const py::ssize_t sy = image.strides(0);
    const py::ssize_t sx = image.strides(1);
    const py::ssize_t sc = ndim == 3 ? image.strides(2) : 1;
    const auto* base = static_cast<const std::uint8_t*>(image.data());
    const bool pixelsPacked = sc == 1 && sx == static_cast<py::ssize_t>(p.bytesPerPixel);
    const bool rowsDown = sy > 0 && static_cast<std::size_t>(sy) >= rowBytes;
    // For Items, rows far apart are taken as they are while the span from the
    // first pixel to the last fits in 32 bits; beyond it the packed copy does.
    // (A row stride within 32 bits keeps the product within 64.)
    const bool strideFits = sy > 0 && static_cast<std::uint64_t>(sy) <= kMax32;
    const bool spanFits =
        strideFits &&
        (static_cast<std::uint64_t>(p.height) - 1) * static_cast<std::uint64_t>(sy) + rowBytes <=
            kMax32;
    const bool rowsFit = door == Door::Rect ? static_cast<std::size_t>(sy) == rowBytes : spanFits;
    const bool rowsTaken = p.height == 1 || (rowsDown && rowsFit);
    if (pixelsPacked && rowsTaken) {
        p.data = base;
        p.stride = p.height == 1 ? rowBytes : static_cast<std::size_t>(sy);
        return p;
    }
    {
        py::gil_scoped_release unlocked;
        p.copy.resize(static_cast<std::size_t>(bytes));  // std::bad_alloc: MemoryError
        std::uint8_t* out = p.copy.data();
        for (py::ssize_t y = 0; y < h; ++y) {
            const std::uint8_t* row = base + y * sy;
            if (pixelsPacked) {
                std::memcpy(out, row, rowBytes);
                out += rowBytes;
                continue;
            }
            for (py::ssize_t x = 0; x < w; ++x) {
                const std::uint8_t* px = row + x * sx;
                for (std::uint32_t c = 0; c < p.bytesPerPixel; ++c) *out++ = px[c * sc];
            }
        }
    }
    p.data = p.copy.data();
    p.stride = rowBytes;
    return p;
}

// The native door's rectangle, inverted when nothing was found.
tagIMAGE_RECT DetectRect(const py::object& image, const py::object& dpiObject,
                         const py::object& marginObject) {
    const std::uint32_t dpi = CheckDpi(dpiObject);
    const double marginMm = CheckMargin(marginObject);
    const Pixels p = TakePixels(image, Door::Rect, dpi, marginMm);
    CImageAutoCrop crop;
    if (!crop.Create(static_cast<unsigned char>(p.bytesPerPixel), dpi, marginMm))
        throw py::value_error("the detection refused its configuration (" + std::to_string(dpi) +
                              " dpi, " + std::to_string(marginMm) + " mm)");
    unsigned long size = 0;
    {
        py::gil_scoped_release unlocked;
        size = crop.Apply(p.data, p.width, p.height);
    }
    // Everything Apply refuses was refused above: a failed run is memory.
    if (size == 0) throw std::bad_alloc();
    return crop.getBBox();
}

py::object Detect(const py::object& image, const py::object& dpi, const py::object& marginMm) {
    const tagIMAGE_RECT r = DetectRect(image, dpi, marginMm);
    if (r.left > r.right || r.top > r.bottom) return py::none();
    return py::make_tuple(r.left, r.top, r.right, r.bottom);
}

py::tuple DetectRectTuple(const py::object& image, const py::object& dpi,
                          const py::object& marginMm) {
    const tagIMAGE_RECT r = DetectRect(image, dpi, marginMm);
    return py::make_tuple(r.left, r.top, r.right, r.bottom);
}

// (content, (tone, kind), [(corners, angle, box, score, touches_border, basis)], rect)
// with corners ((x, y) x 4) and box and rect (left, top, right, bottom).
py::tuple FindItems(const py::object& image, const py::object& dpiObject,
                    const py::object& marginObject) {
    const std::uint32_t dpi = CheckDpi(dpiObject);
    const double marginMm = CheckMargin(marginObject);
    const Pixels p = TakePixels(image, Door::Items, dpi, marginMm);
    kel::ImageView view;
    view.pixels = p.data;
    view.width = p.width;
    view.height = p.height;
    view.bytesPerPixel = p.bytesPerPixel;
    view.stride = p.stride;
    kel::ItemsOptions options;
    options.marginMm = marginMm;
    kel::ItemsResult result;
    {
        py::gil_scoped_release unlocked;
        result = kel::FindItems(view, dpi, options);
    }
    if (result.status == kel::ItemsStatus::OutOfMemory) throw std::bad_alloc();
    if (result.status != kel::ItemsStatus::Ok)
        throw py::value_error("the items detection refused this image (" + std::to_string(p.width) +
                              " x " + std::to_string(p.height) + " pixels at " +
                              std::to_string(dpi) + " dpi)");
    py::list items;
    for (const kel::Item& item : result.items) {
        py::tuple corners(4);
        for (std::size_t i = 0; i < 4; ++i)
            corners[i] = py::make_tuple(item.corners[i].x, item.corners[i].y);
        items.append(py::make_tuple(
            corners, item.angle, py::make_tuple(item.left, item.top, item.right, item.bottom),
            item.score, item.touchesBorder, kel::ItemBasisName(item.basis)));
    }
    const IMAGE_RECT& r = result.rect;
    return py::make_tuple(kel::ContentName(result.content),
                          py::make_tuple(result.lid.tone, kel::LidKindName(result.lid.kind)), items,
                          py::make_tuple(r.left, r.top, r.right, r.bottom));
}

#ifdef KEL_HAVE_IMAGE_READER

// A failure to open or decode a file, with the tools' own reason.
struct ImageFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void StartReader() {
    static bool started = false;
    if (started) return;
    std::string error;
    // One libvips thread per operation: the caller's own threads (or a
    // cluster's workers) give the parallelism.
    if (!StartImageIO("kel_autocrop", 1, &error)) throw ImageFileError(error);
    started = true;
}

// One page of an image file, opened: its size, stored resolution and format.
class ImageFile {
public:
    // path: the name as bytes (or text); a NUL byte in it is refused as the
    // interpreter's own file functions refuse it, since the name would end there.
    ImageFile(const std::string& path, const py::object& pageObject) {
        if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
        const auto page = static_cast<std::int32_t>(
            CheckWholeNumber(pageObject, "page", "a whole number of pages counted from 0", 0,
                             std::numeric_limits<std::int32_t>::max()));
        StartReader();
        std::string error;
        bool opened = false;
        {
            py::gil_scoped_release unlocked;
            opened = m_source.Open(path, page, &error);
        }
        if (!opened) throw ImageFileError(error);
    }

    std::int32_t width() const { return m_source.width(); }
    std::int32_t height() const { return m_source.height(); }
    std::int32_t channels() const { return m_source.detectionChannels(); }
    py::object dpi() const {
        const std::uint32_t dpi = RoundedDpi(m_source.facts());
        return dpi == 0 ? py::object(py::none()) : py::object(py::int_(dpi));
    }
    std::string format() const { return FormatName(m_source.facts().format); }

    py::array Read() const {
        auto pixels = std::make_unique<PixelBuffer>();
        std::string error;
        bool decoded = false;
        {
            py::gil_scoped_release unlocked;
            decoded = m_source.Decode(false, pixels.get(), &error);
        }
        if (!decoded) throw ImageFileError(error);
        std::uint8_t* data = pixels->data.get();
        const py::ssize_t h = pixels->height;
        const py::ssize_t w = pixels->width;
        const py::ssize_t c = pixels->channels;
        py::capsule owner(pixels.release(), [](void* p) { delete static_cast<PixelBuffer*>(p); });
        if (c == 1)
            return py::array(py::dtype::of<std::uint8_t>(), {h, w}, {w, py::ssize_t{1}}, data,
                             owner);
        return py::array(py::dtype::of<std::uint8_t>(), {h, w, c}, {w * c, c, py::ssize_t{1}}, data,
                         owner);
    }

private:
    SourceImage m_source;
};

#endif

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The kel_AutoCrop detection on numpy arrays (use the kel_autocrop package).";
    m.def("detect", &Detect, py::arg("image"), py::arg("dpi"), py::arg("margin_mm") = 2.0,
          "The native detection's rectangle (left, top, right, bottom), or None.");
    m.def("detect_rect", &DetectRectTuple, py::arg("image"), py::arg("dpi"),
          py::arg("margin_mm") = 2.0,
          "detect's rectangle as CImageAutoCrop stores it: inverted (left > right) when no "
          "content was found.");
    m.def("find_items", &FindItems, py::arg("image"), py::arg("dpi"), py::arg("margin_mm") = 2.0,
          "The items detection's result as plain tuples (see kel_autocrop.find_items).");
    m.def(
        "working_size",
        [](const py::object& width, const py::object& height, const py::object& dpi) {
            const auto w = static_cast<std::uint32_t>(CheckWholeNumber(
                width, "width", "a whole number of pixels", 1, static_cast<long long>(kMax32)));
            const auto h = static_cast<std::uint32_t>(CheckWholeNumber(
                height, "height", "a whole number of pixels", 1, static_cast<long long>(kMax32)));
            const AutoCropParams params = MakeAutoCropParams(CheckDpi(dpi), 0.0);
            WorkingGeometry geometry;
            const bool taken = DeriveWorkingGeometry(w, h, &params, &geometry);
            return py::make_tuple(geometry.width, geometry.height, taken);
        },
        py::arg("width"), py::arg("height"), py::arg("dpi"),
        "(width, height, taken): the working image (the scan at 75 dpi) of a width x height "
        "scan at dpi, and whether the detection takes it (not empty, at most 2^26 pixels).");
    m.def(
        "set_detection_threads",
        [](const py::object& n) {
            kel::SetDetectionThreads(static_cast<int>(CheckWholeNumber(
                n, "n", "a whole number of threads", 1, kel::kMaxDetectionThreads)));
        },
        py::arg("n"), "kel::SetDetectionThreads (see kel_autocrop.set_detection_threads).");
    m.def(
        "detection_threads", []() { return kel::DetectionThreads(); },
        "kel::DetectionThreads: the current setting.");
    m.attr("MAX_DETECTION_THREADS") = kel::kMaxDetectionThreads;
    m.attr("MAX_SOURCE_PIXELS") = kMaxSourcePixels;
#ifdef KEL_HAVE_IMAGE_READER
    py::register_exception<ImageFileError>(m, "ImageFileError", PyExc_OSError);
    py::class_<ImageFile>(m, "ImageFile",
                          "One page of an image file, opened with autocrop's reader (its header "
                          "read, its pixels not yet decoded).")
        .def(py::init<const std::string&, const py::object&>(), py::arg("path"),
             py::arg("page") = 0,
             "Opens page `page` (from 0) of the file; ImageFileError with the reason.")
        .def_property_readonly("width", &ImageFile::width, "Pixels per row.")
        .def_property_readonly("height", &ImageFile::height, "Rows.")
        .def_property_readonly("channels", &ImageFile::channels,
                               "1 (grey) or 3 (RGB): the channels read() gives.")
        .def_property_readonly("dpi", &ImageFile::dpi,
                               "The stored resolution rounded to a whole dpi, None when the file "
                               "stores none.")
        .def_property_readonly("format", &ImageFile::format,
                               "\"PNG\", \"JPEG\", \"TIFF\", \"WebP\" or \"PNM\".")
        .def("read", &ImageFile::Read,
             "Decodes the pixels into a uint8 array, (height, width) or (height, width, 3), "
             "as autocrop hands them to the detection; ImageFileError when the data is "
             "truncated or damaged.");
    m.attr("HAVE_IMAGE_READER") = true;
#else
    m.attr("HAVE_IMAGE_READER") = false;
#endif
}
