// The scan as a JPEG file and back, through libjpeg (libjpeg-turbo): what a
// scanner's driver hands over when it saves JPEG.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <vector>

#include "tools/scangen/ItemContent.h"

#if defined(KEL_SCANGEN_HAVE_JPEG)
#include <jpeglib.h>

namespace {

// libjpeg reports errors by calling error_exit; this one jumps back to the
// caller instead of ending the program.
struct JumpError {
    // This member must stay first: info->err points at it alone, and JumpOnError casts that
    // pointer back to the whole JumpError to find jump.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return. The 1 makes the setjmp of Encode or Decode return
// a second time as nonzero, which leads into its cleanup branch.
void JumpOnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JumpError*>(info->err)->jump, 1);
}

// Replaces libjpeg's default, which prints its messages to stderr.
void Silent(j_common_ptr) {}

// Only plain C objects live in these two functions, so that a jump back from
// libjpeg skips no destructor.
bool Encode(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
            std::int32_t channels, std::int32_t quality, unsigned char** file,
            unsigned long* size) {
    jpeg_compress_struct info;
    JumpError error;
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = JumpOnError;
    error.base.output_message = Silent;
    // Set before the first libjpeg call that can fail, since a jump needs a live setjmp in a
    // function that has not yet returned.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    // With *file null and *size 0, libjpeg allocates the buffer with malloc and grows it as
    // needed; the caller frees it.
    jpeg_mem_dest(&info, file, size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = channels;
    info.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Derives its settings from in_color_space, so it comes after that is set. It also resets the
    // DCT method and the quality, so those follow it.
    jpeg_set_defaults(&info);
    info.dct_method = JDCT_ISLOW;
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    // jpeg_write_scanlines advances next_scanline itself.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

bool Decode(const unsigned char* file, unsigned long size, std::int32_t width, std::int32_t height,
            std::int32_t channels, std::uint8_t* pixels) {
    jpeg_decompress_struct info;
    JumpError error;
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = JumpOnError;
    error.base.output_message = Silent;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file, size);
    jpeg_read_header(&info, TRUE);
    // Set after the header is read, which fills in defaults, and before decompression starts,
    // which fixes the output format.
    info.out_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    // pixels has room for exactly width x height x channels bytes, so the file's own size must
    // agree before a row is written.
    if (info.output_width != static_cast<JDIMENSION>(width) ||
        info.output_height != static_cast<JDIMENSION>(height) ||
        info.output_components != channels) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels + info.output_scanline * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

bool JpegAvailable() { return true; }

namespace scangen_detail {

bool StoreAsJpeg(std::int32_t quality, Scan* scan) {
    unsigned char* file = nullptr;
    unsigned long size = 0;
    if (!Encode(scan->pixels.data(), scan->width, scan->height, scan->channels, quality, &file,
                &size)) {
        std::free(file);
        return false;
    }
    std::vector<std::uint8_t> bytes(file, file + size);
    std::free(file);
    // Decoding goes to a second buffer, so that a failure halfway leaves the scan's pixels whole.
    std::vector<std::uint8_t> decoded(scan->pixels.size());
    if (!Decode(bytes.data(), static_cast<unsigned long>(bytes.size()), scan->width, scan->height,
                scan->channels, decoded.data()))
        return false;
    // Both fields change only here, after encoding and decoding have succeeded, so pixels and jpeg
    // stay a matching pair.
    scan->pixels.swap(decoded);
    scan->jpeg.swap(bytes);
    return true;
}

}  // namespace scangen_detail

#else

bool JpegAvailable() { return false; }

namespace scangen_detail {

bool StoreAsJpeg(std::int32_t, Scan*) { return false; }

}  // namespace scangen_detail

#endif
