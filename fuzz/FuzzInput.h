// Reads a fuzzer's byte string as a sequence of small values. Past the end
// every value is 0, so any input decodes to something.
#ifndef KEL_FUZZ_FUZZINPUT_H
#define KEL_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    std::uint16_t U16() {
        const std::uint16_t lo = U8();
        return static_cast<std::uint16_t>(lo | (U8() << 8));
    }
    std::uint32_t U32() {
        const std::uint32_t lo = U16();
        return lo | (static_cast<std::uint32_t>(U16()) << 16);
    }
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    // Any bit pattern: NaN, infinities, subnormals and huge values included.
    double RawDouble() {
        std::uint64_t bits = U32();
        bits |= static_cast<std::uint64_t>(U32()) << 32;
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    bool empty() const { return m_pos >= m_size; }
    std::size_t remaining() const { return m_pos < m_size ? m_size - m_pos : 0; }
    const std::uint8_t* rest() const { return m_data + (m_pos < m_size ? m_pos : m_size); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// The sanitizers' own report line ("SUMMARY: ..."): it reaches the log also
// when the fuzzer runs with standard error closed (-close_fd_mask=2).
extern "C" void __sanitizer_report_error_summary(const char* summary) __attribute__((weak));

// Ends the run so that the fuzzer records the input: an invariant was broken.
#define KEL_FUZZ_CHECK(condition)                                             \
    do {                                                                      \
        if (!(condition)) KelFuzzCheckFailed(__FILE__, __LINE__, #condition); \
    } while (0)

[[noreturn]] inline void KelFuzzCheckFailed(const char* file, int line, const char* condition) {
    char text[512];
    std::snprintf(text, sizeof text, "%s:%d: check failed: %s", file, line, condition);
    std::fprintf(stderr, "%s\n", text);
    if (__sanitizer_report_error_summary != nullptr) __sanitizer_report_error_summary(text);
    std::abort();
}

#endif  // KEL_FUZZ_FUZZINPUT_H
