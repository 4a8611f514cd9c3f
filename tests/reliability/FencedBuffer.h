// A read-only byte buffer that ends exactly at an inaccessible page, so that a
// read past its last byte faults at once, also in builds without sanitizers.
#ifndef KEL_TESTS_RELIABILITY_FENCEDBUFFER_H
#define KEL_TESTS_RELIABILITY_FENCEDBUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FencedBuffer {
public:
    explicit FencedBuffer(const std::vector<std::uint8_t>& bytes) : m_size(bytes.size()) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t body = (m_size + page - 1) / page * page;
        m_mapped = body + page;
        void* p =
            mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            m_base = nullptr;
            return;
        }
        m_base = static_cast<std::uint8_t*>(p);
        m_data = m_base + body - m_size;
        if (m_size != 0) std::memcpy(m_data, bytes.data(), m_size);
        mprotect(m_base, body, PROT_READ);
        mprotect(m_base + body, page, PROT_NONE);
    }
    ~FencedBuffer() {
        if (m_base != nullptr) munmap(m_base, m_mapped);
    }
    FencedBuffer(const FencedBuffer&) = delete;
    FencedBuffer& operator=(const FencedBuffer&) = delete;

    // Null only when the mapping failed.
    const std::uint8_t* data() const { return m_base != nullptr ? m_data : nullptr; }
    std::size_t size() const { return m_size; }

private:
    std::uint8_t* m_base = nullptr;
    std::uint8_t* m_data = nullptr;
    std::size_t m_size;
    std::size_t m_mapped = 0;
};

#endif  // KEL_TESTS_RELIABILITY_FENCEDBUFFER_H
