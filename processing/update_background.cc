// ProcessModule::UpdateBackground: the picture file to the effects library's I420 background.
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "background/center_crop.h"
#include "background/picture_decoders.h"
#include "log/convert_to_wide.h"
#include "log/log_file.h"
#include "platform/platform.h"
#include "processing/process_module.h"
#include "text/printable_text.h"

namespace {

struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Never a null block, also for zero bytes, so that null always means a failed request.
MallocBuffer Allocate(size_t size) {
  return MallocBuffer(static_cast<uint8_t*>(malloc(size > 0 ? size : 1)));
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using OpenedFile = std::unique_ptr<FILE, FileCloser>;

// A path fills at most this many bytes with its terminating zero.
constexpr size_t kPathBufferSize = 256;
// A frame of this many pixels or more has an RGBA working buffer of 4 GiB or more.
constexpr int64_t kMaxFramePixels = int64_t{1} << 30;

enum class PictureKind { kPng, kJpeg, kBitmap, kUnrecognised };

PictureKind KindOf(const uint8_t (&leading)[8]) {
  if (leading[0] == 0x89 && leading[1] == 0x50 && leading[2] == 0x4E && leading[3] == 0x47) {
    return PictureKind::kPng;
  }
  if (leading[0] == 0xFF && leading[1] == 0xD8) return PictureKind::kJpeg;
  if (leading[0] == 0x42 && leading[1] == 0x4D) return PictureKind::kBitmap;
  return PictureKind::kUnrecognised;
}

// The wide path of a picture; false for a path that cannot name the file: too long for the
// path buffer, or not UTF-8 (which converts to a fixed text naming some other file).
bool WidePath(const std::string& text, std::wstring* wide) {
  if (text.size() >= kPathBufferSize) return false;
  *wide = ConvertToWide(text, "utf-8");
  return !(*wide == L"bad conversion" && text != "bad conversion");
}

// Opens the picture file for reading; null for a path that names no regular file, and, with a
// line that says why, for a file too large to be a picture worth reading.
OpenedFile OpenPicture(const std::wstring& widePath, bool* tooLarge) {
  uint64_t size = 0;
  OpenedFile file(platform::OpenRegularFileForReading(widePath, &size));
  *tooLarge = file && size > static_cast<uint64_t>(kMaxPictureFileBytes);
  if (!*tooLarge) return file;
  std::ostringstream line;
  line << " picture refused: file of " << size << " bytes, more than " << kMaxPictureFileBytes
       << ".";
  const std::string text = line.str();
  LogFile::Instance().Write(0, text.data(), static_cast<int32_t>(text.size()));
  return nullptr;
}

// The library's background goes, so a later request for this path loads it again.
int WithdrawAfterFailedOpen(ProcessModule* module) {
  if (Img_Bgproc_UpdateBg(module->effectsHandle, nullptr) == 0) {
    module->acceptedBackgroundPath.clear();
  }
  LogFixed(" open failed.");
  return -1;
}

}  // namespace

int ProcessModule::UpdateBackground(const std::string& path) {
  if (effectsHandle == nullptr) return -1;
  const std::string text(path.c_str());  // up to the first zero byte
  if (text.empty()) {
    const int result = Img_Bgproc_UpdateBg(effectsHandle, nullptr);
    if (result == 0) acceptedBackgroundPath = path;
    return result;
  }

  // A FIFO, a device or a directory is a file that cannot be opened; a file too large is
  // refused like a picture of no known kind, and the library keeps its background.
  std::wstring widePath;
  OpenedFile file;
  bool tooLarge = false;
  if (WidePath(text, &widePath)) file = OpenPicture(widePath, &tooLarge);
  if (tooLarge) return -1;
  if (!file) return WithdrawAfterFailedOpen(this);
  uint8_t leading[8] = {};
  // A short file is told apart by the bytes it has, with zeros after them.
  [[maybe_unused]] const size_t got = fread(leading, 1, sizeof leading, file.get());
  file.reset();  // closed before the file is opened again
  file = OpenPicture(widePath, &tooLarge);
  if (tooLarge) return -1;
  if (!file) return WithdrawAfterFailedOpen(this);

  DecodedPicture picture{};
  int decoded = -1;
  switch (KindOf(leading)) {
    case PictureKind::kPng:
      decoded = DecodePng(&picture, file.get());
      break;
    case PictureKind::kJpeg:
      decoded = DecodeJpeg(&picture, file.get());
      break;
    case PictureKind::kBitmap:
      file.reset();
      LogFixed(" not support bitmap now.");
      return -1;
    case PictureKind::kUnrecognised:
      file.reset();
      LogFixed(" not support pic type.");
      return -1;
  }
  file.reset();
  if (decoded != 0) return -1;
  MallocBuffer decodedPixels(picture.pixels);

  const int32_t width = frameWidth;
  const int32_t height = frameHeight;
  // The RGBA row stride, width * 4, must fit libyuv's int as well.
  if (width < 0 || height < 0 || width > INT32_MAX / 4 ||
      int64_t{width} * height >= kMaxFramePixels) {
    return -1;
  }
  // Chroma planes of ceil(W/2) x ceil(H/2), so odd sizes keep every sample inside the block.
  const size_t lumaSize = size_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height);
  const int32_t chromaWidth = (width + 1) / 2;
  const size_t chromaSize =
      size_t{static_cast<uint32_t>(chromaWidth)} * static_cast<uint32_t>((height + 1) / 2);

  // At most two of the three buffers at a time: each goes once the next stage has it.
  MallocBuffer rgba = Allocate(lumaSize * 4);
  if (!rgba) return -1;
  const CropWindow crop = CenterCrop(picture.width, picture.height, width, height);
  if (lumaSize > 0) {
    // libyuv refuses an empty window and would leave the buffer unwritten.
    if (crop.width <= 0 || crop.height <= 0) return -1;
    const uint8_t* start = picture.pixels + size_t{static_cast<uint32_t>(crop.y)} * picture.stride +
                           size_t{static_cast<uint32_t>(crop.x)} * 4;
    if (libyuv::ARGBScale(start, picture.stride, crop.width, crop.height, rgba.get(), width * 4,
                          width, height, libyuv::kFilterNone) != 0) {
      return -1;
    }
  }
  decodedPixels.reset();

  MallocBuffer i420 = Allocate(lumaSize + 2 * chromaSize);
  if (!i420) return -1;
  if (lumaSize > 0) {
    // libyuv's ABGR is the memory order R, G, B, A of the decoders.
    uint8_t* u = i420.get() + lumaSize;
    uint8_t* v = u + chromaSize;
    if (libyuv::ABGRToI420(rgba.get(), width * 4, i420.get(), width, u, chromaWidth, v, chromaWidth,
                           width, height) != 0) {
      return -1;
    }
  }
  rgba.reset();

  EffectImage image{};
  image.format = kEffectImageFormatI420;
  image.pixels = i420.get();
  image.width = width;
  image.height = height;
  image.stride = width;
  std::ostringstream line;
  line << " bg wid=" << width << " hei=" << height << " path=" << text::PrintableText(text);
  const std::string lineText = line.str();
  LogFile::Instance().Write(0, lineText.data(), static_cast<int32_t>(lineText.size()));
  const int result = Img_Bgproc_UpdateBg(effectsHandle, &image);
  if (result == 0) acceptedBackgroundPath = path;
  return result;
}
