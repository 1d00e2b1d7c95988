/*
 * Checks PreparePicture on small files made for each case. In the first test a table pairs a file
 * maker with a frame size and the expected status; the loop makes the file, prepares it, then
 * compares status, buffer and sizes and looks at the logged lines. The second test stretches a
 * good PNG past the byte cap. Each case has its own folder and log capture, both set up before the
 * call.
 */
#include "background/prepare_picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "background/picture_decoders.h"
#include "background/testing/picture_fixtures.h"
#include "log/testing/log_capture.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace background::testing {
namespace {

using logging::testing::LogCapture;
using test_support::TemporaryFolder;
using test_support::WriteWholeFile;

Bytes SmallPng(int width, int height) {
  PngPicture png;
  png.width = width;
  png.height = height;
  png.colorType = PNG_COLOR_TYPE_RGB;
  png.samples = PhotoLikeRgb(width, height, 1);
  return EncodePng(png);
}

// `make` runs inside the loop, not while the table is built, because it needs that case's own
// folder.
struct StatusCase {
  const char* what;
  // Makes the file in the folder and gives its path.
  std::function<std::string(const TemporaryFolder&)> make;
  int32_t frameWidth, frameHeight;
  PictureStatus status;
};

// The file has no extension, so the expected statuses rest on its bytes alone. ADD_FAILURE does
// not return: the test is marked failed and goes on with the path.
std::string Put(const TemporaryFolder& folder, const Bytes& bytes) {
  const std::string path = folder.File("picture");
  if (!WriteWholeFile(path, bytes)) ADD_FAILURE() << "cannot write " << path;
  return path;
}

// Each reason the preparation gives, and the one line kind it logs: the decoders' own.
TEST(PreparePicture, SaysWhyAPictureCannotBePrepared) {
  const StatusCase cases[] = {
      {"a picture", [](auto& f) { return Put(f, SmallPng(8, 8)); }, 33, 17,
       PictureStatus::kPrepared},
      {"a frame of no pixels", [](auto& f) { return Put(f, SmallPng(8, 8)); }, 0, 0,
       PictureStatus::kPrepared},
      {"no file", [](auto& f) { return f.File("missing.png"); }, 32, 18,
       PictureStatus::kCannotOpen},
      {"a directory", [](auto& f) { return f.path(); }, 32, 18, PictureStatus::kCannotOpen},
      {"a path of 256 bytes", [](auto& f) { return f.path() + "/" + std::string(250, 'p'); }, 32,
       18, PictureStatus::kCannotOpen},
      {"not UTF-8", [](auto& f) { return f.File("\xFF\xFE.png"); }, 32, 18,
       PictureStatus::kCannotOpen},
      {"a bitmap",
       [](auto& f) {
         return Put(f, {'B', 'M', 0x36, 0});
       },
       32, 18, PictureStatus::kBitmap},
      {"a GIF",
       [](auto& f) {
         return Put(f, {'G', 'I', 'F', '8', '9', 'a'});
       },
       32, 18, PictureStatus::kUnrecognised},
      {"half a PNG",
       [](auto& f) {
         // The first half keeps the signature and header but loses image data, so the format is
         // recognised and the failure comes from decoding.
         const Bytes png = SmallPng(40, 30);
         return Put(f, Bytes(png.begin(), png.begin() + png.size() / 2));
       },
       32, 18, PictureStatus::kDecodeFailed},
      {"a negative frame", [](auto& f) { return Put(f, SmallPng(8, 8)); }, -2, 18,
       PictureStatus::kFrameSizeRefused},
      {"a frame of 2^30 pixels", [](auto& f) { return Put(f, SmallPng(8, 8)); }, 1 << 15, 1 << 15,
       PictureStatus::kFrameSizeRefused},
      {"a picture too narrow for the ratio", [](auto& f) { return Put(f, SmallPng(2, 3)); }, 100,
       400, PictureStatus::kPrepared},
      {"a strip one pixel wide", [](auto& f) { return Put(f, SmallPng(1, 16384)); }, 17, 9,
       PictureStatus::kPrepared},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    LogCapture log;
    const PreparedPicture picture = PreparePicture(c.make(folder), c.frameWidth, c.frameHeight);
    EXPECT_EQ(picture.status, c.status);
    const bool prepared = c.status == PictureStatus::kPrepared;
    // The frame of no pixels counts as prepared too, so it must give a buffer that is not null
    // although its width and height are 0.
    EXPECT_EQ(picture.i420 != nullptr, prepared);
    EXPECT_EQ(picture.width, prepared ? c.frameWidth : 0);
    EXPECT_EQ(picture.height, prepared ? c.frameHeight : 0);
    for (const std::string& line : log.NewMessages()) {
      // rfind with position 0 matches only at the start of the line. A case that logs nothing
      // passes.
      EXPECT_TRUE(line.rfind("png image width", 0) == 0 || line.rfind(" libpng: ", 0) == 0) << line;
    }
  }
}

// The size cap is told with the file's size, before a byte of it is read.
TEST(PreparePicture, FileAboveTheCapIsRefusedWithItsSize) {
  TemporaryFolder folder;
  LogCapture log;
  const std::string path = Put(folder, SmallPng(8, 8));
  const uint64_t size = uint64_t{kMaxPictureFileBytes} + 1;
  // truncate lengthens the file with zero bytes, one past the cap. The valid PNG at its start
  // remains, which leaves the size as the reason for refusal.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  const PreparedPicture picture = PreparePicture(path, 32, 18);
  EXPECT_EQ(picture.status, PictureStatus::kFileTooLarge);
  EXPECT_EQ(picture.fileSize, size);
  EXPECT_TRUE(log.NewMessages().empty());
}

}  // namespace
}  // namespace background::testing
