#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/scale_argb.h>
#include <png.h>
#include <zlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "background/center_crop.h"
#include "background/picture_decoders.h"
#include "background/testing/picture_fixtures.h"
#include "effects/testing/recording_effects.h"
#include "log/log_file.h"
#include "log/testing/log_capture.h"
#include "processing/process_module.h"
#include "testing/address_space.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace processing {
namespace {

using background::CenterCrop;
using background::CropWindow;
using background::kMaxPictureFileBytes;
namespace pictures = background::testing;
using logging::testing::LogCapture;
using pictures::Bytes;
using test_support::ReadWholeFileBytes;
using test_support::ScarceAddressSpace;
using test_support::TemporaryFolder;
using test_support::WriteWholeFile;

using effects::testing::EffectsCall;
using effects::testing::EffectsFunction;
using effects::testing::RecordingEffects;

const std::string kPictures = BLUR_TEST_PICTURES_DIR;

// ---------------------------------------------------------------------------------------------
// The centre crop's worked examples, and pictures too thin for the ratio to keep a pixel.

struct CropCase {
  int32_t frameWidth, frameHeight, pictureWidth, pictureHeight;
  CropWindow window;
};

const CropCase kCrops[] = {
    {320, 180, 480, 270, {0, 0, 480, 270}},  // same aspect: the whole picture
    {320, 180, 480, 300, {0, 15, 480, 270}}, {320, 180, 250, 250, {0, 55, 250, 140}},
    {64, 48, 101, 50, {17, 0, 67, 50}},      // odd excess: one column more than keep = 66
    {32, 18, 512, 512, {0, 112, 512, 288}},  // astronaut.png on the smallest frame
    {100, 400, 2, 3, {0, 0, 2, 3}},          // keep = 0 made 1, and the odd excess kept
    {17, 9, 1, 16384, {0, 8191, 1, 2}},      // a one-pixel strip keeps its middle rows
    {9, 17, 16384, 1, {8191, 0, 2, 1}},      {16, 9, 1, 1, {0, 0, 1, 1}},
    {0, 0, 640, 480, {0, 0, 640, 480}},
};

TEST(CenterCrop, WorkedExamples) {
  for (const CropCase& crop : kCrops) {
    SCOPED_TRACE(testing::Message() << crop.frameWidth << "x" << crop.frameHeight << " from "
                                    << crop.pictureWidth << "x" << crop.pictureHeight);
    const CropWindow window =
        CenterCrop(crop.pictureWidth, crop.pictureHeight, crop.frameWidth, crop.frameHeight);
    EXPECT_EQ(window.x, crop.window.x);
    EXPECT_EQ(window.y, crop.window.y);
    EXPECT_EQ(window.width, crop.window.width);
    EXPECT_EQ(window.height, crop.window.height);
  }
}

// Frame and picture sizes whose cross products do not fit 32 bits.
TEST(CenterCrop, LargeSizesKeepTheirRatio) {
  const CropWindow window = CenterCrop(16384, 16384, 1 << 20, 1 << 19);
  EXPECT_EQ(window.width, 16384);
  EXPECT_EQ(window.height, 8192);
  EXPECT_EQ(window.y, 4096);
}

// ---------------------------------------------------------------------------------------------
// UpdateBackground against the recording effects library and the real log.

// What the prepared picture must hold: the window scaled by point sampling and converted, with
// chroma planes of ceil(W/2) x ceil(H/2) after the luma.
Bytes ExpectedI420(const Bytes& rgba, int pictureWidth, const CropWindow& window, int width,
                   int height) {
  Bytes scaled(size_t{static_cast<size_t>(width)} * height * 4);
  libyuv::ARGBScale(
      rgba.data() + (size_t{static_cast<size_t>(window.y)} * pictureWidth + window.x) * 4,
      pictureWidth * 4, window.width, window.height, scaled.data(), width * 4, width, height,
      libyuv::kFilterNone);
  const int chromaWidth = (width + 1) / 2;
  const size_t luma = size_t{static_cast<size_t>(width)} * height;
  const size_t chroma = size_t{static_cast<size_t>(chromaWidth)} * ((height + 1) / 2);
  Bytes out(luma + 2 * chroma);
  libyuv::ABGRToI420(scaled.data(), width * 4, out.data(), width, out.data() + luma, chromaWidth,
                     out.data() + luma + chroma, chromaWidth, width, height);
  return out;
}

// An RGB PNG of seeded content, and its pixels as R, G, B, 0.
struct RgbPng {
  Bytes file;
  Bytes rgba;
};

RgbPng MakeRgbPng(int width, int height, uint32_t seed) {
  pictures::PngPicture png;
  png.width = width;
  png.height = height;
  png.colorType = PNG_COLOR_TYPE_RGB;
  png.samples = pictures::PhotoLikeRgb(width, height, seed);
  RgbPng out{pictures::EncodePng(png), {}};
  for (size_t at = 0; at < png.samples.size(); at += 3) {
    out.rgba.insert(out.rgba.end(), {png.samples[at], png.samples[at + 1], png.samples[at + 2], 0});
  }
  return out;
}

// The lines a decoder writes: its dimension line and what the libraries or its limits say.
bool IsDecoderLine(const std::string& line) {
  for (const char* start :
       {"png image width = ", " image width = ", " libpng: ", " libjpeg: ", " picture refused: "}) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

class UpdateBackgroundTest : public testing::Test {
 protected:
  void SetUp() override {
    RecordingEffects::Instance().Reset();
    module_.effectsHandle = RecordingEffects::kDefaultHandle;
    module_.frameWidth = 32;
    module_.frameHeight = 18;
  }

  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string path = folder_.File(name);
    EXPECT_TRUE(WriteWholeFile(path, bytes)) << path;
    return path;
  }

  std::vector<EffectsCall> BackgroundCalls() const {
    return RecordingEffects::Instance().CallsOf(EffectsFunction::UpdateBg);
  }

  // Runs UpdateBackground and checks the outcome that every failure before the library call
  // has in common: -1, no call, nothing left open.
  // `formattedLines` of the messages are built by formatting, the others are fixed texts.
  void ExpectRefused(const std::string& path, const std::vector<std::string>& messages,
                     size_t formattedLines = 0) {
    const int descriptors = test_support::OpenDescriptorCount();
    EXPECT_EQ(module_.UpdateBackground(path), -1);
    EXPECT_TRUE(BackgroundCalls().empty()) << "the library keeps its background";
    EXPECT_EQ(test_support::OpenDescriptorCount(), descriptors);
    std::vector<std::string> logged = log_.NewMessages();
    // A decoder's own lines may come first; this operation's lines are the last.
    if (logged.size() > messages.size()) {
      const auto decoders = logged.end() - static_cast<std::ptrdiff_t>(messages.size());
      for (auto line = logged.begin(); line != decoders; ++line) {
        EXPECT_TRUE(IsDecoderLine(*line)) << *line;
      }
      logged.erase(logged.begin(), decoders);
    }
    EXPECT_EQ(logged, messages);
    // Fixed texts are passed with a length that counts their NUL, formatted ones exactly.
    EXPECT_EQ(log_.CountedMinusWritten(), static_cast<int64_t>(messages.size() - formattedLines));
  }

  // The background was withdrawn and " open failed." logged with its length of 14.
  void ExpectOpenFailed(const std::string& path) {
    EXPECT_EQ(module_.UpdateBackground(path), -1);
    const std::vector<EffectsCall> calls = BackgroundCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].pictureNull);
    EXPECT_EQ(calls[0].handle, RecordingEffects::kDefaultHandle);
    EXPECT_EQ(log_.NewMessages(), std::vector<std::string>{" open failed."});
    EXPECT_EQ(log_.CountedMinusWritten(), 1);
  }

  // The one prepared picture given to the library.
  EffectsCall PreparedCall() {
    const std::vector<EffectsCall> calls = BackgroundCalls();
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return EffectsCall(EffectsFunction::UpdateBg);
    EXPECT_FALSE(calls[0].pictureNull);
    EXPECT_EQ(calls[0].picture.format, kEffectImageFormatI420);
    EXPECT_EQ(calls[0].picture.width, module_.frameWidth);
    EXPECT_EQ(calls[0].picture.height, module_.frameHeight);
    EXPECT_EQ(calls[0].picture.stride, module_.frameWidth);
    return calls[0];
  }

  ProcessModule module_;
  TemporaryFolder folder_;
  LogCapture log_;
};

TEST_F(UpdateBackgroundTest, WithoutLibraryDoesNothing) {
  module_.effectsHandle = nullptr;
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 1).file);
  EXPECT_EQ(module_.UpdateBackground(path), -1);
  EXPECT_TRUE(RecordingEffects::Instance().Calls().empty());
  EXPECT_TRUE(log_.NewMessages().empty());
}

TEST_F(UpdateBackgroundTest, EmptyPathWithdrawsTheBackground) {
  for (const std::string& path : {std::string(), std::string("\0a.png", 6)}) {
    RecordingEffects::Instance().Reset();
    EXPECT_EQ(module_.UpdateBackground(path), 0);
    const std::vector<EffectsCall> calls = BackgroundCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].pictureNull);
    EXPECT_TRUE(log_.NewMessages().empty());
  }
}

TEST_F(UpdateBackgroundTest, MissingFileWithdrawsTheBackground) {
  ExpectOpenFailed(folder_.File("missing.png"));
}

// A path must fit the 256-byte path buffer with its zero: 255 bytes open, 256 do not, even
// when the file is there.
TEST_F(UpdateBackgroundTest, PathOfMoreThan255BytesCannotBeOpened) {
  const Bytes png = MakeRgbPng(8, 8, 2).file;
  std::string folderPath = folder_.path();
  while (folderPath.size() < 200) {
    folderPath += "/" + std::string(20, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(folderPath));
  }
  const std::string longest = folderPath + "/" + std::string(254 - folderPath.size(), 'p');
  ASSERT_EQ(longest.size(), 255u);
  ASSERT_TRUE(WriteWholeFile(longest, png));
  ASSERT_TRUE(WriteWholeFile(longest + "p", png));

  EXPECT_EQ(module_.UpdateBackground(longest), 0);
  EXPECT_EQ(BackgroundCalls().size(), 1u);
  log_.NewMessages();
  RecordingEffects::Instance().Reset();
  ExpectOpenFailed(longest + "p");
}

// Text that is not UTF-8 converts to "bad conversion": that must not open a file of that name
// in the working folder. A real path of that name still works.
TEST_F(UpdateBackgroundTest, PathThatIsNotUtf8CannotBeOpened) {
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(folder_.path());
  Write("bad conversion", MakeRgbPng(8, 8, 3).file);

  ExpectOpenFailed("\xFF\xFE.png");
  RecordingEffects::Instance().Reset();
  EXPECT_EQ(module_.UpdateBackground("bad conversion"), 0);
  EXPECT_FALSE(PreparedCall().pictureNull);
  std::filesystem::current_path(saved);
}

#ifndef _WIN32
// Answers the kernel's permission events of one kind on one file from a thread of its own,
// each with what `answer` says (FAN_ALLOW or FAN_DENY).
class PermissionGate {
 public:
  PermissionGate(const std::string& path, uint64_t event, std::function<uint32_t()> answer)
      : event_(event), answer_(std::move(answer)) {
    notify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (notify_ < 0) return;
    if (fanotify_mark(notify_, FAN_MARK_ADD, event_, AT_FDCWD, path.c_str()) != 0 ||
        pipe(stop_) != 0) {
      close(notify_);
      notify_ = -1;
      return;
    }
    thread_ = std::thread([this] { Answer(); });
  }
  ~PermissionGate() {
    if (notify_ < 0) return;
    [[maybe_unused]] const ssize_t written = write(stop_[1], "x", 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(notify_);
  }
  PermissionGate(const PermissionGate&) = delete;
  PermissionGate& operator=(const PermissionGate&) = delete;
  bool usable() const { return notify_ >= 0; }

 private:
  void Answer() {
    pollfd waits[2] = {{notify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    alignas(fanotify_event_metadata) char buffer[4096];
    while (poll(waits, 2, -1) > 0 && (waits[1].revents & POLLIN) == 0) {
      const ssize_t got = read(notify_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if ((event->mask & event_) != 0) {
          fanotify_response response{event->fd, answer_()};
          [[maybe_unused]] const ssize_t answered = write(notify_, &response, sizeof response);
        }
        if (event->fd >= 0) close(event->fd);
      }
    }
  }

  const uint64_t event_;
  const std::function<uint32_t()> answer_;
  int notify_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Denies every open of one file after the first.
class SecondOpenDenied {
 public:
  explicit SecondOpenDenied(const std::string& path)
      : gate_(path, FAN_OPEN_PERM,
              [this] { return ++opens_ == 1 ? FAN_ALLOW : uint32_t{FAN_DENY}; }) {}
  bool usable() const { return gate_.usable(); }
  int opens() const { return opens_.load(); }

 private:
  std::atomic<int> opens_{0};
  PermissionGate gate_;  // last, so that its thread ends before the count goes
};

TEST_F(UpdateBackgroundTest, SecondOpenFailingIsAFileThatCannotBeOpened) {
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 4).file);
  SecondOpenDenied denied(path);
  if (!denied.usable()) GTEST_SKIP() << "no fanotify permission events here";
  ExpectOpenFailed(path);
  EXPECT_EQ(denied.opens(), 2);
}

// The stream that read the leading bytes is closed before the file is opened again. The kernel
// queues the file's opens and closes in order (two opens in a row would merge into one event).
TEST_F(UpdateBackgroundTest, LeadingBytesStreamIsClosedBeforeTheSecondOpen) {
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 13).file);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_CLOSE), 0);
  EXPECT_EQ(module_.UpdateBackground(path), 0);
  std::string order;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      order += (event->mask & IN_OPEN) != 0    ? "open "
               : (event->mask & IN_CLOSE) != 0 ? "close "
                                               : "";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(order, "open close open close ");
}
#endif  // fanotify and inotify are Linux's.

// Only the leading bytes decide; a short file reads as its bytes followed by zeros.
struct FormatCase {
  const char* name;
  Bytes bytes;
  std::vector<std::string> messages;
};

void PrintTo(const FormatCase& value, std::ostream* out) { *out << value.name; }

class FormatTest : public UpdateBackgroundTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, RefusesWithoutCallingTheLibrary) {
  ExpectRefused(Write("picture", GetParam().bytes), GetParam().messages);
}

const std::vector<std::string> kBitmap = {" not support bitmap now."};
const std::vector<std::string> kUnknown = {" not support pic type."};
const std::vector<std::string> kDecoderFailed = {};

INSTANTIATE_TEST_SUITE_P(
    LeadingBytes, FormatTest,
    testing::Values(
        FormatCase{"bitmap", {'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0}, kBitmap},
        FormatCase{"bitmap_of_two_bytes", {'B', 'M'}, kBitmap},
        FormatCase{"png_start_without_NG", {0x89, 'P', 'X', 'G', 13, 10, 26, 10}, kUnknown},
        FormatCase{"png_start_without_G", {0x89, 'P', 'N', 'X', 13, 10, 26, 10}, kUnknown},
        FormatCase{"png_start_without_P", {0x89, 'X', 'N', 'G', 13, 10, 26, 10}, kUnknown},
        FormatCase{"png_start_without_89", {0x88, 'P', 'N', 'G', 13, 10, 26, 10}, kUnknown},
        FormatCase{"jpeg_start_without_D8", {0xFF, 0xD9, 0xFF, 0xE0}, kUnknown},
        FormatCase{"jpeg_start_without_FF", {0x00, 0xD8, 0xFF, 0xE0}, kUnknown},
        FormatCase{"bitmap_start_without_M", {'B', 'N', 0x36, 0}, kUnknown},
        FormatCase{"bitmap_start_without_B", {'X', 'M', 0x36, 0}, kUnknown},
        FormatCase{"empty", {}, kUnknown}, FormatCase{"one_byte", {'B'}, kUnknown},
        FormatCase{"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, kUnknown},
        // These go to a decoder, which refuses them without a word from here.
        FormatCase{"jpeg_start_of_two_bytes", {0xFF, 0xD8}, kDecoderFailed},
        FormatCase{
            "png_start_with_other_bytes", {0x89, 'P', 'N', 'G', 0, 0, 0, 0}, kDecoderFailed}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Damaged pictures: the decoder's failure ends the operation; the library keeps its background.
TEST_F(UpdateBackgroundTest, DamagedPicturesAreRefused) {
  const Bytes png = MakeRgbPng(40, 30, 5).file;
  Bytes header100000(png.begin(), png.begin() + 33);
  for (int at : {16, 20}) {  // IHDR width and height: 100000 each, and a fresh CRC
    header100000[at] = 0, header100000[at + 1] = 0x01, header100000[at + 2] = 0x86,
    header100000[at + 3] = 0xA0;
  }
  png_uint_32 crc = png_uint_32(crc32(0, header100000.data() + 12, 17));
  for (int i = 0; i < 4; ++i) header100000[29 + i] = uint8_t(crc >> (24 - 8 * i));
  header100000.insert(header100000.end(), png.begin() + 33, png.end());

  const std::pair<const char*, Bytes> damaged[] = {
      {"truncated.jpg", ReadWholeFileBytes(kPictures + "/truncated.jpg")},
      {"truncated.png", Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"claims_100000_squared.png", header100000},
  };
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    ASSERT_GT(bytes.size(), 8u);
    ExpectRefused(Write(name, bytes), kDecoderFailed);
  }
}

// The picture's whole road for real photographs and frame sizes, odd ones among them. The
// I420 bytes are the same on every system the worker is built for: their CRC-32 is fixed here.
struct PreparedCase {
  const char* file;
  int32_t width, height;
  uint32_t i420Crc;
};

void PrintTo(const PreparedCase& value, std::ostream* out) {
  *out << value.file << " " << value.width << "x" << value.height;
}

class PreparedTest : public UpdateBackgroundTest,
                     public testing::WithParamInterface<PreparedCase> {};

TEST_P(PreparedTest, CropsScalesAndConverts) {
  const std::string path = kPictures + "/" + GetParam().file;
  const Bytes bytes = ReadWholeFileBytes(path);
  ASSERT_FALSE(bytes.empty());
  int pictureWidth = 0, pictureHeight = 0;
  Bytes rgba;
  if (std::string(GetParam().file).find(".jpg") != std::string::npos) {
    const Bytes rgb = pictures::DecodeJpegPlain(bytes, 3, &pictureWidth, &pictureHeight);
    for (size_t at = 0; at < rgb.size(); at += 3) {
      rgba.insert(rgba.end(), {rgb[at], rgb[at + 1], rgb[at + 2], 255});
    }
  } else {
    int channels = 0;
    const Bytes plain = pictures::DecodePngPlain(bytes, &pictureWidth, &pictureHeight, &channels);
    ASSERT_EQ(channels, 3);
    for (size_t at = 0; at < plain.size(); at += 3) {
      rgba.insert(rgba.end(), {plain[at], plain[at + 1], plain[at + 2], 0});
    }
  }
  module_.frameWidth = GetParam().width;
  module_.frameHeight = GetParam().height;
  const int descriptors = test_support::OpenDescriptorCount();

  EXPECT_EQ(module_.UpdateBackground(path), 0);
  EXPECT_EQ(test_support::OpenDescriptorCount(), descriptors);

  const EffectsCall call = PreparedCall();
  const CropWindow window =
      CenterCrop(pictureWidth, pictureHeight, GetParam().width, GetParam().height);
  EXPECT_EQ(call.pictureBytes,
            ExpectedI420(rgba, pictureWidth, window, GetParam().width, GetParam().height));
  EXPECT_EQ(crc32(0, call.pictureBytes.data(), static_cast<uInt>(call.pictureBytes.size())),
            GetParam().i420Crc);
  const std::vector<std::string> messages = log_.NewMessages();
  ASSERT_GE(messages.size(), 2u);  // the decoder's lines, then this one
  for (size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_TRUE(IsDecoderLine(messages[i]));
  EXPECT_EQ(messages.back(), " bg wid=" + std::to_string(GetParam().width) +
                                 " hei=" + std::to_string(GetParam().height) + " path=" + path);
  EXPECT_EQ(log_.CountedMinusWritten(), 0);
}

INSTANTIATE_TEST_SUITE_P(Photographs, PreparedTest,
                         testing::Values(PreparedCase{"astronaut.png", 32, 18, 1824006100u},
                                         PreparedCase{"astronaut.png", 1280, 720, 1169814965u},
                                         PreparedCase{"chelsea.png", 33, 17, 2911090690u},
                                         PreparedCase{"coffee.png", 641, 361, 3104497726u},
                                         PreparedCase{"rocket.jpg", 1280, 720, 341322539u},
                                         PreparedCase{"rocket.jpg", 99, 101, 2284645984u}));

// A phone's 48 MP photograph is decoded at half its size and prepared like any other: its
// colour blocks are where they belong in the frame (the top half of the window is the upper
// row of blocks), and the log says which scale was used.
TEST_F(UpdateBackgroundTest, PhonePhotographIsPreparedFromAReducedDecode) {
  const std::string path = Write("phone.jpg", pictures::ColourBlocksJpeg(8000, 6000));
  module_.frameWidth = 1280;
  module_.frameHeight = 720;
  EXPECT_EQ(module_.UpdateBackground(path), 0);
  const EffectsCall call = PreparedCall();
  ASSERT_EQ(call.pictureBytes.size(), 1280u * 720 * 3 / 2);
  const uint8_t* luma = call.pictureBytes.data();
  const uint8_t* u = luma + 1280 * 720;
  const uint8_t* v = u + 640 * 360;
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 4; ++column) {
      SCOPED_TRACE(testing::Message() << "block " << column << "," << row);
      const uint8_t* colour = pictures::ColourOfBlock(column, row);
      const uint8_t block[16] = {colour[0], colour[1], colour[2], 255,       colour[0], colour[1],
                                 colour[2], 255,       colour[0], colour[1], colour[2], 255,
                                 colour[0], colour[1], colour[2], 255};
      uint8_t wantY[4], wantU, wantV;
      libyuv::ABGRToI420(block, 8, wantY, 2, &wantU, 1, &wantV, 1, 2, 2);
      const int x = (2 * column + 1) * 1280 / 8;
      const int y = (2 * row + 1) * 720 / 4;
      EXPECT_NEAR(luma[y * 1280 + x], wantY[0], 4);
      EXPECT_NEAR(u[(y / 2) * 640 + x / 2], wantU, 4);
      EXPECT_NEAR(v[(y / 2) * 640 + x / 2], wantV, 4);
    }
  }
  EXPECT_EQ(log_.NewMessages(),
            (std::vector<std::string>{" bg jpeg scale 1/2 for 8000x6000",
                                      " image width = 4000 height = 3000 row_width = 16000",
                                      " bg wid=1280 hei=720 path=" + path}));
}

// The smallest frame: 864 bytes, U at 576 and V at 720, all taken from the window's rows.
TEST_F(UpdateBackgroundTest, LayoutOfA32By18Picture) {
  const RgbPng png = MakeRgbPng(512, 512, 6);
  EXPECT_EQ(module_.UpdateBackground(Write("a.png", png.file)), 0);
  const EffectsCall call = PreparedCall();
  ASSERT_EQ(call.pictureBytes.size(), 864u);
  // Window rows 112 to 399 of the picture: compare with the planes libyuv makes of them.
  const Bytes expected = ExpectedI420(png.rgba, 512, {0, 112, 512, 288}, 32, 18);
  EXPECT_EQ(Bytes(call.pictureBytes.begin(), call.pictureBytes.begin() + 576),
            Bytes(expected.begin(), expected.begin() + 576));
  EXPECT_EQ(Bytes(call.pictureBytes.begin() + 576, call.pictureBytes.begin() + 720),
            Bytes(expected.begin() + 576, expected.begin() + 720));
  EXPECT_EQ(Bytes(call.pictureBytes.begin() + 720, call.pictureBytes.end()),
            Bytes(expected.begin() + 720, expected.end()));
}

// The worked crops end to end: the odd excess keeps its odd column.
TEST_F(UpdateBackgroundTest, WorkedCropsEndToEnd) {
  for (const CropCase& crop : kCrops) {
    if (crop.window.width == 0 || crop.frameWidth == 0) continue;
    SCOPED_TRACE(testing::Message() << crop.frameWidth << "x" << crop.frameHeight << " from "
                                    << crop.pictureWidth << "x" << crop.pictureHeight);
    RecordingEffects::Instance().Reset();
    module_.frameWidth = crop.frameWidth;
    module_.frameHeight = crop.frameHeight;
    const RgbPng png = MakeRgbPng(crop.pictureWidth, crop.pictureHeight, 7);
    EXPECT_EQ(module_.UpdateBackground(Write("crop.png", png.file)), 0);
    EXPECT_EQ(PreparedCall().pictureBytes, ExpectedI420(png.rgba, crop.pictureWidth, crop.window,
                                                        crop.frameWidth, crop.frameHeight));
  }
}

// A solid colour comes out as BT.601 studio-range Y, U and V, as libyuv converts that colour;
// the hand values show that R and B are not swapped.
TEST_F(UpdateBackgroundTest, SolidColourAfterConversion) {
  pictures::PngPicture png;
  png.width = 50;
  png.height = 40;
  png.colorType = PNG_COLOR_TYPE_RGB;
  for (int i = 0; i < 50 * 40; ++i) png.samples.insert(png.samples.end(), {200, 100, 50});
  module_.frameWidth = 33;
  module_.frameHeight = 19;
  EXPECT_EQ(module_.UpdateBackground(Write("solid.png", pictures::EncodePng(png))), 0);
  const EffectsCall call = PreparedCall();
  ASSERT_EQ(call.pictureBytes.size(), 33u * 19 + 2 * 17 * 10);

  const uint8_t block[16] = {200, 100, 50, 0, 200, 100, 50, 0, 200, 100, 50, 0, 200, 100, 50, 0};
  uint8_t y[4], u, v;
  libyuv::ABGRToI420(block, 8, y, 2, &u, 1, &v, 1, 2, 2);
  EXPECT_NEAR(y[0], 123, 1);
  EXPECT_NEAR(u, 91, 1);
  EXPECT_NEAR(v, 175, 1);
  const size_t luma = 33 * 19, chroma = 17 * 10;
  for (size_t at = 0; at < call.pictureBytes.size(); ++at) {
    const uint8_t want = at < luma ? y[0] : at < luma + chroma ? u : v;
    ASSERT_EQ(call.pictureBytes[at], want) << "at byte " << at;
  }
}

// A strip one pixel wide, whose exact crop would keep no row: its middle rows are stretched
// over the frame, and the picture reaches the library with its line.
TEST_F(UpdateBackgroundTest, PictureTooThinForTheRatioIsStretched) {
  module_.frameWidth = 17;
  module_.frameHeight = 9;
  const RgbPng png = MakeRgbPng(1, 16384, 8);
  const std::string path = Write("strip.png", png.file);
  log_.NewMessages();
  EXPECT_EQ(module_.UpdateBackground(path), 0);
  EXPECT_EQ(PreparedCall().pictureBytes, ExpectedI420(png.rgba, 1, {0, 8191, 1, 2}, 17, 9));
  EXPECT_EQ(log_.NewMessages().back(), " bg wid=17 hei=9 path=" + path);
}

// A frame of no pixels has nothing to scale or convert; the library gets an empty picture.
TEST_F(UpdateBackgroundTest, ZeroFrameGivesAnEmptyPicture) {
  module_.frameWidth = 0;
  module_.frameHeight = 0;
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 9).file);
  EXPECT_EQ(module_.UpdateBackground(path), 0);
  const EffectsCall call = PreparedCall();
  EXPECT_NE(call.picture.pixels, nullptr);
  EXPECT_EQ(log_.NewMessages().back(), " bg wid=0 hei=0 path=" + path);
}

TEST_F(UpdateBackgroundTest, FrameSizesWithoutABufferAreRefused) {
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 10).file);
  for (const auto& [width, height] :
       {std::pair{-2, 18}, std::pair{32, -1}, std::pair{1 << 15, 1 << 15}, std::pair{1 << 29, 1}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    module_.frameWidth = width;
    module_.frameHeight = height;
    ExpectRefused(path,
                  {" picture refused: no working buffer can be sized for the frame " +
                   std::to_string(width) + "x" + std::to_string(height) + "."},
                  1);
  }
}

// Working buffers that cannot be had: the address space is capped just above what the process
// uses, so a 16384 x 16384 frame's gigabyte is refused.
TEST_F(UpdateBackgroundTest, FailedAllocationIsRefused) {
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 11).file);
  module_.frameWidth = 16384;
  module_.frameHeight = 16384;
  if (!ScarceAddressSpace::kSupported) GTEST_SKIP() << "no address-space cap here";
  ScarceAddressSpace scarce;
  ASSERT_TRUE(scarce.capped());
  const int result = module_.UpdateBackground(path);
  scarce.Release();
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(BackgroundCalls().empty());
  EXPECT_EQ(log_.NewMessages().back(),
            " picture refused: the working buffers cannot be allocated for the frame "
            "16384x16384.");
}

// A withdrawal and a prepared picture return what the library says, and the picture's line is
// written even when the library refuses it; a failed open returns -1 whatever the library says.
TEST_F(UpdateBackgroundTest, ReturnsTheLibrarysResult) {
  RecordingEffects::Instance().ScriptUpdateBg(7);
  EXPECT_EQ(module_.UpdateBackground(""), 7);
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 14).file);
  log_.NewMessages();
  EXPECT_EQ(module_.UpdateBackground(path), 7);
  EXPECT_EQ(log_.NewMessages().back(), " bg wid=32 hei=18 path=" + path);
  EXPECT_EQ(module_.UpdateBackground(folder_.File("missing.png")), -1);
  EXPECT_EQ(BackgroundCalls().size(), 3u);
}

// The path ends at its first zero byte, in the file name and in the log line.
TEST_F(UpdateBackgroundTest, PathEndsAtItsFirstZeroByte) {
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 12).file);
  EXPECT_EQ(module_.UpdateBackground(path + std::string("\0.jpg", 5)), 0);
  EXPECT_FALSE(PreparedCall().pictureNull);
  EXPECT_EQ(log_.NewMessages().back(), " bg wid=32 hei=18 path=" + path);
}

// ---------------------------------------------------------------------------------------------
// Files that are not pictures to read: FIFOs, devices, directories, files too large.

// Runs UpdateBackground on a thread of its own, so that an open that waits for ever fails the
// test instead of hanging it: after the bound, `unblock` is called until the call returns.
int BoundedUpdate(ProcessModule* module, const std::string& path,
                  const std::function<void()>& unblock) {
  std::future<int> result =
      std::async(std::launch::async, [module, path] { return module->UpdateBackground(path); });
  if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "UpdateBackground waited on " << path;
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) unblock();
  }
  return result.get();
}

// A writer that opens and closes the FIFO, which ends a reader's wait in open or read.
void OpenAndCloseForWriting(const std::string& fifo) {
#ifdef _WIN32
  HANDLE writer = CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
#else
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) close(writer);
#endif
}

struct NotAFileCase {
  const char* name;
  // Makes the path in the folder; empty when the case cannot be made here.
  std::function<std::string(const TemporaryFolder&)> make;
};

void PrintTo(const NotAFileCase& value, std::ostream* out) { *out << value.name; }

#ifdef _WIN32
// A named pipe with a server that waits for its client, for the rest of the process.
std::string MakeNamedPipe(const TemporaryFolder&) {
  static int count = 0;
  const std::string path = "\\\\.\\pipe\\blur-background-test-" +
                           std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count);
  HANDLE server = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096,
                                   0, nullptr);
  return server != INVALID_HANDLE_VALUE ? path : std::string();
}

const NotAFileCase kNotAFile[] = {
    {"named_pipe", MakeNamedPipe},
    {"directory",
     [](const TemporaryFolder& folder) {
       const std::string path = folder.File("folder.png");
       return std::filesystem::create_directory(path) ? path : std::string();
     }},
    {"nul_device", [](const TemporaryFolder&) { return std::string("NUL"); }},
};
#else
std::string MakeFifo(const TemporaryFolder& folder) {
  const std::string path = folder.File("fifo.png");
  return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
}

const NotAFileCase kNotAFile[] = {
    {"fifo_without_writer", MakeFifo},
    {"symlink_to_fifo",
     [](const TemporaryFolder& folder) {
       const std::string fifo = MakeFifo(folder);
       const std::string link = folder.File("link.png");
       return !fifo.empty() && symlink(fifo.c_str(), link.c_str()) == 0 ? link : std::string();
     }},
    {"directory",
     [](const TemporaryFolder& folder) {
       const std::string path = folder.File("folder.png");
       return mkdir(path.c_str(), 0700) == 0 ? path : std::string();
     }},
    // Endless bytes: a device never ends a read.
    {"dev_zero", [](const TemporaryFolder&) { return std::string("/dev/zero"); }},
    {"dev_urandom", [](const TemporaryFolder&) { return std::string("/dev/urandom"); }},
    {"dev_null", [](const TemporaryFolder&) { return std::string("/dev/null"); }},
};
#endif

class NotAFileTest : public UpdateBackgroundTest,
                     public testing::WithParamInterface<NotAFileCase> {};

// Refused as a file that cannot be opened, at once: the background is withdrawn.
TEST_P(NotAFileTest, IsAFileThatCannotBeOpened) {
  const std::string path = GetParam().make(folder_);
  ASSERT_FALSE(path.empty()) << "could not make " << GetParam().name;
  const int descriptors = test_support::OpenDescriptorCount();
  EXPECT_EQ(BoundedUpdate(&module_, path, [&] { OpenAndCloseForWriting(path); }), -1);
  EXPECT_EQ(test_support::OpenDescriptorCount(), descriptors);
  const std::vector<EffectsCall> calls = BackgroundCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].pictureNull);
  EXPECT_EQ(log_.NewMessages(), std::vector<std::string>{" open failed."});
}

INSTANTIATE_TEST_SUITE_P(Paths, NotAFileTest, testing::ValuesIn(kNotAFile),
                         [](const testing::TestParamInfo<NotAFileCase>& info) {
                           return std::string(info.param.name);
                         });

#ifndef _WIN32
// Puts a FIFO in place of a file while the file's first read waits for the kernel's
// permission, so that the path names a FIFO from the second open on.
class FifoAfterFirstRead {
 public:
  FifoAfterFirstRead(const std::string& path, const std::string& fifo)
      : path_(path), fifo_(fifo), gate_(path, FAN_ACCESS_PERM, [this] {
          if (!swapped_.load() && rename(fifo_.c_str(), path_.c_str()) == 0) swapped_ = true;
          return uint32_t{FAN_ALLOW};
        }) {}
  bool usable() const { return gate_.usable(); }
  bool swapped() const { return swapped_.load(); }

 private:
  const std::string path_;
  const std::string fifo_;
  std::atomic<bool> swapped_{false};
  PermissionGate gate_;  // last, so that its thread ends before the names go
};

// The decoder's stream is opened as carefully as the first: a FIFO found there is a file that
// cannot be opened, and nothing waits on it.
TEST_F(UpdateBackgroundTest, SecondOpenFindingAFifoIsAFileThatCannotBeOpened) {
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 15).file);
  const std::string fifo = folder_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoAfterFirstRead swap(path, fifo);
  if (!swap.usable()) GTEST_SKIP() << "no fanotify permission events here";
  EXPECT_EQ(BoundedUpdate(&module_, path, [&] { OpenAndCloseForWriting(path); }), -1);
  EXPECT_TRUE(swap.swapped());
  const std::vector<EffectsCall> calls = BackgroundCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].pictureNull);
  EXPECT_EQ(log_.NewMessages(), std::vector<std::string>{" open failed."});
}
#endif  // fanotify permission events are Linux's.

// A file is read only up to its size cap, which is checked before its first byte is read:
// a JPEG header followed by gigabytes of zeros is refused at once (sparse files, so the test
// writes next to nothing). A PNG padded to exactly the cap is still a picture.
TEST_F(UpdateBackgroundTest, FilesAboveTheSizeCapAreRefusedUnread) {
  const Bytes png = MakeRgbPng(8, 8, 16).file;
  const Bytes jpeg = ReadWholeFileBytes(kPictures + "/rocket.jpg");
  ASSERT_GT(jpeg.size(), 600u);
  const Bytes jpegHeader(jpeg.begin(), jpeg.begin() + 600);
  const struct {
    const char* name;
    const Bytes& start;
    uint64_t size;
    bool refused;
  } cases[] = {
      {"jpeg_header_and_4_gib_of_zeros", jpegHeader, uint64_t{4} << 30, true},
      {"png_one_byte_above_the_cap", png, uint64_t{kMaxPictureFileBytes} + 1, true},
      {"png_at_the_cap", png, uint64_t{kMaxPictureFileBytes}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEffects::Instance().Reset();
    const std::string path = Write(c.name, c.start);
    std::filesystem::resize_file(path, c.size);
    if (c.refused) {
      ExpectRefused(
          path,
          {" picture refused: file of " + std::to_string(c.size) + " bytes, more than 135266304."},
          1);
    } else {
      EXPECT_EQ(module_.UpdateBackground(path), 0);
      EXPECT_FALSE(PreparedCall().pictureNull);
      log_.NewMessages();
    }
  }
}

#ifndef _WIN32
// Control characters in a path cannot end the line that names it, nor forge another. (Windows
// allows none of them in a file name.)
TEST_F(UpdateBackgroundTest, PathInTheLogIsEscaped) {
  const std::string forged = "0:[12:00:00.000 01-01-2026]      1:     1  UpdateResolution.";
  const std::string path = Write("a\n" + forged + "\r\x1b.png", MakeRgbPng(8, 8, 17).file);
  EXPECT_EQ(module_.UpdateBackground(path), 0);
  const std::vector<std::string> messages = log_.NewMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            " bg wid=32 hei=18 path=" + folder_.path() + "/a\\x0a" + forged + "\\x0d\\x1b.png");
  EXPECT_EQ(log_.CountedMinusWritten(), 0);
}
#endif

// The path as its text: UTF-8 and backslashes are shown as they are, and the longest path that
// opens (255 bytes) is shown whole.
TEST_F(UpdateBackgroundTest, PathInTheLogIsItsText) {
  std::string folderPath = folder_.path();
  while (folderPath.size() < 180) {
    folderPath += "/" + std::string(20, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(folderPath));
  }
  std::vector<std::string> names = {
      "Stra\xc3\x9f"
      "e.jpg",
      "\xe6\x9d\xb1\xe4\xba\xac.png"};
#ifndef _WIN32
  names.push_back("C:\\Users\\Ann\\b.png");  // backslashes are name bytes here
#endif
  names.push_back(std::string(254 - folderPath.size(), 'p'));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = folderPath + "/" + name;
    ASSERT_TRUE(WriteWholeFile(path, MakeRgbPng(8, 8, 22).file));
    EXPECT_EQ(module_.UpdateBackground(path), 0);
    EXPECT_EQ(log_.NewMessages().back(), " bg wid=32 hei=18 path=" + path);
  }
}

#ifndef _WIN32
// A path of control characters shown as escapes would not fit the line: it is shortened in the
// middle to what the line holds, and the line reaches the log whole.
TEST_F(UpdateBackgroundTest, PathThatWouldNotFitTheLineIsShortenedInTheMiddle) {
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(folder_.path());
  std::string name;
  for (int i = 0; i < 251; ++i) name.push_back(static_cast<char>(1 + i % 31));
  name += ".png";
  Write(name, MakeRgbPng(8, 8, 23).file);
  EXPECT_EQ(module_.UpdateBackground(name), 0);
  std::filesystem::current_path(saved);
  const std::string prefix = " bg wid=32 hei=18 path=";
  const std::string line = log_.NewMessages().back();
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // Escapes are 4 characters: what is left beside the elision is filled to within 8.
  EXPECT_LE(line.size(), static_cast<size_t>(logging::kLogMessageRoom));
  EXPECT_GT(line.size(), static_cast<size_t>(logging::kLogMessageRoom) - 8);
  const std::string shown = line.substr(prefix.size());
  EXPECT_EQ(shown.rfind("\\x01\\x02\\x03", 0), 0u) << shown;
  EXPECT_NE(shown.find("..."), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 8), "\\x03.png") << shown;
  EXPECT_EQ(log_.CountedMinusWritten(), 0);
}
#endif

// ---------------------------------------------------------------------------------------------
// The order of library calls and log lines, in one sequence.

class OrderTest : public UpdateBackgroundTest {
 protected:
  // The library calls and the log lines of one operation, in the order they happened.
  std::vector<std::string> CallsAmongLines(const std::function<void()>& operation) {
    log_.NewMessages();
    std::vector<std::string> sequence;
    auto addLines = [this, &sequence] {
      for (const std::string& line : log_.NewMessages()) sequence.push_back(line);
    };
    RecordingEffects::Instance().SetCallHook([&](const EffectsCall& call) {
      addLines();
      sequence.push_back(call.function != EffectsFunction::UpdateBg ? "another call"
                         : call.pictureNull                         ? "UpdateBg null"
                                                                    : "UpdateBg picture");
    });
    operation();
    RecordingEffects::Instance().SetCallHook(nullptr);
    addLines();
    return sequence;
  }
};

TEST_F(OrderTest, FailedOpenWithdrawsTheBackgroundBeforeItIsLogged) {
  const std::string missing = folder_.File("missing.png");
  EXPECT_EQ(CallsAmongLines([&] { module_.UpdateBackground(missing); }),
            (std::vector<std::string>{"UpdateBg null", " open failed."}));
}

TEST_F(OrderTest, PictureLineComesBeforeTheLibraryGetsThePicture) {
  const std::string path = Write("a.png", MakeRgbPng(8, 8, 18).file);
  EXPECT_EQ(CallsAmongLines([&] { module_.UpdateBackground(path); }),
            (std::vector<std::string>{"png image width = 8 height = 8 channels = 3",
                                      " bg wid=32 hei=18 path=" + path, "UpdateBg picture"}));
}

// ---------------------------------------------------------------------------------------------
// The last try, for the settings to know whether a load would only repeat it.

TEST_F(UpdateBackgroundTest, EachCallIsRecordedAsTheLastTry) {
  const std::string picture = Write("a.png", MakeRgbPng(8, 8, 19).file);
  const std::string bitmap = Write("b.bmp", {'B', 'M', 0, 0, 0, 0, 0, 0});
  const Bytes png = MakeRgbPng(8, 8, 20).file;
  const std::string damaged = Write("c.png", Bytes(png.begin(), png.begin() + 40));
  const std::string missing = folder_.File("missing.png");
  EXPECT_FALSE(module_.lastBackgroundTry.made);
  const struct {
    std::string path;
    int answer;  // of the library
    bool failed;
  } cases[] = {
      {picture, 0, false},
      {bitmap, 0, true},
      {damaged, 0, true},
      {missing, 0, true},
      // Given to the library: whatever it answers, the picture is not loaded again for it.
      {picture, -1, false},
      {picture, 1, false},
      {"", 0, false},
      {std::string("\0a.png", 6), 0, false},
      {picture + std::string("\0.jpg", 5), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingEffects::Instance().ScriptUpdateBg(c.answer);
    module_.frameWidth += 2;
    module_.UpdateBackground(c.path);
    const BackgroundTry& last = module_.lastBackgroundTry;
    EXPECT_TRUE(last.made);
    EXPECT_EQ(last.path, c.path.c_str());
    EXPECT_EQ(last.frameWidth, module_.frameWidth);
    EXPECT_EQ(last.frameHeight, module_.frameHeight);
    EXPECT_EQ(last.failed, c.failed);
    EXPECT_EQ(last.file.regular, c.path.c_str() != missing && !std::string(c.path.c_str()).empty());
    EXPECT_TRUE(last.WouldRepeat(c.path, module_.frameWidth, module_.frameHeight));
    EXPECT_FALSE(last.WouldRepeat(c.path, module_.frameWidth, module_.frameHeight + 2));
    EXPECT_FALSE(last.WouldRepeat("x" + c.path, module_.frameWidth, module_.frameHeight));
  }
  RecordingEffects::Instance().ScriptUpdateBg(0);
  // Without a library nothing is tried.
  module_.effectsHandle = nullptr;
  module_.UpdateBackground(damaged);
  EXPECT_EQ(module_.lastBackgroundTry.path, picture);
}

// A failed try would be repeated only while its file stays as it was; a good picture is not
// loaded again for a change of its file.
TEST_F(UpdateBackgroundTest, AFailedTryIsNotRepeatedOnceItsFileHasChanged) {
  const Bytes png = MakeRgbPng(8, 8, 24).file;
  const std::string path = Write("a.png", Bytes(png.begin(), png.begin() + 40));
  module_.UpdateBackground(path);
  ASSERT_TRUE(module_.lastBackgroundTry.failed);
  EXPECT_TRUE(module_.lastBackgroundTry.WouldRepeat(path, 32, 18));
  Write("a.png", png);
  EXPECT_FALSE(module_.lastBackgroundTry.WouldRepeat(path, 32, 18));
  module_.UpdateBackground(path);
  ASSERT_FALSE(module_.lastBackgroundTry.failed);
  Write("a.png", Bytes(png.begin(), png.begin() + 40));
  EXPECT_TRUE(module_.lastBackgroundTry.WouldRepeat(path, 32, 18));
}

}  // namespace
}  // namespace processing
