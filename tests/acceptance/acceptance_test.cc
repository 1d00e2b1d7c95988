// The demo's three runs on a short 1280x720 clip of a real portrait: blur, replacement by a
// second photograph, and face beauty with low-light enhancement on a darkened copy. Each run
// goes through blur-host, the exchange and the real worker with its models. Built with
// BLUR_WINE64, each run is made as well by the Windows programs of the tree that the variable
// BLUR_WINDOWS_TREE names (scripts/windows.sh sets it), under Wine: their output must show the
// same and equal the Linux programs' frame for frame.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "host/y4m.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

// The luma helpers below use kWidth as the row stride, so they are right only for clips of this
// width.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 12;
const std::string kPictures = BLUR_TEST_PICTURES_DIR;

// The right and bottom edges are exclusive: kFace covers 150 x 180 = 27000 pixels.
struct Box {
  int x0, y0, x1, y1;
};
// Where the portrait's face and the plain background with the rocket model stand in the clip,
// with margin for the camera's drift.
constexpr Box kFace{430, 190, 580, 370};
constexpr Box kBackground{880, 40, 1240, 560};

using test_support::ReadWholeFile;
using test_support::RunProgram;

struct Clip {
  host::Y4mHeader header;
  std::vector<std::vector<uint8_t>> frames;  // I420
};

// A file that cannot be opened or has a bad header gives a clip without frames. Reading stops at
// the first result other than kY4mOk, be it the end or an error, so callers must check the frame
// count.
Clip ReadClip(const std::string& path) {
  Clip clip;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return clip;
  host::Y4mReader reader(file);
  std::string error;
  if (reader.ReadHeader(&clip.header, &error) == host::kY4mOk) {
    // Chroma planes are half the size, rounded up: 1280x720 takes 921600 + 2 * 640 * 360 = 1382400
    // bytes. ReadFrame is given only a pointer, so the buffer must have its full size beforehand.
    const size_t bytes =
        size_t{1} * clip.header.width * clip.header.height +
        2 * size_t{1} * ((clip.header.width + 1) / 2) * ((clip.header.height + 1) / 2);
    std::vector<uint8_t> frame(bytes);
    while (reader.ReadFrame(frame.data(), &error) == host::kY4mOk) clip.frames.push_back(frame);
  }
  fclose(file);
  return clip;
}

// The luma plane comes first in I420, so y * kWidth + x indexes the frame directly.
double MeanLuma(const std::vector<uint8_t>& frame, const Box& box) {
  double sum = 0;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x) sum += frame[size_t{1} * y * kWidth + x];
  return sum / ((box.x1 - box.x0) * (box.y1 - box.y0));
}

// Energy of the luma's finest detail: squared differences of horizontal and vertical neighbours.
double DetailEnergy(const std::vector<uint8_t>& frame, const Box& box) {
  double sum = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const int centre = frame[size_t{1} * y * kWidth + x];
      // Neighbours are read one pixel past the box's right and bottom edges, so a box must end at
      // least one pixel before the frame does. A centre of 100 with 103 to the right and 98 below
      // adds 9 + 4 = 13.
      const int right = frame[size_t{1} * y * kWidth + x + 1];
      const int below = frame[size_t{1} * (y + 1) * kWidth + x];
      sum += (centre - right) * (centre - right) + (centre - below) * (centre - below);
    }
  }
  return sum / ((box.x1 - box.x0) * (box.y1 - box.y0));
}

// PSNR of the luma of two frames over a box, compared as 8x8 block means so that differences of
// sampling between two scalers do not count.
double BlockPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Box& box) {
  double squared = 0;
  int blocks = 0;
  for (int by = box.y0; by + 8 <= box.y1; by += 8) {
    for (int bx = box.x0; bx + 8 <= box.x1; bx += 8) {
      double meanA = 0, meanB = 0;
      for (int y = by; y < by + 8; ++y) {
        for (int x = bx; x < bx + 8; ++x) {
          meanA += a[size_t{1} * y * kWidth + x];
          meanB += b[size_t{1} * y * kWidth + x];
        }
      }
      const double difference = (meanA - meanB) / 64;
      squared += difference * difference;
      ++blocks;
    }
  }
  const double mse = squared / blocks;
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Pearson correlation from sums gathered in one pass. A uniform shift or gain in brightness does
// not change it, so it tells whether structure survived, not whether levels did. A box of one flat
// value has no variance and no defined result.
double Correlation(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Box& box) {
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const double va = a[size_t{1} * y * kWidth + x], vb = b[size_t{1} * y * kWidth + x];
      sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
      ++n;
    }
  }
  const double cov = sab / n - (sa / n) * (sb / n);
  return cov / std::sqrt((saa / n - (sa / n) * (sa / n)) * (sbb / n - (sb / n) * (sb / n)));
}

// "states 2:12 16:1 32:1" in blur-host's summary, as code -> count.
std::map<int, int> States(const std::string& summary) {
  std::map<int, int> states;
  std::smatch field;
  // The whole list is matched first, so that number pairs elsewhere in the summary are not taken
  // for states. Without the field the map stays empty.
  if (!std::regex_search(summary, field, std::regex(R"(states((?: \d+:\d+)+))"))) return states;
  const std::string list = field[1];
  std::regex pair(R"((\d+):(\d+))");
  for (std::sregex_iterator it(list.begin(), list.end(), pair), end; it != end; ++it) {
    states[std::stoi((*it)[1])] = std::stoi((*it)[2]);
  }
  return states;
}

class Acceptance : public testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef BLUR_WINE64
    const char* tree = getenv("BLUR_WINDOWS_TREE");
    ASSERT_NE(tree, nullptr)
        << "BLUR_WINDOWS_TREE names no Windows tree; scripts/windows.sh sets it";
    windows_tree_ = tree;
#endif
    folder_ = std::make_unique<test_support::TemporaryFolder>();
    directory_ = folder_->path();
    std::string errors;
    const std::string input = directory_ + "/input.y4m";
    ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-y", "-loop", "1", "-framerate", "30", "-i",
                          kPictures + "/astronaut.png", "-frames:v", std::to_string(kFrames), "-vf",
                          "scale=1400:1400,crop=1280:720:'60+60*sin(t*1.1)':'30+30*sin(t*1.7)',"
                          "noise=alls=4:allf=t,format=yuv420p",
                          "-f", "yuv4mpegpipe", input},
                         &errors),
              0)
        << errors;
    ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-y", "-i", input, "-vf",
                          "eq=brightness=-0.22:gamma=0.75,format=yuv420p", "-f", "yuv4mpegpipe",
                          directory_ + "/dark.y4m"},
                         &errors),
              0)
        << errors;
    // The replacement picture as a frame-sized I420 picture, for comparison.
    ASSERT_EQ(RunProgram({"ffmpeg", "-v", "error", "-y", "-i", kPictures + "/coffee.png", "-vf",
                          "scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,"
                          "format=yuv420p",
                          "-f", "yuv4mpegpipe", directory_ + "/picture.y4m"},
                         &errors),
              0)
        << errors;
    input_ = new Clip(ReadClip(input));
    dark_ = new Clip(ReadClip(directory_ + "/dark.y4m"));
  }
  static void TearDownTestSuite() {
    delete input_;
    delete dark_;
    folder_.reset();
  }

  // One run of blur-host; checks what every run must show and returns the output clip. Under
  // Wine the Windows programs make it, and it must equal the Linux programs' run.
  Clip RunHost(const std::string& name, const std::string& input,
               const std::vector<std::string>& options) {
#ifdef BLUR_WINE64
    const Clip linuxClip = RunOn(kLinux, name, input, options);
    Clip clip = RunOn(kWindows, name, input, options);
    EXPECT_EQ(clip.frames.size(), linuxClip.frames.size());
    for (size_t i = 0; i < std::min(clip.frames.size(), linuxClip.frames.size()); ++i) {
      size_t differing = 0;
      int largest = 0;
      for (size_t j = 0; j < clip.frames[i].size(); ++j) {
        const int difference = std::abs(clip.frames[i][j] - linuxClip.frames[i][j]);
        differing += difference != 0;
        largest = std::max(largest, difference);
      }
      EXPECT_EQ(differing, 0u) << "frame " << i << ": " << differing
                               << " bytes differ from the Linux build's, by up to " << largest;
    }
    return clip;
#else
    return RunOn(kLinux, name, input, options);
#endif
  }

  enum System { kLinux, kWindows };
  Clip RunOn(System system, const std::string& name, const std::string& input,
             const std::vector<std::string>& options) {
    const std::string run = name + (system == kWindows ? "-windows" : "");
    const std::string logs = directory_ + "/logs-" + run;
    const std::string output = directory_ + "/" + run + ".y4m";
    std::vector<std::string> command = {BLUR_HOST, "-q", "--worker", BLUR_WORKER};
#ifdef BLUR_WINE64
    // Wine shows this machine's files on Z:; the tree's prefix is booted by scripts/windows.sh.
    if (system == kWindows) {
      command = {"env",       "WINEPREFIX=" + windows_tree_ + "/wine-prefix", "WINEDEBUG=-all",
                 BLUR_WINE64, "Z:" + windows_tree_ + "/blur-host.exe",        "-q",
                 "--worker",  "Z:" + windows_tree_ + "/blur-worker.exe"};
    }
#endif
    const size_t programPart = command.size();
    command.insert(command.end(), {"--log-dir", logs});
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(input);
    command.push_back(output);
    if (system == kWindows) {
      for (size_t i = programPart; i < command.size(); ++i) {
        if (command[i][0] == '/') command[i] = "Z:" + command[i];
      }
    }
    std::string summary;
    EXPECT_EQ(RunProgram(command, &summary), 0) << summary;
    EXPECT_THAT(summary, testing::HasSubstr("worker exit status 0"));

    std::map<int, int> states = States(summary);
    EXPECT_EQ(states[2], kFrames) << summary;
    EXPECT_EQ(states[16], 1) << summary;
    EXPECT_EQ(states[32], 1) << summary;
    EXPECT_EQ(states.count(128), 0u) << summary;

    // The Windows worker writes its log in text mode, with CR LF.
    const std::string log =
        std::regex_replace(ReadWholeFile(logs + "/blur.log"), std::regex("\r\n"), "\n");
    EXPECT_THAT(log, testing::EndsWith(" Close Quelmarditon.\n"));
    EXPECT_THAT(log, testing::HasSubstr("FFmpeg:Img_Bgproc_Init: 1280x720"));

    Clip clip = ReadClip(output);
    EXPECT_EQ(clip.header.line, input_->header.line);
    EXPECT_EQ(clip.frames.size(), static_cast<size_t>(kFrames));
    return clip;
  }

  static std::unique_ptr<test_support::TemporaryFolder> folder_;
  static std::string directory_;
  static std::string windows_tree_;
  static Clip* input_;
  static Clip* dark_;
};

std::unique_ptr<test_support::TemporaryFolder> Acceptance::folder_;
std::string Acceptance::directory_;
std::string Acceptance::windows_tree_;
Clip* Acceptance::input_ = nullptr;
Clip* Acceptance::dark_ = nullptr;

TEST_F(Acceptance, BlurSoftensTheBackgroundAndKeepsTheFace) {
  Clip out = RunHost("blur", directory_ + "/input.y4m", {"--blur"});
  // RunHost only records a wrong frame count and still returns the clip. This assertion ends the
  // test before the indexing below could run past the end.
  ASSERT_EQ(out.frames.size(), static_cast<size_t>(kFrames));
  // Frames 6 and 11: one from the middle of the clip and the last.
  for (int i : {kFrames / 2, kFrames - 1}) {
    const auto& before = input_->frames[i];
    const auto& after = out.frames[i];
    EXPECT_LT(DetailEnergy(after, kBackground), 0.2 * DetailEnergy(before, kBackground)) << i;
    EXPECT_GT(Correlation(before, after, kFace), 0.97) << i;
    // Correlation would not notice a face made evenly brighter or darker, so its mean is held
    // within 3 levels as well.
    EXPECT_NEAR(MeanLuma(after, kFace), MeanLuma(before, kFace), 3.0) << i;
  }
}

TEST_F(Acceptance, ReplacementShowsThePictureBehindThePerson) {
  Clip out = RunHost("replace", directory_ + "/input.y4m",
                     {"--blur", "--background", kPictures + "/coffee.png"});
  Clip picture = ReadClip(directory_ + "/picture.y4m");
  ASSERT_EQ(out.frames.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(picture.frames.size(), 1u);
  for (int i : {kFrames / 2, kFrames - 1}) {
    // 26 dB allows a root mean square difference of about 12.8 levels between block means: 20 *
    // log10(255 / 12.8) is 26.0.
    EXPECT_GT(BlockPsnr(out.frames[i], picture.frames[0], kBackground), 26.0) << i;
    EXPECT_GT(Correlation(input_->frames[i], out.frames[i], kFace), 0.97) << i;
  }
}

TEST_F(Acceptance, FaceBeautyAndLowLightBrightenTheDarkClip) {
  Clip out = RunHost("beauty", directory_ + "/dark.y4m", {"--beauty", "60,40,30", "--wle"});
  ASSERT_EQ(out.frames.size(), static_cast<size_t>(kFrames));
  const Box whole{0, 0, kWidth - 1, kHeight - 1};
  for (int i : {kFrames / 2, kFrames - 1}) {
    const auto& before = dark_->frames[i];
    const auto& after = out.frames[i];
    // The whole picture must gain more than 8 levels, while for the face any gain will do.
    EXPECT_GT(MeanLuma(after, whole), MeanLuma(before, whole) + 8) << i;
    EXPECT_GT(MeanLuma(after, kFace), MeanLuma(before, kFace)) << i;
    // The bound is looser than in the other runs, because here the effects work on the face
    // itself.
    EXPECT_GT(Correlation(before, after, kFace), 0.9) << i;
  }
}

}  // namespace
