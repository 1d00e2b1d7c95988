#include "background/picture_decoders.h"

// clang-format off
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <sstream>
#include <string>

#include "log/log_file.h"
#include "text/printable_text.h"

namespace background {
namespace {

// The functions below that call setjmp keep everything they allocate in these records, which
// live in their caller's frame: a longjmp then skips no destructor and loses no pointer, and
// the record's destructor is the one cleanup path for success and failure alike.

void LogText(const std::ostringstream& line) {
  const std::string text = line.str();
  logging::LogFile::Instance().Write(0, text.data(), static_cast<int32_t>(text.size()));
}

bool WithinLimits(uint32_t width, uint32_t height, int64_t maxPixels) {
  return width > 0 && height > 0 && width <= uint32_t{kMaxPictureSide} &&
         height <= uint32_t{kMaxPictureSide} && int64_t{width} * height <= maxPixels;
}

// The line that says why a decoded size of `width` x `height` is refused; `at` names the
// reduced scale it was tried at, if any.
void LogRefusal(uint32_t width, uint32_t height, int64_t maxPixels, const std::string& at) {
  std::ostringstream line;
  line << " picture refused: " << width << "x" << height << " pixels" << at;
  if (width == 0 || height == 0) {
    line << ", none to show.";
  } else if (width > uint32_t{kMaxPictureSide} || height > uint32_t{kMaxPictureSide}) {
    line << ", a side above " << kMaxPictureSide << ".";
  } else {
    line << ", more than " << maxPixels << ".";
  }
  LogText(line);
}

// False, with a line that says why, for a size the decoders refuse.
bool FitsLimits(uint32_t width, uint32_t height, int64_t maxPixels) {
  if (WithinLimits(width, height, maxPixels)) return true;
  LogRefusal(width, height, maxPixels, "");
  return false;
}

// What libpng or libjpeg says about one picture, each message on a line of its own, escaped
// and shortened; a picture that makes the library talk on gets a count of the rest instead.
class LibraryMessages {
 public:
  explicit LibraryMessages(const char* library) : library_(library) {}
  ~LibraryMessages() {
    if (dropped_ == 0) return;
    std::ostringstream line;
    line << " " << library_ << ": " << dropped_ << " more messages not logged.";
    LogText(line);
  }
  LibraryMessages(const LibraryMessages&) = delete;
  LibraryMessages& operator=(const LibraryMessages&) = delete;

  void Add(const char* message) {
    if (logged_ == kMaxLines) {
      ++dropped_;
      return;
    }
    ++logged_;
    std::ostringstream line;
    line << " " << library_ << ": "
         << text::PrintableText(message, strnlen(message, kMaxMessageBytes), kMaxMessageBytes);
    LogText(line);
  }

 private:
  // Enough for a warning or two and the error that ends the decode.
  static constexpr int kMaxLines = 4;
  // Both libraries' own messages are shorter (libjpeg's JMSG_LENGTH_MAX is 200).
  static constexpr size_t kMaxMessageBytes = 200;

  const char* library_;
  int logged_ = 0;
  int dropped_ = 0;
};

struct PngRead {
  LibraryMessages messages{"libpng"};
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytepp rows = nullptr;
  uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;  // after expansion, as the log line reports it

  ~PngRead() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    free(rows);
    free(pixels);
  }
};

// Channels of the picture once palette and transparency are expanded (grey stays grey).
int ExpandedChannels(png_const_structp png, png_const_infop info) {
  const int colorType = png_get_color_type(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE:
    case PNG_COLOR_TYPE_RGB:
      return transparency ? 4 : 3;
    case PNG_COLOR_TYPE_GRAY:
      return transparency ? 2 : 1;
    default:
      return png_get_channels(png, info);
  }
}

void LogPngWarning(png_structp png, png_const_charp message) {
  static_cast<LibraryMessages*>(png_get_error_ptr(png))->Add(message);
}

// Must not return: back to the recovery point of ReadPng.
void LogPngErrorAndJump(png_structp png, png_const_charp message) {
  LogPngWarning(png, message);
  png_longjmp(png, 1);
}

// Warnings and errors go to the log; a fatal error jumps back here.
int ReadPng(PngRead* read, FILE* file, int64_t maxPixels) {
  read->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read->messages, LogPngErrorAndJump,
                                     LogPngWarning);
  if (read->png == nullptr) return -1;
  read->info = png_create_info_struct(read->png);
  if (read->info == nullptr) return -1;
  png_structp png = read->png;
  png_infop info = read->info;
  if (setjmp(png_jmpbuf(png))) return -1;

  png_init_io(png, file);
  // Only the chunks that make the pixels are read; every other one is skipped unread, since
  // libpng would otherwise take the memory a text chunk claims (up to 2 GiB) before reading it.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  read->width = png_get_image_width(png, info);
  read->height = png_get_image_height(png, info);
  if (!FitsLimits(read->width, read->height, maxPixels)) return -1;
  read->channels = ExpandedChannels(png, info);

  // Every kind of PNG comes out as 8-bit R, G, B and a fourth byte: the alpha where the
  // picture has transparency, otherwise 0.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if (read->channels == 1 || read->channels == 3) png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t stride = size_t{read->width} * 4;
  if (png_get_rowbytes(png, info) != stride) return -1;

  read->pixels = static_cast<uint8_t*>(calloc(read->height, stride));
  read->rows = static_cast<png_bytepp>(malloc(read->height * sizeof(png_bytep)));
  if (read->pixels == nullptr || read->rows == nullptr) return -1;
  for (uint32_t row = 0; row < read->height; ++row) read->rows[row] = read->pixels + row * stride;
  png_read_image(png, read->rows);
  png_read_end(png, info);
  return 0;
}

struct JpegErrorManager {
  jpeg_error_mgr manager;
  jmp_buf recovery;
  LibraryMessages* messages;
};

// The standard handlers' messages (the first warning, the fatal error) go to the log.
void LogJpegMessage(j_common_ptr decompressor) {
  char text[JMSG_LENGTH_MAX];
  (*decompressor->err->format_message)(decompressor, text);
  reinterpret_cast<JpegErrorManager*>(decompressor->err)->messages->Add(text);
}

// Reports the message like the standard handler, then returns to the recovery point instead
// of ending the process.
void JumpOnFatalError(j_common_ptr decompressor) {
  (*decompressor->err->output_message)(decompressor);
  longjmp(reinterpret_cast<JpegErrorManager*>(decompressor->err)->recovery, 1);
}

// A progressive picture from a camera or an editor has about ten scans. Each further scan is
// another pass over all of the picture's coefficients (30 ms for the largest picture), so a
// small file of repeated scans could otherwise hold the loop for minutes.
constexpr int kMaxJpegScans = 64;

void LogTooManyScans() {
  std::ostringstream line;
  line << " picture refused: more than " << kMaxJpegScans << " scans.";
  LogText(line);
}

// Called by libjpeg as it reads the picture; ends the decode at the scan after the last one
// allowed, back at the recovery point as a fatal error does.
void StopAfterTooManyScans(j_common_ptr common) {
  const auto* decompressor = reinterpret_cast<j_decompress_ptr>(common);
  if (decompressor->input_scan_number <= kMaxJpegScans) return;
  LogTooManyScans();
  longjmp(reinterpret_cast<JpegErrorManager*>(common->err)->recovery, 1);
}

struct JpegRead {
  LibraryMessages messages{"libjpeg"};
  jpeg_decompress_struct decompressor;
  JpegErrorManager error;
  jpeg_progress_mgr progress{};
  bool created = false;
  uint8_t* pixels = nullptr;
  uint32_t width = 0;  // decoded, at the scale chosen
  uint32_t height = 0;
  uint32_t rowWidth = 0;

  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&decompressor);
    free(pixels);
  }
};

// libjpeg's own working memory is held to this many bytes a pixel of the largest accepted
// picture. A progressive picture keeps all its coefficients, 2 bytes a sample of at most three
// full-size components (6 bytes a pixel); 2 more cover the padding to whole blocks and the
// library's tables and rows, so that the largest accepted picture always decodes. A larger
// progressive picture keeps the coefficients of its full size whatever the scale: it decodes
// while they fit (about 85 MP with half-size chroma), and fails with libjpeg's line after.
constexpr long kJpegWorkingBytesPerPixel = 8;

// Sets the first scale (1, 1/2, 1/4, 1/8) whose output fits the limits; false, with a line
// that says why, when none does.
bool ChooseJpegScale(jpeg_decompress_struct* decompressor, int64_t maxPixels) {
  const uint32_t sourceWidth = decompressor->image_width;
  const uint32_t sourceHeight = decompressor->image_height;
  const int64_t maxSourcePixels = maxPixels * kMaxJpegSourceFactor;
  if (int64_t{sourceWidth} * sourceHeight > maxSourcePixels) {
    std::ostringstream line;
    line << " picture refused: " << sourceWidth << "x" << sourceHeight << " pixels, more than "
         << maxSourcePixels << " at any scale.";
    LogText(line);
    return false;
  }
  decompressor->scale_num = 1;
  for (unsigned denominator = 1;; denominator *= 2) {
    decompressor->scale_denom = denominator;
    jpeg_calc_output_dimensions(decompressor);
    const uint32_t width = decompressor->output_width;
    const uint32_t height = decompressor->output_height;
    if (WithinLimits(width, height, maxPixels)) return true;
    if (width == 0 || height == 0 || denominator == kMaxJpegScaleDenominator) {
      LogRefusal(sourceWidth, sourceHeight, maxPixels,
                 denominator == 1 ? std::string()
                                  : " (" + std::to_string(width) + "x" + std::to_string(height) +
                                        " at 1/" + std::to_string(denominator) + ")");
      return false;
    }
  }
}

void LogJpegScale(const jpeg_decompress_struct& decompressor) {
  if (decompressor.scale_denom == 1) return;
  std::ostringstream line;
  line << " bg jpeg scale 1/" << decompressor.scale_denom << " for " << decompressor.image_width
       << "x" << decompressor.image_height;
  LogText(line);
}

int StartJpeg(JpegRead* read, FILE* file, int64_t maxPixels) {
  jpeg_decompress_struct* decompressor = &read->decompressor;
  decompressor->err = jpeg_std_error(&read->error.manager);
  read->error.manager.error_exit = JumpOnFatalError;
  read->error.manager.output_message = LogJpegMessage;
  read->error.messages = &read->messages;
  if (setjmp(read->error.recovery)) return -1;

  jpeg_create_decompress(decompressor);
  read->created = true;
  read->progress.progress_monitor = StopAfterTooManyScans;
  decompressor->progress = &read->progress;
  decompressor->mem->max_memory_to_use =
      static_cast<long>(std::min<int64_t>(maxPixels * kJpegWorkingBytesPerPixel, LONG_MAX));
  jpeg_stdio_src(decompressor, file);
  jpeg_read_header(decompressor, TRUE);
  decompressor->out_color_space = JCS_EXT_RGBA;
  if (!ChooseJpegScale(decompressor, maxPixels)) return -1;
  read->width = decompressor->output_width;
  read->height = decompressor->output_height;
  jpeg_start_decompress(decompressor);
  if (decompressor->output_components != 4 || decompressor->output_width != read->width ||
      decompressor->output_height != read->height) {
    return -1;
  }
  read->rowWidth = decompressor->output_width * 4;
  read->pixels = static_cast<uint8_t*>(calloc(decompressor->output_height, read->rowWidth));
  return read->pixels != nullptr ? 0 : -1;
}

int ReadJpegRows(JpegRead* read) {
  jpeg_decompress_struct* decompressor = &read->decompressor;
  if (setjmp(read->error.recovery)) return -1;

  // Straight into the picture, as many rows a call as the library hands out at once.
  JSAMPROW rows[4];
  while (decompressor->output_scanline < decompressor->output_height) {
    const uint32_t first = decompressor->output_scanline;
    uint32_t count = decompressor->output_height - first;
    if (count > 4) count = 4;
    for (uint32_t i = 0; i < count; ++i) {
      rows[i] = read->pixels + size_t{first + i} * read->rowWidth;
    }
    jpeg_read_scanlines(decompressor, rows, count);
  }
  jpeg_finish_decompress(decompressor);
  return 0;
}

}  // namespace

int DecodePng(DecodedPicture* picture, FILE* file, int64_t maxPixels) {
  PngRead read;
  if (ReadPng(&read, file, maxPixels) != 0) return -1;

  std::ostringstream line;
  line << "png image width = " << read.width << " height = " << read.height
       << " channels = " << read.channels;
  LogText(line);

  picture->width = static_cast<int32_t>(read.width);
  picture->height = static_cast<int32_t>(read.height);
  picture->stride = picture->width * 4;
  picture->size = picture->stride * picture->height;
  picture->pixels = read.pixels;
  read.pixels = nullptr;
  return 0;
}

int DecodeJpeg(DecodedPicture* picture, FILE* file, int64_t maxPixels) {
  JpegRead read;
  if (StartJpeg(&read, file, maxPixels) != 0) return -1;

  const int32_t width = static_cast<int32_t>(read.width);
  const int32_t height = static_cast<int32_t>(read.height);
  const int32_t rowWidth = static_cast<int32_t>(read.rowWidth);
  LogJpegScale(read.decompressor);
  std::ostringstream line;
  line << " image width = " << width << " height = " << height << " row_width = " << rowWidth;
  LogText(line);

  if (ReadJpegRows(&read) != 0) return -1;
  picture->width = width;
  picture->height = height;
  picture->stride = rowWidth;
  picture->size = rowWidth * height;
  picture->pixels = read.pixels;
  read.pixels = nullptr;
  return 0;
}

}  // namespace background
