// A small picture of a scan for people to look at, with the detection's
// findings drawn on it: made, drawn on and written through libvips.
//
// Coordinates given to the drawing functions are source pixels of the scan;
// the preview scales them itself. Pixel centres lie at whole numbers plus one
// half when the origin is the top-left corner of the first pixel, which is
// how item corners are given; rectangles are given by their inclusive pixel
// positions.
#ifndef KEL_TOOLS_COMMON_PREVIEW_H
#define KEL_TOOLS_COMMON_PREVIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/FileFacts.h"
#include "tools/common/Picture.h"

typedef struct _VipsImage VipsImage;

class Preview {
public:
    Preview() = default;
    ~Preview();
    Preview(const Preview&) = delete;
    Preview& operator=(const Preview&) = delete;

    // An RGB preview of 8-bit pixels (channels 1 or 3, rows packed, width x
    // height), its longest side at most maxSide (PreviewSize gives the size),
    // reduced with an averaging filter. False with a reason when memory runs out.
    bool Make(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
              std::int32_t channels, std::int32_t maxSide, std::string* error);

    std::int32_t width() const { return m_width; }
    std::int32_t height() const { return m_height; }
    // Preview pixels per source pixel, across and down.
    double scaleX() const { return m_sx; }
    double scaleY() const { return m_sy; }
    // The line width: the one that reads well at this preview size, or the
    // one set (0 sets it back to that).
    std::int32_t thickness() const;
    void SetThickness(std::int32_t pixels) { m_thickness = pixels; }

    // The outline of the inclusive source box left..right x top..bottom.
    void Box(double left, double top, double right, double bottom, Rgb colour);
    // The closed outline through the points (source coordinates, origin at
    // the top-left corner of the first pixel), in order.
    void Polygon(const double* xs, const double* ys, std::int32_t n, Rgb colour);
    // The same with the origin at the centre of the first pixel, as the
    // detection's working-image corners are given (times `scale` source pixels).
    void Line(double x0, double y0, double x1, double y1, Rgb colour);
    // A number (digits only) in the colour on a white patch, its top-left
    // corner at the source point.
    void Label(const std::string& text, double x, double y, Rgb colour);

    // The preview's pixels, RGB, rows packed. False when there is none.
    bool CopyPixels(std::vector<std::uint8_t>* rgb) const;

    // Writes the preview through fd as PNG, JPEG (at quality), TIFF or WebP,
    // storing dpi.
    bool Save(ImageFileFormat format, std::uint32_t dpi, int quality, int fd,
              std::string* error) const;

private:
    // A line between preview points, thickness() wide.
    void PreviewLine(double x0, double y0, double x1, double y1, Rgb colour);

    VipsImage* m_image = nullptr;  // 3-band 8-bit, in memory, drawn on in place
    std::int32_t m_width = 0;
    std::int32_t m_height = 0;
    double m_sx = 1.0;
    double m_sy = 1.0;
    std::int32_t m_thickness = 0;
};

#endif  // KEL_TOOLS_COMMON_PREVIEW_H
