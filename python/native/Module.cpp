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

// The values CImageAutoCrop::Apply hands to the detection, repeated to check
// the working size before it runs.
constexpr std::uint32_t kWorkingResolution = 75;
constexpr std::uint32_t kMergeDistance = 50;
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

std::uint32_t CheckDpi(const py::handle& dpi) {
    if (PyBool_Check(dpi.ptr()) || PyFloat_Check(dpi.ptr()))
        throw py::type_error("dpi must be a whole number of dots per inch, not " +
                             std::string(Py_TYPE(dpi.ptr())->tp_name));
    py::int_ value;
    try {
        value = py::reinterpret_steal<py::int_>(PyNumber_Index(dpi.ptr()));
        if (!value) throw py::error_already_set();
    } catch (const py::error_already_set&) {
        throw py::type_error("dpi must be a whole number of dots per inch, not " +
                             std::string(Py_TYPE(dpi.ptr())->tp_name));
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0 || v < 1 || static_cast<unsigned long long>(v) > kMax32)
        throw py::value_error("dpi must be from 1 to 4294967295, not " +
                              py::str(value).cast<std::string>());
    return static_cast<std::uint32_t>(v);
}

void CheckMargin(double marginMm) {
    if (!std::isfinite(marginMm))
        throw py::value_error("margin_mm must be a finite number of millimetres");
}

// Checks the array (dtype uint8, shape (h, w) or (h, w, 3), not empty, a byte
// size within 32 bits) and makes the view the detection reads: the array's own
// memory when its pixels lie packed within each row and rows go downwards
// (packedRowsOnly: the rows themselves packed too), otherwise a packed copy.
// Called with the interpreter lock held; the copy is made without it. The
// result holds a reference to the array (a new one when `object` was not an
// array), so it must be destroyed with the lock held.
Pixels TakePixels(const py::object& object, bool packedRowsOnly) {
    // Anything numpy turns into an array (an array itself, a Pillow image, a
    // nested list) is taken, as long as it turns into uint8.
    const py::array image = py::array::ensure(object);
    if (!image) {
        PyErr_Clear();
        throw py::type_error("image must be a numpy array of uint8, not " +
                             std::string(Py_TYPE(object.ptr())->tp_name));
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
    const std::size_t rowBytes = static_cast<std::size_t>(p.width) * p.bytesPerPixel;

    const py::ssize_t sy = image.strides(0);
    const py::ssize_t sx = image.strides(1);
    const py::ssize_t sc = ndim == 3 ? image.strides(2) : 1;
    const auto* base = static_cast<const std::uint8_t*>(image.data());
    const bool pixelsPacked = sc == 1 && sx == static_cast<py::ssize_t>(p.bytesPerPixel);
    const bool rowsDown = sy > 0 && static_cast<std::size_t>(sy) >= rowBytes;
    if (pixelsPacked && (rowsDown || p.height == 1) &&
        (!packedRowsOnly || p.height == 1 || static_cast<std::size_t>(sy) == rowBytes)) {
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

// The refusal of a resolution whose working image (the scan at 75 dpi) the
// detection cannot make, in the caller's terms.
void CheckWorkingSize(const Pixels& p, std::uint32_t dpi, double marginMm) {
    const AutoCropParams params = MakeAutoCropParams(dpi, marginMm);
    WorkingGeometry geometry;
    if (DeriveWorkingGeometry(p.width, p.height, &params, &geometry)) return;
    const double scale = static_cast<double>(dpi) / kWorkingResolution;
    throw py::value_error(
        "a " + std::to_string(p.width) + " x " + std::to_string(p.height) + " image at " +
        std::to_string(dpi) + " dpi makes a working image (the scan at 75 dpi) of about " +
        std::to_string(std::llround(p.width / scale)) + " x " +
        std::to_string(std::llround(p.height / scale)) + " pixels; the detection takes 1 to 2^" +
        std::to_string(kWorkingPixelsLog2) + " pixels");
}

// The native door's rectangle, inverted when nothing was found.
tagIMAGE_RECT DetectRect(const py::object& image, const py::object& dpiObject, double marginMm) {
    const std::uint32_t dpi = CheckDpi(dpiObject);
    CheckMargin(marginMm);
    const Pixels p = TakePixels(image, true);
    CheckWorkingSize(p, dpi, marginMm);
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

py::object Detect(const py::object& image, const py::object& dpi, double marginMm) {
    const tagIMAGE_RECT r = DetectRect(image, dpi, marginMm);
    if (r.left > r.right || r.top > r.bottom) return py::none();
    return py::make_tuple(r.left, r.top, r.right, r.bottom);
}

py::tuple DetectRectTuple(const py::object& image, const py::object& dpi, double marginMm) {
    const tagIMAGE_RECT r = DetectRect(image, dpi, marginMm);
    return py::make_tuple(r.left, r.top, r.right, r.bottom);
}

// (content, (tone, kind), [(corners, angle, box, score, touches_border)], rect)
// with corners ((x, y) x 4) and box and rect (left, top, right, bottom).
py::tuple FindItems(const py::object& image, const py::object& dpiObject, double marginMm) {
    const std::uint32_t dpi = CheckDpi(dpiObject);
    CheckMargin(marginMm);
    const Pixels p = TakePixels(image, false);
    CheckWorkingSize(p, dpi, marginMm);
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
        items.append(py::make_tuple(corners, item.angle,
                                    py::make_tuple(item.left, item.top, item.right, item.bottom),
                                    item.score, item.touchesBorder));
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
    ImageFile(const std::string& path, std::int32_t page) {
        if (page < 0) throw py::value_error("page counts from 0");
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
        "set_detection_threads", [](int n) { kel::SetDetectionThreads(n); }, py::arg("n"),
        "kel::SetDetectionThreads (see kel_autocrop.set_detection_threads).");
    m.def(
        "detection_threads", []() { return kel::DetectionThreads(); },
        "kel::DetectionThreads: the current setting.");
    m.attr("MAX_DETECTION_THREADS") = kel::kMaxDetectionThreads;
#ifdef KEL_HAVE_IMAGE_READER
    py::register_exception<ImageFileError>(m, "ImageFileError", PyExc_OSError);
    py::class_<ImageFile>(m, "ImageFile",
                          "One page of an image file, opened with autocrop's reader (its header "
                          "read, its pixels not yet decoded).")
        .def(py::init<const std::string&, std::int32_t>(), py::arg("path"), py::arg("page") = 0,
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
