// ProcessModule::UpdateBackground: the picture prepared for the frame size, then the library.
#include <sstream>
#include <string>

#include "background/picture_decoders.h"
#include "background/prepare_picture.h"
#include "log/log_file.h"
#include "processing/process_module.h"
#include "text/printable_text.h"

namespace processing {
namespace {

using background::PictureStatus;

void LogText(const std::ostringstream& line) {
  const std::string text = line.str();
  logging::LogFile::Instance().Write(0, text.data(), static_cast<int32_t>(text.size()));
}

int WithdrawAfterFailedOpen(ProcessModule* module) {
  Img_Bgproc_UpdateBg(module->effectsHandle, nullptr);
  logging::LogFixed(" open failed.");
  return -1;
}

// Why a decoded picture could not be made into the frame's block.
const char* PreparationFailure(PictureStatus status) {
  switch (status) {
    case PictureStatus::kFrameSizeRefused:
      return "no working buffer can be sized";
    case PictureStatus::kEmptyWindow:
      return "it has no pixel to scale";
    case PictureStatus::kAllocationFailed:
      return "the working buffers cannot be allocated";
    case PictureStatus::kScalingFailed:
      return "it cannot be scaled";
    default:
      return "it cannot be converted to I420";
  }
}

}  // namespace

bool BackgroundTry::WouldRepeat(const std::string& newPath, int32_t width, int32_t height) const {
  if (!made || path != newPath.c_str() || frameWidth != width || frameHeight != height) {
    return false;
  }
  return !failed || platform::SameFileStamp(file, background::PictureFileStamp(path));
}

int ProcessModule::UpdateBackground(const std::string& path) {
  if (effectsHandle == nullptr) return -1;
  const std::string picturePath(path.c_str());  // up to the first zero byte
  // What the library answers is not taken as the outcome: a library may answer anything for
  // a picture it took, and one that refused it would refuse it again.
  lastBackgroundTry = BackgroundTry{true, picturePath, frameWidth, frameHeight, {}, true};
  if (picturePath.empty()) {
    lastBackgroundTry.failed = false;
    return Img_Bgproc_UpdateBg(effectsHandle, nullptr);
  }
  lastBackgroundTry.file = background::PictureFileStamp(picturePath);

  // A FIFO, a device or a directory is a file that cannot be opened; a file too large is
  // refused like a picture of no known kind, and the library keeps its background.
  const background::PreparedPicture picture =
      background::PreparePicture(picturePath, frameWidth, frameHeight);
  switch (picture.status) {
    case PictureStatus::kPrepared:
      break;
    case PictureStatus::kCannotOpen:
      return WithdrawAfterFailedOpen(this);
    case PictureStatus::kFileTooLarge: {
      std::ostringstream line;
      line << " picture refused: file of " << picture.fileSize << " bytes, more than "
           << background::kMaxPictureFileBytes << ".";
      LogText(line);
      return -1;
    }
    case PictureStatus::kBitmap:
      logging::LogFixed(" not support bitmap now.");
      return -1;
    case PictureStatus::kUnrecognised:
      logging::LogFixed(" not support pic type.");
      return -1;
    case PictureStatus::kDecodeFailed:
      // The decoders have said what they refused.
      return -1;
    case PictureStatus::kFrameSizeRefused:
    case PictureStatus::kEmptyWindow:
    case PictureStatus::kAllocationFailed:
    case PictureStatus::kScalingFailed:
    case PictureStatus::kConversionFailed: {
      std::ostringstream line;
      line << " picture refused: " << PreparationFailure(picture.status) << " for the frame "
           << frameWidth << "x" << frameHeight << ".";
      LogText(line);
      return -1;
    }
  }

  EffectImage image{};
  image.format = kEffectImageFormatI420;
  image.pixels = picture.i420.get();
  image.width = picture.width;
  image.height = picture.height;
  image.stride = picture.width;
  std::ostringstream line;
  line << " bg wid=" << picture.width << " hei=" << picture.height << " path=";
  // The path is shortened only where the line would not hold it whole.
  const size_t room = logging::kLogMessageRoom - line.str().size();
  line << text::LoggedPathText(picturePath, room);
  LogText(line);
  lastBackgroundTry.failed = false;
  return Img_Bgproc_UpdateBg(effectsHandle, &image);
}

}  // namespace processing
