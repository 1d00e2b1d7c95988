/*
 * Converts two I420 frames of equal size into the left and right halves of one RGB buffer, then
 * has libpng write that buffer as a single picture. All pixel work is finished before the file is
 * opened. Any libpng error jumps back to one cleanup branch, which removes the partial file.
 */
#include "host/snapshot.h"

#include <libyuv/convert_argb.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "exchange/frame_layout.h"
#include "platform/platform.h"

namespace host {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// `rgb` is the top left corner of one half, while `stride` spans both halves, so each row written
// skips over the other frame's pixels.
void ToRgb(const uint8_t* frame, int32_t width, int32_t height, uint8_t* rgb, int stride) {
  const uint8_t* y = frame;
  const uint8_t* u = y + static_cast<size_t>(width) * height;
  const uint8_t* v =
      u + static_cast<size_t>(exchange::ChromaWidth(width)) * exchange::ChromaHeight(height);
  int chromaStride = exchange::ChromaWidth(width);
  // libyuv's RAW is R, G, B in memory order, as PNG wants it.
  libyuv::I420ToRAW(y, width, u, chromaStride, v, chromaStride, rgb, stride, width, height);
}

// libpng reports fatal errors here; longjmp brings them back to one place.
void PngError(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
// Without a handler of its own, libpng would print warnings to stderr.
void PngWarning(png_structp, png_const_charp) {}

}  // namespace

int WriteSideBySidePng(const std::string& file, const uint8_t* before, const uint8_t* after,
                       int32_t width, int32_t height, std::string* error) {
  // At width 4 a row takes 24 bytes: `before` fills bytes 0 to 11, `after` 12 to 23.
  const int stride = 2 * width * 3;
  std::vector<uint8_t> rgb(static_cast<size_t>(stride) * height);
  ToRgb(before, width, height, rgb.data(), stride);
  ToRgb(after, width, height, rgb.data() + width * 3, stride);
  std::vector<png_bytep> rows(height);
  for (int32_t row = 0; row < height; ++row)
    rows[row] = rgb.data() + static_cast<size_t>(row) * stride;

  std::unique_ptr<FILE, FileCloser> out(platform::OpenFile(file, "wb"));
  if (!out) {
    *error = "cannot write the snapshot " + file + ": " + std::strerror(errno);
    return -1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *error = "cannot write the snapshot " + file + ": out of memory";
    return -1;
  }
  // The buffers and `out` are constructed above this point, so the jump skips no destructor, and
  // `png` and `info` still hold their values.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    out.reset();
    platform::RemoveFile(file);
    *error = "cannot write the snapshot " + file;
    return -1;
  }
  png_init_io(png, out.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(2 * width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  // Pushes out buffered bytes while a failure can still be reported; FileCloser ignores what
  // fclose returns.
  if (std::fflush(out.get()) != 0 || std::ferror(out.get())) {
    out.reset();
    platform::RemoveFile(file);
    *error = "cannot write the snapshot " + file;
    return -1;
  }
  return 0;
}

}  // namespace host
