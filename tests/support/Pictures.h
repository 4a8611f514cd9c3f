// Tiny drawn fixtures: pictures written as strings, one string per row.
#ifndef KEL_TESTS_SUPPORT_PICTURES_H
#define KEL_TESTS_SUPPORT_PICTURES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct Picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Each character of rows is one pixel: `on` becomes onValue, anything else
// offValue. Defaults draw a foreground map ('#' = 0 foreground, '.' = 255).
inline Picture FromStrings(const std::vector<std::string>& rows, char on = '#',
                           std::uint8_t onValue = 0, std::uint8_t offValue = 255) {
    Picture p;
    p.height = static_cast<std::int32_t>(rows.size());
    p.width = rows.empty() ? 0 : static_cast<std::int32_t>(rows[0].size());
    p.pixels.reserve(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
    for (const std::string& row : rows)
        for (char c : row) p.pixels.push_back(c == on ? onValue : offValue);
    return p;
}

// A foreground map drawn in code: 255 background, Block() paints 0.
struct Canvas {
    std::int32_t width, height;
    std::vector<std::uint8_t> pixels;
    Canvas(std::int32_t w, std::int32_t h)
        : width(w),
          height(h),
          pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 255) {}
    void Set(std::int32_t x, std::int32_t y) {
        pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)] = 0;
    }
    Canvas& Block(std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h) {
        for (std::int32_t y = y0; y < y0 + h; ++y)
            for (std::int32_t x = x0; x < x0 + w; ++x) Set(x, y);
        return *this;
    }
};

// The inverse, for failure messages: value `onValue` prints as '#', others '.'.
inline std::string ToStrings(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                             std::uint8_t onValue = 0) {
    std::string s;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x)
            s += pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                        static_cast<std::size_t>(x)] == onValue
                     ? '#'
                     : '.';
        s += '\n';
    }
    return s;
}

// Labels printed one character each: 0 '.', 1..9 digits, then letters.
inline std::string LabelsToStrings(const std::uint32_t* labels, std::int32_t width,
                                   std::int32_t height) {
    static const char kDigits[] = "123456789abcdefghijklmnopqrstuvwxyz";
    std::string s;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const std::uint32_t v =
                labels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)];
            s += v == 0 ? '.' : (v <= 35 ? kDigits[v - 1] : '*');
        }
        s += '\n';
    }
    return s;
}

// A buffer with guard bytes on both sides, to prove a stage writes only inside.
template <class T>
struct Guarded {
    static constexpr std::size_t kGuard = 64;
    explicit Guarded(std::size_t n, T fill = T(), T guard = T(0x5A))
        : storage(n + 2 * kGuard, guard), size(n), guardValue(guard) {
        for (std::size_t i = 0; i < n; ++i) storage[kGuard + i] = fill;
    }
    T* data() { return storage.data() + kGuard; }
    bool GuardsIntact() const {
        for (std::size_t i = 0; i < kGuard; ++i)
            if (storage[i] != guardValue || storage[kGuard + size + i] != guardValue) return false;
        return true;
    }
    std::vector<T> storage;
    std::size_t size;
    T guardValue;
};

#endif  // KEL_TESTS_SUPPORT_PICTURES_H
