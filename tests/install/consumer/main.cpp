// A program outside the tree: finds a dark rectangle on a white 24-bit page.
#include <AutoCrop/ImageAutoCrop.h>

#include <cstdio>
#include <vector>

// The exit code tells which step failed: 1 for Create, 2 for Apply, 3 for a box that cuts into the
// rectangle.
int main() {
    const unsigned long w = 600, h = 800;
    std::vector<unsigned char> px(w * h * 3, 255);
    for (unsigned long y = 200; y < 500; ++y)
        for (unsigned long x = 100; x < 400; ++x)
            for (int c = 0; c < 3; ++c) px[(y * w + x) * 3 + c] = 30;
    CImageAutoCrop crop;
    if (!crop.Create(3, 150, 2.0)) return 1;
    // Success is the full byte count, here 600 * 800 * 3 = 1440000.
    if (crop.Apply(px.data(), w, h) != w * h * 3) return 2;
    const tagIMAGE_RECT& r = crop.getBBox();
    std::printf("%lu %lu %lu %lu\n", static_cast<unsigned long>(r.left),
                static_cast<unsigned long>(r.top), static_cast<unsigned long>(r.right),
                static_cast<unsigned long>(r.bottom));
    // A larger box passes; 399 and 499 are the last dark column and row.
    return (r.left <= 100 && r.top <= 200 && r.right >= 399 && r.bottom >= 499) ? 0 : 3;
}
