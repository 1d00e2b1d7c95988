// A background picture file made into one I420 block of the frame's size: recognised by its
// first bytes, decoded, cut to the frame's aspect ratio around its centre, scaled by point
// sampling and converted.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace background {

enum class PictureStatus {
  kPrepared,
  kCannotOpen,        // no regular file there, or a path that cannot name one
  kFileTooLarge,      // more than kMaxPictureFileBytes; PreparedPicture::fileSize says how many
  kBitmap,            // begins with "BM"
  kUnrecognised,      // neither PNG nor JPEG by its first bytes
  kDecodeFailed,      // the decoder refused it and said why in the log
  kFrameSizeRefused,  // negative, or too large for a working buffer
  kEmptyWindow,       // a picture of no column or no row, which no crop can scale
  kAllocationFailed,
  kScalingFailed,
  kConversionFailed,
};

struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

struct PreparedPicture {
  PictureStatus status = PictureStatus::kCannotOpen;
  // When prepared: the Y plane (stride `width`), then the U and V planes of
  // ceil(width / 2) x ceil(height / 2) samples each, so that odd sizes keep every sample inside.
  // Never null when prepared, also for a frame of no pixels.
  MallocBuffer i420;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t fileSize = 0;  // of a file refused for its size
};

// The stamp of the file a picture path names, for telling whether a load that failed could
// now go otherwise; a path that cannot name a file has the stamp of no file.
platform::FileStamp PictureFileStamp(const std::string& path);

// `path` is UTF-8 text, ending at its first zero byte. FIFOs, devices and directories are
// files that cannot be opened, never waited on. The decoders' lines are the only ones logged.
PreparedPicture PreparePicture(const std::string& path, int32_t frameWidth, int32_t frameHeight);

}  // namespace background
