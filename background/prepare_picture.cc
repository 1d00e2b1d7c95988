#include "background/prepare_picture.h"

#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>

#include <climits>
#include <cstdio>

#include "background/center_crop.h"
#include "background/picture_decoders.h"
#include "log/convert_to_wide.h"
#include "platform/platform.h"

namespace background {
namespace {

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
  *wide = logging::ConvertToWide(text, "utf-8");
  return !(*wide == L"bad conversion" && text != "bad conversion");
}

// Opens the picture file for reading: null, with the status that says why, for a path that
// names no regular file and for a file too large to be a picture worth reading.
OpenedFile OpenPicture(const std::wstring& widePath, PreparedPicture* result) {
  uint64_t size = 0;
  OpenedFile file(platform::OpenRegularFileForReading(widePath, &size));
  if (!file) {
    result->status = PictureStatus::kCannotOpen;
    return nullptr;
  }
  if (size > static_cast<uint64_t>(kMaxPictureFileBytes)) {
    result->status = PictureStatus::kFileTooLarge;
    result->fileSize = size;
    return nullptr;
  }
  return file;
}

// The decoded picture as the effects library's I420 block of width x height.
PictureStatus Convert(const DecodedPicture& picture, MallocBuffer decodedPixels, int32_t width,
                      int32_t height, MallocBuffer* out) {
  // The RGBA row stride, width * 4, must fit libyuv's int as well.
  if (width < 0 || height < 0 || width > INT32_MAX / 4 ||
      int64_t{width} * height >= kMaxFramePixels) {
    return PictureStatus::kFrameSizeRefused;
  }
  const size_t lumaSize = size_t{static_cast<uint32_t>(width)} * static_cast<uint32_t>(height);
  const int32_t chromaWidth = (width + 1) / 2;
  const size_t chromaSize =
      size_t{static_cast<uint32_t>(chromaWidth)} * static_cast<uint32_t>((height + 1) / 2);

  // At most two of the three buffers at a time: each goes once the next stage has it.
  MallocBuffer rgba = Allocate(lumaSize * 4);
  if (!rgba) return PictureStatus::kAllocationFailed;
  const CropWindow crop = CenterCrop(picture.width, picture.height, width, height);
  if (lumaSize > 0) {
    // libyuv refuses an empty window and would leave the buffer unwritten.
    if (crop.width <= 0 || crop.height <= 0) return PictureStatus::kEmptyWindow;
    const uint8_t* start = picture.pixels + size_t{static_cast<uint32_t>(crop.y)} * picture.stride +
                           size_t{static_cast<uint32_t>(crop.x)} * 4;
    if (libyuv::ARGBScale(start, picture.stride, crop.width, crop.height, rgba.get(), width * 4,
                          width, height, libyuv::kFilterNone) != 0) {
      return PictureStatus::kScalingFailed;
    }
  }
  decodedPixels.reset();

  MallocBuffer i420 = Allocate(lumaSize + 2 * chromaSize);
  if (!i420) return PictureStatus::kAllocationFailed;
  if (lumaSize > 0) {
    // libyuv's ABGR is the memory order R, G, B, A of the decoders.
    uint8_t* u = i420.get() + lumaSize;
    uint8_t* v = u + chromaSize;
    if (libyuv::ABGRToI420(rgba.get(), width * 4, i420.get(), width, u, chromaWidth, v, chromaWidth,
                           width, height) != 0) {
      return PictureStatus::kConversionFailed;
    }
  }
  *out = std::move(i420);
  return PictureStatus::kPrepared;
}

}  // namespace

platform::FileStamp PictureFileStamp(const std::string& path) {
  std::wstring widePath;
  if (!WidePath(std::string(path.c_str()), &widePath)) return platform::FileStamp();
  return platform::RegularFileStamp(widePath);
}

PreparedPicture PreparePicture(const std::string& path, int32_t frameWidth, int32_t frameHeight) {
  PreparedPicture result;
  const std::string text(path.c_str());
  std::wstring widePath;
  if (!WidePath(text, &widePath)) return result;
  OpenedFile file = OpenPicture(widePath, &result);
  if (!file) return result;
  uint8_t leading[8] = {};
  // A short file is told apart by the bytes it has, with zeros after them.
  [[maybe_unused]] const size_t got = fread(leading, 1, sizeof leading, file.get());
  file.reset();  // closed before the file is opened again
  file = OpenPicture(widePath, &result);
  if (!file) return result;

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
      result.status = PictureStatus::kBitmap;
      return result;
    case PictureKind::kUnrecognised:
      result.status = PictureStatus::kUnrecognised;
      return result;
  }
  file.reset();
  if (decoded != 0) {
    result.status = PictureStatus::kDecodeFailed;
    return result;
  }
  MallocBuffer decodedPixels(picture.pixels);
  result.status = Convert(picture, std::move(decodedPixels), frameWidth, frameHeight, &result.i420);
  if (result.status == PictureStatus::kPrepared) {
    result.width = frameWidth;
    result.height = frameHeight;
  }
  return result;
}

}  // namespace background
