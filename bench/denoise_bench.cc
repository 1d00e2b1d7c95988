// The low-light denoise on a dark noisy 1280x720 clip made here (a still camera on a dark room,
// a darkened portrait moving across it, a bright square crossing a flat floor, Gaussian noise
// of deviation 4 in luma and 2 in chroma, fresh each frame), against the curve alone in the
// same run: the noise left in a flat still region for the brightness gain, the detail on the
// moving portrait, the trail behind the square, and the time per frame on one thread, the two
// interleaved. Also the denoise's kernel alone after the curve instead of before it, and
// before it without following the motion, and the time of the parts. Prints its figures; no
// arguments.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "effects/low_light.h"
#include "effects/planes/denoise_planes.h"
#include "effects/planes/motion_planes.h"
#include "effects/planes/resample.h"
#include "effects/testing/face_scenes.h"

namespace {

using effects::testing::Frame;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// At frame 39, the last one, the portrait spans 694 to 1054 and the square 352 to 416, so both
// stay inside the frame. More frames or larger steps would bring the portrait onto the shelves at
// 1080 and then past the frame's edge, where MakeClip's writes have no bounds check.
constexpr int kFrames = 40;
// Must stay at least 1, as the measuring loops compare each frame with the one before it.
constexpr int kSettled = 10;  // frames before this are left out of the quality figures
constexpr double kLumaNoise = 4.0;
constexpr double kChromaNoise = 2.0;
constexpr int kLevel = 6;

// Regions: x0, y0, x1, y1.
struct Box {
  // x1 and y1 are exclusive, so the width is x1 - x0. The measuring functions divide by the area
  // without a check, so a box must not be empty.
  int x0, y0, x1, y1;
};
// MakeClip paints this box and 20 pixels around it at one level, so what varies in it is noise and
// not the room's gradient.
constexpr Box kWall{60, 60, 420, 280};  // flat, never crossed
constexpr int kPortraitWidth = 360, kPortraitHeight = 440, kPortraitTop = 80;
constexpr int kPortraitStep = 6;  // pixels a frame
// Stays even for each t, since 460 and the step are even: MakeClip halves it to place the chroma,
// and an odd value would shift colour against luma.
int PortraitLeft(int t) { return 460 + kPortraitStep * t; }
constexpr int kSquareSide = 64, kSquareTop = 580, kSquareStep = 8;
// Each step uncovers a strip exactly kSquareStep wide behind the square, which Measure looks at
// for the trail. The square's rows end at 644, above the 660 where kFloor begins.
int SquareLeft(int t) { return 40 + kSquareStep * t; }
constexpr Box kFloor{40, 660, 440, 712};  // the same flat floor, never crossed

// The two run in parallel: clean[t] and noisy[t] hold the same scene at the same moment, without
// and with noise.
struct Clip {
  std::vector<Frame> clean;
  std::vector<Frame> noisy;
};

// Gives a picture of the portrait's size whether or not the photograph loads. The fallback has
// other content, so detail figures taken with it do not compare with those taken with the
// photograph.
Frame Portrait() {
  Frame photo;
  Frame portrait;
  if (effects::testing::LoadPngAsI420(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                                      &photo)) {
    portrait = effects::testing::ScaleFrame(photo, kPortraitWidth, kPortraitHeight);
  } else {
    // Without the photograph: stripes and rings, detail of every direction.
    portrait = Frame(kPortraitWidth, kPortraitHeight);
    // The luma swings between 60 and 180 around 120, well clear of clipping.
    for (int y = 0; y < kPortraitHeight; ++y) {
      for (int x = 0; x < kPortraitWidth; ++x) {
        const double r = std::hypot(x - 180.0, y - 200.0);
        portrait.y()[y * kPortraitWidth + x] =
            static_cast<uint8_t>(120 + 60 * std::sin(r / 5.0) * std::cos(x / 9.0));
      }
    }
    std::fill(portrait.u(), portrait.u() + portrait.chroma_width() * portrait.chroma_height(), 118);
    std::fill(portrait.v(), portrait.v() + portrait.chroma_width() * portrait.chroma_height(), 140);
  }
  return portrait;
}

// Builds the still room once, then for each frame copies it, pastes the portrait and the square,
// keeps that as clean and adds noise for noisy. Only the luma noise follows the argument; the
// chroma noise stays at kChromaNoise. The seed is fixed, so every run gets the same clip.
Clip MakeClip(double lumaDeviation) {
  const Frame portrait = Portrait();
  Frame room(kWidth, kHeight);
  const int chromaWidth = room.chroma_width();
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // A gentle ramp from 34 at the left edge to 41 at the right (1279 * 8 / 1280 is 7). The
      // tests below overwrite it in order and the last that holds wins, so the floor cuts off
      // whatever would reach below row 540.
      int luma = 34 + x * 8 / kWidth;
      if (x >= kWall.x0 - 20 && x < kWall.x1 + 20 && y >= kWall.y0 - 20 && y < kWall.y1 + 20) {
        luma = 38;
      }
      // Shelves with books on the right, a door frame in the middle.
      if (x >= 1080 && y >= 60 && y < 520) luma = 30 + ((x / 14) % 3) * 9 + ((y / 115) % 2) * 6;
      if (x >= 440 && x < 452 && y < 540) luma = 52;
      if (y >= 540) luma = 36;  // the floor
      room.y()[y * kWidth + x] = static_cast<uint8_t>(luma);
    }
  }
  std::fill(room.u(), room.u() + chromaWidth * room.chroma_height(), 126);
  std::fill(room.v(), room.v() + chromaWidth * room.chroma_height(), 131);
  Clip clip;
  std::mt19937 random(26);
  std::normal_distribution<double> lumaNoise(0.0, lumaDeviation);
  std::normal_distribution<double> chromaNoise(0.0, kChromaNoise);
  // Rounds before the cast, as plain truncation would pull the mean down by about half a level: 38
  // + 0.7 gives 39, not 38. The clamp keeps strong noise from wrapping round at 0 or 255.
  auto noisy = [](double value, double noise) {
    return static_cast<uint8_t>(std::clamp(std::lround(value + noise), 0L, 255L));
  };
  // Starting from a fresh copy of the room leaves nothing of the earlier positions in the clean
  // frame, so a trail found later comes from the processing.
  for (int t = 0; t < kFrames; ++t) {
    Frame frame = room;
    // The portrait darkened to the room, its colour faded with it.
    const int left = PortraitLeft(t);
    for (int y = 0; y < kPortraitHeight; ++y) {
      for (int x = 0; x < kPortraitWidth; ++x) {
        // Scales the distance from black level 16 to three tenths: 120 becomes 16 + 104 * 3 / 10 =
        // 47, and 235 becomes 81.
        const int value = portrait.y()[y * kPortraitWidth + x];
        frame.y()[(kPortraitTop + y) * kWidth + left + x] =
            static_cast<uint8_t>(16 + (value - 16) * 3 / 10);
      }
    }
    for (int y = 0; y < kPortraitHeight / 2; ++y) {
      for (int x = 0; x < kPortraitWidth / 2; ++x) {
        // The chroma planes have half the size each way, so position and extent are halved; the
        // portrait's top, left and size are all even, which keeps this exact.
        const int at = (kPortraitTop / 2 + y) * chromaWidth + left / 2 + x;
        const int from = y * portrait.chroma_width() + x;
        frame.u()[at] = static_cast<uint8_t>(128 + (portrait.u()[from] - 128) / 2);
        frame.v()[at] = static_cast<uint8_t>(128 + (portrait.v()[from] - 128) / 2);
      }
    }
    // Level 200 against a floor of 36: a remnant of only 2 percent of the old frame already shows
    // as about 3 levels. The chroma is left as it is, so the square tests luma alone.
    for (int y = kSquareTop; y < kSquareTop + kSquareSide; ++y) {
      std::fill(frame.y() + y * kWidth + SquareLeft(t),
                frame.y() + y * kWidth + SquareLeft(t) + kSquareSide, 200);
    }
    // Must come before the noise, which is added to the same frame in place.
    clip.clean.push_back(frame);
    for (int i = 0; i < kWidth * kHeight; ++i)
      frame.y()[i] = noisy(frame.y()[i], lumaNoise(random));
    // Runs through U and on into V in one pass, which relies on V following U directly in the
    // frame's memory.
    for (int i = 0; i < 2 * chromaWidth * frame.chroma_height(); ++i) {
      frame.u()[i] = noisy(frame.u()[i], chromaNoise(random));
    }
    clip.noisy.push_back(frame);
  }
  return clip;
}

// A slow pan over the darkened photograph, 4 pixels a frame to the left, with the same noise.
constexpr int kPanStep = 4;
// Slides a window over a picture 160 pixels wider than the frame. The last window starts at 4 * 39
// = 156 and ends at 1436 of 1440 columns, so no read leaves the picture. Here everything moves,
// where MakeClip has a still background.
Clip MakePan() {
  Frame photo;
  Frame wide;
  if (effects::testing::LoadPngAsI420(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                                      &photo)) {
    wide = effects::testing::ScaleFrame(photo, kWidth + kPanStep * kFrames, kHeight);
  } else {
    wide = Frame(kWidth + kPanStep * kFrames, kHeight);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < wide.width; ++x) {
        wide.y()[y * wide.width + x] =
            static_cast<uint8_t>(120 + 60 * std::sin(x / 7.0 + y / 11.0));
      }
    }
    std::fill(wide.u(), wide.u() + 2 * wide.chroma_width() * wide.chroma_height(), 128);
  }
  Clip clip;
  std::mt19937 random(27);
  std::normal_distribution<double> lumaNoise(0.0, kLumaNoise);
  std::normal_distribution<double> chromaNoise(0.0, kChromaNoise);
  for (int t = 0; t < kFrames; ++t) {
    Frame frame(kWidth, kHeight);
    // A multiple of 4, so the halved chroma offset below is exact.
    const int left = kPanStep * t;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        frame.y()[y * kWidth + x] =
            static_cast<uint8_t>(16 + (wide.y()[y * wide.width + left + x] - 16) * 3 / 10);
      }
    }
    for (int y = 0; y < frame.chroma_height(); ++y) {
      for (int x = 0; x < frame.chroma_width(); ++x) {
        const int from = y * wide.chroma_width() + left / 2 + x;
        const int at = y * frame.chroma_width() + x;
        frame.u()[at] = static_cast<uint8_t>(128 + (wide.u()[from] - 128) / 2);
        frame.v()[at] = static_cast<uint8_t>(128 + (wide.v()[from] - 128) / 2);
      }
    }
    clip.clean.push_back(frame);
    for (int i = 0; i < kWidth * kHeight; ++i) {
      frame.y()[i] =
          static_cast<uint8_t>(std::clamp(std::lround(frame.y()[i] + lumaNoise(random)), 0L, 255L));
    }
    for (int i = 0; i < 2 * frame.chroma_width() * frame.chroma_height(); ++i) {
      frame.u()[i] = static_cast<uint8_t>(
          std::clamp(std::lround(frame.u()[i] + chromaNoise(random)), 0L, 255L));
    }
    clip.noisy.push_back(frame);
  }
  return clip;
}

// Works on the frame in place, so a caller that needs the input again must keep a copy.
int Enhance(effects::LowLightEnhancer& enhancer, Frame& frame) {
  return enhancer.Apply(frame.y(), frame.width, frame.u(), frame.chroma_width(), frame.v(),
                        frame.chroma_width(), frame.width, frame.height);
}

// The denoise's kernel on its own, before or after the curve: the same weights at full
// strength, the noise found in the frame it is given, no motion followed and no moving blocks
// taken out.
class DenoiseAlone {
 public:
  // Frames must come in order and at kWidth by kHeight, since the luma calls use these constants.
  // The first frame only fills the history and leaves unchanged. Later ones are blended with the
  // history, which goes to the kernel as writable memory; this class does not refresh it itself.
  void Apply(Frame& frame) {
    if (history_.empty()) {
      history_ = frame.pixels;
      return;
    }
    const int cw = frame.chroma_width(), ch = frame.chroma_height();
    const effects::DenoiseWeights luma = Weights(frame.y(), kWidth, kWidth, kHeight);
    // U and V are treated as one plane of twice the height, so they share one noise estimate and
    // one set of weights.
    const effects::DenoiseWeights chroma = Weights(frame.u(), cw, cw, 2 * ch);
    uint8_t* history = history_.data();
    effects::TemporalDenoisePlane(frame.y(), kWidth, history, kWidth, kWidth, kHeight, 0, 0, luma,
                                  nullptr, 0, 1);
    effects::TemporalDenoisePlane(frame.u(), cw, history + kWidth * kHeight, cw, cw, 2 * ch, 0, 0,
                                  chroma, nullptr, 0, 1);
  }

 private:
  // Takes the noise from the histogram bin where the running count reaches a tenth of the blocks,
  // so busy blocks in the higher bins do not raise it. With 100 blocks and bins of 4, 5, 3 and so
  // on, the counts 4 and 9 fall short of 10 and 12 does not, so bin 2 is chosen and its middle,
  // 2.5 bin widths, is used.
  static effects::DenoiseWeights Weights(const uint8_t* plane, int stride, int width, int height) {
    uint32_t histogram[effects::kNoiseBins];
    const int blocks = effects::NoiseHistogram(plane, stride, width, height,
                                               std::max(1, height / 48), 20, 235, histogram);
    double seen = 0.0;
    int bin = 0;
    // Stopping at the last bin keeps the index inside the histogram. With no blocks at all the
    // condition fails at once and bin 0 is taken.
    while (bin < effects::kNoiseBins - 1 && seen + histogram[bin] < 0.1 * blocks) {
      seen += histogram[bin++];
    }
    // The floor of 0.5 keeps a noiseless picture from asking for weights at a deviation near zero.
    const float sigma = std::max(0.5f, (bin + 0.5f) * effects::kNoiseBinWidth / 48.0f);
    return effects::LowLightDenoiseWeights(sigma, 1.0f);
  }
  std::vector<uint8_t> history_;
};

// The values index kVersionNames, so the two lists must keep the same order.
enum Version { kCurveAlone, kLibrary, kDenoiseOther, kDenoiseStill };
const char* const kVersionNames[] = {"curve alone (before this change)",
                                     "denoise, then curve (the stage)", "curve, then kernel alone",
                                     "kernel alone, then curve"};

// Runs the whole clip through one version. The enhancer and the kernel's history are made anew for
// each call, so no version starts with what another left behind, and the input stays untouched
// because each frame is copied. The library's own denoise is on for kLibrary alone; the two kernel
// versions differ only in the side of the curve they run on.
std::vector<Frame> Process(const std::vector<Frame>& input, Version version, int level = kLevel) {
  effects::LowLightEnhancer enhancer;
  enhancer.SetLevel(level);
  enhancer.set_denoise(version == kLibrary);
  DenoiseAlone first;
  std::vector<Frame> output;
  for (const Frame& source : input) {
    Frame frame = source;
    if (version == kDenoiseStill) first.Apply(frame);
    Enhance(enhancer, frame);
    if (version == kDenoiseOther) first.Apply(frame);
    output.push_back(frame);
  }
  return output;
}

// Luma only. The box must lie inside a frame kWidth wide, as that is the stride used.
double Mean(const Frame& frame, const Box& box) {
  double sum = 0.0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) sum += frame.y()[y * kWidth + x];
  }
  return sum / ((box.x1 - box.x0) * (box.y1 - box.y0));
}

// Standard deviation of the frame difference over a box.
double FrameToFrame(const Frame& a, const Frame& b, const Box& box) {
  double sum = 0.0, squares = 0.0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const double d = a.y()[y * kWidth + x] - b.y()[y * kWidth + x];
      sum += d;
      squares += d * d;
    }
  }
  // Subtracting the squared mean removes a brightness change common to the box: if every pixel
  // rises by 3, both terms are 9 and the result is 0. Independent noise of deviation 4 in both
  // frames gives about 4 * sqrt(2) = 5.7. The maximum guards the root against a tiny negative from
  // rounding.
  const double n = (box.x1 - box.x0) * (box.y1 - box.y0);
  return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

// The same on the U plane, over the box at chroma resolution.
double ChromaFrameToFrame(const Frame& a, const Frame& b, const Box& box) {
  // Halving kWall gives columns 30 to 210 and rows 30 to 140 of the U plane.
  const int stride = a.chroma_width();
  double sum = 0.0, squares = 0.0;
  for (int y = box.y0 / 2; y < box.y1 / 2; ++y) {
    for (int x = box.x0 / 2; x < box.x1 / 2; ++x) {
      const double d = a.u()[y * stride + x] - b.u()[y * stride + x];
      sum += d;
      squares += d * d;
    }
  }
  const double n = (box.x1 / 2 - box.x0 / 2) * (box.y1 / 2 - box.y0 / 2);
  return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

// The Laplacian's share of a reference's kept: sum(h * hRef) / sum(hRef^2); noise, being
// apart from the reference, adds nothing on average, a smear takes some away.
double KeptDetail(const Frame& frame, const Frame& reference, const Box& box) {
  // Identical frames give 1, and a frame whose Laplacian is 0.7 of the reference's gives 0.7. The
  // neighbours of each pixel are read, so the box must keep one pixel from the frame's edges, and
  // the reference must have some detail in it or the division has nothing to divide by.
  double product = 0.0, energy = 0.0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const uint8_t* p = frame.y() + y * kWidth + x;
      const uint8_t* r = reference.y() + y * kWidth + x;
      const double h = 4.0 * p[0] - p[-1] - p[1] - p[-kWidth] - p[kWidth];
      const double hRef = 4.0 * r[0] - r[-1] - r[1] - r[-kWidth] - r[kWidth];
      product += h * hRef;
      energy += hRef * hRef;
    }
  }
  return product / energy;
}

// Mean squared Laplacian over a box.
double HighPassEnergy(const Frame& frame, const Box& box) {
  // Unlike KeptDetail, this rises with noise: independent noise of variance v adds (16 + 4) * v,
  // so deviation 4 adds about 320. Removing noise therefore lowers it even where no real detail is
  // lost. The box needs the same one-pixel distance from the edges.
  double sum = 0.0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const uint8_t* p = frame.y() + y * kWidth + x;
      const double h = 4.0 * p[0] - p[-1] - p[1] - p[-kWidth] - p[kWidth];
      sum += h * h;
    }
  }
  return sum / ((box.x1 - box.x0) * (box.y1 - box.y0));
}

// Moves with the portrait and stays 16 pixels inside it, so its outline against the room does not
// count as detail. At frame 10 it covers columns 536 to 864.
Box PortraitInside(int t) {
  return {PortraitLeft(t) + 16, kPortraitTop + 16, PortraitLeft(t) + kPortraitWidth - 16,
          kPortraitTop + kPortraitHeight - 16};
}

struct Quality {
  double flatNoise = 0.0;    // frame-to-frame, output
  double chromaNoise = 0.0;  // the same in U
  double gain = 0.0;         // (mean - 16) out / in on the wall
  double detail = 0.0;       // high-pass energy on the portrait
  double kept = 0.0;         // the share of the clean portrait's detail kept
  double trail = 0.0;        // largest |strip mean - floor mean|, one frame after
  double trailTwo = 0.0;     // the same two frames after
};

// `reference`: the clean clip through the curve alone.
Quality Measure(const Clip& clip, const std::vector<Frame>& output,
                const std::vector<Frame>& reference) {
  // The fields gather sums over the settled frames and become means at the end, except the two
  // trails, which keep the worst frame.
  Quality q;
  int frames = 0;
  for (int t = kSettled; t < kFrames; ++t, ++frames) {
    q.flatNoise += FrameToFrame(output[t], output[t - 1], kWall);
    q.chromaNoise += ChromaFrameToFrame(output[t], output[t - 1], kWall);
    // Counted from black level 16: a wall at 38 that comes out at 60 has a gain of 44 / 22 = 2.
    q.gain += (Mean(output[t], kWall) - 16.0) / (Mean(clip.noisy[t], kWall) - 16.0);
    q.detail += HighPassEnergy(output[t], PortraitInside(t));
    q.kept += KeptDetail(output[t], reference[t], PortraitInside(t));
    // Taken from the same output frame as the strips, so the curve's lift is in both and cancels
    // in the difference.
    const double floor = Mean(output[t], kFloor);
    const int left = SquareLeft(t);
    // The strip the square covered one frame ago: at frame 10 it stands at 120 and this is 112 to
    // 120. The strip below, 104 to 112, was last covered two frames ago. Averaging 8 by 64 pixels
    // keeps the noise from passing for a trail.
    const Box one{left - kSquareStep, kSquareTop, left, kSquareTop + kSquareSide};
    const Box two{left - 2 * kSquareStep, kSquareTop, left - kSquareStep, kSquareTop + kSquareSide};
    q.trail = std::max(q.trail, std::fabs(Mean(output[t], one) - floor));
    q.trailTwo = std::max(q.trailTwo, std::fabs(Mean(output[t], two) - floor));
  }
  q.flatNoise /= frames;
  q.chromaNoise /= frames;
  q.gain /= frames;
  q.detail /= frames;
  q.kept /= frames;
  return q;
}

// Sorts its own copy. An even count gives the upper of the two middle values; the list must not be
// empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Milliseconds(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Quality comes first, on the clip at two noise levels, on a still photograph and on a pan; then
// the time per frame and that of the parts. The goals are only printed beside the figures: missing
// one does not change the exit code.
int main() {
  std::printf(
      "low-light denoise, %dx%d, %d frames, level %d, chroma noise sigma %.0f; figures "
      "from frame %d\n",
      kWidth, kHeight, kFrames, kLevel, kChromaNoise, kSettled);
  // The camera-like noise first, then a quieter camera.
  for (double deviation : {kLumaNoise, kLumaNoise / 2}) {
    const Clip clip = MakeClip(deviation);
    // Measured in the same way as the output noise, so the factor of sqrt(2) from differencing two
    // frames cancels in the ratio printed below.
    double inputNoise = 0.0;
    for (int t = kSettled; t < kFrames; ++t) {
      inputNoise += FrameToFrame(clip.noisy[t], clip.noisy[t - 1], kWall);
    }
    inputNoise /= kFrames - kSettled;
    std::printf(
        "  luma noise sigma %.0f: input frame-to-frame noise on the flat wall %.2f levels\n",
        deviation, inputNoise);
    // The clean clip goes through the curve too, so that detail is compared at the same brightness
    // and contrast as the noisy outputs.
    const std::vector<Frame> cleanOut = Process(clip.clean, kCurveAlone);
    const double cleanDetail = Measure(clip, cleanOut, cleanOut).detail;
    Quality today;
    // The curve alone must come first: it fills today, which the other versions' detail is divided
    // by.
    for (Version version : {kCurveAlone, kLibrary, kDenoiseOther}) {
      const Quality q = Measure(clip, Process(clip.noisy, version), cleanOut);
      if (version == kCurveAlone) today = q;
      std::printf(
          "  %-33s noise %.2f, gain %.3f: noise / (input noise x gain) %.3f (goal <= 0.6); "
          "chroma noise %.2f\n"
          "  %-33s detail on the moving portrait %.0f, %.3f of the curve alone's (goal >= 0.9; "
          "%.0f without noise),\n"
          "  %-33s of the clean portrait's detail kept %.3f\n"
          "  %-33s trail behind the square %.2f levels one frame after, %.2f two (goal < 3)\n",
          kVersionNames[version], q.flatNoise, q.gain, q.flatNoise / (inputNoise * q.gain),
          q.chromaNoise, "", q.detail, q.detail / today.detail, cleanDetail, "", q.kept, "",
          q.trail, q.trailTwo);
    }
  }

  // The photograph held still, darker with its blacks crushed, at the gentle level the worker
  // starts with: the curve's slope falls from about 2 in the shadows to about 1 in the
  // mid-tones, so the lifted noise differs across the frame.
  {
    Frame photo;
    Frame clean(kWidth, kHeight);
    if (effects::testing::LoadPngAsI420(std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png",
                                        &photo)) {
      clean = effects::testing::ScaleFrame(photo, kWidth, kHeight);
    } else {
      for (int i = 0; i < kWidth * kHeight; ++i) clean.y()[i] = static_cast<uint8_t>(i % 200 + 16);
      std::fill(clean.u(), clean.u() + 2 * clean.chroma_width() * clean.chroma_height(), 128);
    }
    for (int i = 0; i < kWidth * kHeight; ++i) {
      // Darkens to seven tenths and takes off 44 more, with the result held at 16 or above. Inputs
      // up to 80 all land on 16, 81 gives 17 and 235 gives 125.
      clean.y()[i] =
          static_cast<uint8_t>(std::clamp((clean.y()[i] - 16) * 7 / 10 - 44, 0, 219) + 16);
    }
    // Every frame starts as the same picture and only its luma gets noise, so the frame
    // differences measured below hold no motion.
    std::vector<Frame> still(kFrames, clean);
    std::mt19937 random(28);
    std::normal_distribution<double> noise(0.0, kLumaNoise);
    for (Frame& frame : still) {
      for (int i = 0; i < kWidth * kHeight; ++i) {
        frame.y()[i] =
            static_cast<uint8_t>(std::clamp(std::lround(frame.y()[i] + noise(random)), 0L, 255L));
      }
    }
    constexpr int kGentle = 3;
    std::printf(
        "  the photograph held still, blacks crushed, level %d, luma noise sigma %.0f: "
        "frame-to-frame noise and its share of the curve alone's\n",
        kGentle, kLumaNoise);
    // Filled by the curve alone, which again has to run first for the shares of the others.
    double alone[3] = {};
    for (Version version : {kCurveAlone, kLibrary, kDenoiseOther}) {
      const std::vector<Frame> output = Process(still, version, kGentle);
      double squares[3] = {}, counts[3] = {};
      for (int t = kSettled; t < kFrames; ++t) {
        for (int i = 0; i < kWidth * kHeight; ++i) {
          // Sorted by the clean level and not the noisy one, so a pixel stays in the same group in
          // every frame and version. Levels below 22, the crushed blacks among them, are left out.
          // The limits must match the ranges in the printed line.
          const int level = clean.y()[i];
          if (level < 22) continue;
          const int part = level < 40 ? 0 : (level < 100 ? 1 : 2);
          const double d = output[t].y()[i] - output[t - 1].y()[i];
          squares[part] += d * d;
          counts[part] += 1.0;
        }
      }
      double deviation[3];
      for (int part = 0; part < 3; ++part) {
        // A plain root mean square: unlike in FrameToFrame, a brightness change of the whole
        // picture counts here too. The maximum avoids dividing by zero when a group has no pixels.
        deviation[part] = std::sqrt(squares[part] / std::max(1.0, counts[part]));
        if (version == kCurveAlone) alone[part] = deviation[part];
      }
      std::printf(
          "  %-33s input levels 22-39: %.2f (%.3f), 40-99: %.2f (%.3f), 100 on: %.2f (%.3f)\n",
          kVersionNames[version], deviation[0], deviation[0] / alone[0], deviation[1],
          deviation[1] / alone[1], deviation[2], deviation[2] / alone[2]);
    }
  }

  // The pan: the error against the clean pan through the curve, and the detail kept.
  {
    const Clip pan = MakePan();
    const std::vector<Frame> reference = Process(pan.clean, kCurveAlone);
    // New content enters 4 pixels a frame at the right, so what is 32 pixels in has been in view
    // for at least 8 frames. The margin also gives KeptDetail its neighbours.
    const Box inside{32, 32, kWidth - 32, kHeight - 32};
    std::printf("  a pan of %d pixels a frame over the darkened photograph:\n", kPanStep);
    // The still kernel takes the place of the one after the curve here, since a pan shows what
    // following the motion is worth.
    for (Version version : {kCurveAlone, kLibrary, kDenoiseStill}) {
      const std::vector<Frame> output = Process(pan.noisy, version);
      double error = 0.0, kept = 0.0;
      for (int t = kSettled; t < kFrames; ++t) {
        double sum = 0.0;
        for (int y = inside.y0; y < inside.y1; ++y) {
          for (int x = inside.x0; x < inside.x1; ++x) {
            const double d = output[t].y()[y * kWidth + x] - reference[t].y()[y * kWidth + x];
            sum += d * d;
          }
        }
        // One root mean square a frame, averaged over the frames when printed; it holds leftover
        // noise and smear alike.
        error += std::sqrt(sum / ((inside.x1 - inside.x0) * (inside.y1 - inside.y0)));
        kept += KeptDetail(output[t], reference[t], inside);
      }
      std::printf("  %-33s error against the clean pan %.2f levels, its detail kept %.3f\n",
                  kVersionNames[version], error / (kFrames - kSettled),
                  kept / (kFrames - kSettled));
    }
  }

  // Time per frame on one thread, the curve alone and with the denoise in turn.
  const Clip clip = MakeClip(kLumaNoise);
  constexpr int kRounds = 15;
  std::vector<double> perFrame[2];
  {
    // Index 0 is the curve alone and index 1 has the denoise, as in perFrame. Both enhancers live
    // through all the rounds.
    effects::LowLightEnhancer enhancers[2];
    for (int i = 0; i < 2; ++i) {
      enhancers[i].SetLevel(kLevel);
      enhancers[i].set_denoise(i == 1);
    }
    Frame frame = clip.noisy[0];
    for (int round = 0; round < kRounds; ++round) {
      // Taking turns within a round lets a slow change in the machine's speed fall on both alike.
      for (int i = 0; i < 2; ++i) {
        double total = 0.0;
        for (int t = 0; t < kFrames; ++t) {
          // Enhance overwrites the frame, so each call needs the noisy input again; the copy stays
          // outside the timed span.
          std::memcpy(frame.pixels.data(), clip.noisy[t].pixels.data(), frame.pixels.size());
          const auto start = Clock::now();
          Enhance(enhancers[i], frame);
          total += Milliseconds(start);
        }
        perFrame[i].push_back(total / kFrames);
      }
    }
  }
  const double alone = Median(perFrame[0]);
  const double with = Median(perFrame[1]);
  std::printf(
      "  time per frame, median of %d interleaved rounds of %d frames: curve alone %.3f ms,"
      " with the denoise %.3f ms (x%.2f): the denoise costs %.3f ms (goal <= 0.6)\n",
      kRounds, kFrames, alone, with, with / alone, with - alone);

  // Its parts on one frame, each the median of repetitions.
  constexpr int kRepeats = 31;
  // Frames 19 and 20 serve as previous and current, a neighbouring pair with real motion in it.
  Frame frame = clip.noisy[20];
  const int smallWidth = kWidth / 4, smallHeight = kHeight / 4;
  const int coarseWidth = smallWidth / 2, coarseHeight = smallHeight / 2;
  std::vector<uint8_t> small(smallWidth * smallHeight);
  std::vector<uint8_t> coarse(coarseWidth * coarseHeight), previousCoarse(coarse.size());
  // The previous frame is reduced ahead of the loop, so the motion timing covers only the current
  // frame's reductions and the search.
  effects::DownscalePlaneBlocks(clip.noisy[19].y(), kWidth, kWidth, kHeight, 4, small.data(),
                                smallWidth);
  effects::DownscalePlaneBlocks(small.data(), smallWidth, smallWidth, smallHeight, 2,
                                previousCoarse.data(), coarseWidth);
  std::vector<double> motion, noise, planes;
  std::vector<uint8_t> history = clip.noisy[19].pixels;
  // Weights from the known noise, made once, which keeps the choice of weights out of the blend's
  // time.
  const effects::DenoiseWeights luma = effects::LowLightDenoiseWeights(kLumaNoise, 1.0f);
  const effects::DenoiseWeights chroma = effects::LowLightDenoiseWeights(kChromaNoise, 1.0f);
  for (int r = 0; r < kRepeats; ++r) {
    auto start = Clock::now();
    float dx = 0.0f, dy = 0.0f;
    effects::DownscalePlaneBlocks(frame.y(), kWidth, kWidth, kHeight, 4, small.data(), smallWidth);
    effects::DownscalePlaneBlocks(small.data(), smallWidth, smallWidth, smallHeight, 2,
                                  coarse.data(), coarseWidth);
    effects::EstimateShift(previousCoarse.data(), coarseWidth, coarse.data(), coarseWidth,
                           coarseWidth, coarseHeight, &dx, &dy);
    motion.push_back(Milliseconds(start));
    start = Clock::now();
    // Only the time matters here: the three calls share one array and nothing reads it.
    uint32_t histogram[effects::kNoiseBins];
    effects::NoiseHistogram(frame.y(), kWidth, kWidth, kHeight, kHeight / 48, 20, 235, histogram);
    effects::NoiseHistogram(frame.u(), frame.chroma_width(), frame.chroma_width(),
                            frame.chroma_height(), frame.chroma_height() / 48, 0, 255, histogram);
    effects::NoiseHistogram(frame.v(), frame.chroma_width(), frame.chroma_width(),
                            frame.chroma_height(), frame.chroma_height() / 48, 0, 255, histogram);
    noise.push_back(Milliseconds(start));
    // The blend changes the frame in place and may write the history, so both are put back before
    // the clock starts; otherwise later repetitions would time data already smoothed.
    std::memcpy(frame.pixels.data(), clip.noisy[20].pixels.data(), frame.pixels.size());
    std::memcpy(history.data(), clip.noisy[19].pixels.data(), history.size());
    const int cw = frame.chroma_width(), ch = frame.chroma_height();
    start = Clock::now();
    effects::TemporalDenoisePlane(frame.y(), kWidth, history.data(), kWidth, kWidth, kHeight, 0, 0,
                                  luma, nullptr, 0, 1);
    effects::TemporalDenoisePlane(frame.u(), cw, history.data() + kWidth * kHeight, cw, cw, 2 * ch,
                                  0, 0, chroma, nullptr, 0, 1);
    planes.push_back(Milliseconds(start));
  }
  std::printf(
      "  its parts: motion (blocks of 4 and of 8, the shift) %.3f ms, noise histograms %.3f ms,"
      " the blend of the three planes without moving blocks %.3f ms\n",
      Median(motion), Median(noise), Median(planes));
  std::printf("  with low light off the engine does not call the stage: nothing\n");
  return 0;
}
