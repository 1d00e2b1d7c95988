// Person-mask quality against reference masks:
//   mask_quality IMAGES_FOLDER MASKS_FOLDER [--jobs N] [--dump FOLDER] [--body]
//
// Each photograph N.jpg (or .png) of the first folder, scaled to an even width and height, goes
// as 8 identical frames through the engine with the blur on; the 8th frame's mask is scored
// against N.png of the second folder (person > 127, scaled to the frame). Beside it the raw
// model, run the way the engine runs it and enlarged bilinearly. Printed for all photographs
// and for the portraits (person >= 20% of the reference): mean IoU, boundary F-score, alpha
// error near the true edge, background taken for person (as a share of the frame and of the
// background), person missed, the worst photographs. With --dump, each photograph's luma with
// the background taken for person in red and the person missed in blue goes to FOLDER/N.ppm,
// and a line of scores per photograph to FOLDER/scores.txt.
// Then, on one thread at 1280x720: the frame time of the blur against the inference alone,
// each second-model form's frame time against the frame without it (interleaved), the
// frame-to-frame change of the mask on a still noisy clip and on a slow pan, and on moving clips
// (pans, a zoom, a person walking in, a hand waved) the mask with the model on fewer frames of a
// pan against the mask with the model on every frame.
// With --body, the body model on the square around each mask's person, fused with the mask
// (bench/body_mask.h), scored beside it on all photographs, the portraits and the people seen
// at full length, and its cost at 1280x720 on one thread against the selfie model's.
#include <dirent.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "background/picture_decoders.h"
#include "bench/body_mask.h"
#include "effects/engine.h"
#include "effects/person_mask.h"
#include "effects/planes/mask_planes.h"
#include "effects/planes/resample.h"
#include "effects/segmentation/model_choice.h"
#include "effects/segmentation/segmenter.h"
#include "effects/segmentation/testing/model_inputs.h"
#include "effects/testing/face_scenes.h"
#include "effects/testing/scenes.h"

namespace {

using Clock = std::chrono::steady_clock;
using effects::testing::Frame;

// Frames per photograph; the last one is scored, after the temporal stages have settled.
constexpr int kFramesPerPhoto = 8;
// Reference person share from which a photograph counts as a portrait.
constexpr double kPortraitShare = 0.20;
// Boundary tolerance: this share of the frame's diagonal, at least kMinimumTolerance pixels.
constexpr double kToleranceOfDiagonal = 0.0075;
constexpr int kMinimumTolerance = 2;
constexpr int kWorstShown = 10;

// ---------------------------------------------------------------------------------------------
// Pictures

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// RGBA pixels of a JPEG or PNG file, or an empty picture.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

Rgba ReadPicture(const std::string& path) {
  Rgba out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return out;
  background::DecodedPicture picture{};
  const bool png = EndsWith(path, ".png");
  const int status =
      png ? background::DecodePng(&picture, file) : background::DecodeJpeg(&picture, file);
  std::fclose(file);
  if (status != 0) return out;
  out.width = picture.width;
  out.height = picture.height;
  out.pixels.assign(picture.pixels, picture.pixels + picture.size);
  std::free(picture.pixels);
  return out;
}

// The picture as I420 at width x height (box-filtered).
Frame ToFrame(const Rgba& picture, int width, int height) {
  Frame source(picture.width, picture.height);
  libyuv::ABGRToI420(picture.pixels.data(), picture.width * 4, source.y(), source.width, source.u(),
                     source.chroma_width(), source.v(), source.chroma_width(), picture.width,
                     picture.height);
  if (width == picture.width && height == picture.height) return source;
  return effects::testing::ScaleFrame(source, width, height, effects::testing::Scaling::kBox);
}

// The reference mask at width x height: its first channel scaled bilinearly, then > 127.
std::vector<uint8_t> ReferenceMask(const Rgba& mask, int width, int height) {
  std::vector<uint8_t> grey(static_cast<size_t>(mask.width) * mask.height);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = mask.pixels[4 * i];
  std::vector<uint8_t> scaled(static_cast<size_t>(width) * height);
  libyuv::ScalePlane(grey.data(), mask.width, mask.width, mask.height, scaled.data(), width, width,
                     height, libyuv::kFilterBilinear);
  for (uint8_t& value : scaled) value = value > 127 ? 1 : 0;
  return scaled;
}

// ---------------------------------------------------------------------------------------------
// Scores

// Squared Euclidean distance to the nearest set pixel (Felzenszwalb and Huttenlocher's lower
// envelope of parabolas), one line at a time.
void DistanceTransform1D(const double* f, int n, double* d, int* v, double* z) {
  int k = 0;
  v[0] = 0;
  z[0] = -1e300;
  z[1] = 1e300;
  auto meet = [&](int q, int p) {
    return ((f[q] + static_cast<double>(q) * q) - (f[p] + static_cast<double>(p) * p)) /
           (2.0 * (q - p));
  };
  for (int q = 1; q < n; ++q) {
    double s = meet(q, v[k]);
    while (s <= z[k]) {
      --k;
      s = meet(q, v[k]);
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = 1e300;
  }
  k = 0;
  for (int q = 0; q < n; ++q) {
    while (z[k + 1] < q) ++k;
    const double t = q - v[k];
    d[q] = t * t + f[v[k]];
  }
}

std::vector<float> SquaredDistanceTo(const std::vector<uint8_t>& set, int width, int height) {
  const double kFar = 1e20;
  std::vector<float> out(set.size());
  const int n = std::max(width, height);
  std::vector<double> f(n), d(n), z(n + 1);
  std::vector<int> v(n);
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) f[y] = set[static_cast<size_t>(y) * width + x] ? 0.0f : kFar;
    DistanceTransform1D(f.data(), height, d.data(), v.data(), z.data());
    for (int y = 0; y < height; ++y) out[static_cast<size_t>(y) * width + x] = d[y];
  }
  for (int y = 0; y < height; ++y) {
    float* row = out.data() + static_cast<size_t>(y) * width;
    std::copy(row, row + width, f.begin());
    DistanceTransform1D(f.data(), width, d.data(), v.data(), z.data());
    for (int x = 0; x < width; ++x) row[x] = static_cast<float>(d[x]);
  }
  return out;
}

// Inner 4-neighbour boundary: person pixels with a background pixel above, below, left or
// right, outside the frame counting as background (so a person cut by the border has an edge
// there in both masks).
std::vector<uint8_t> InnerBoundary(const std::vector<uint8_t>& person, int width, int height) {
  std::vector<uint8_t> edge(person.size(), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      if (!person[i]) continue;
      edge[i] = x == 0 || !person[i - 1] || x + 1 == width || !person[i + 1] || y == 0 ||
                !person[i - width] || y + 1 == height || !person[i + width];
    }
  }
  return edge;
}

struct Score {
  std::string name;
  double iou = 0.0;
  double boundaryF = 0.0;
  double bandError = 0.0;
  double falsePerson = 0.0;    // share of the reference background
  double falseOfFrame = 0.0;   // the same pixels as a share of the frame
  double missed = 0.0;         // share of the reference person
  double personShare = 0.0;    // of the reference, over the frame
  double falseNearEdge = 0.0;  // false person within the band, as a share of the frame
};

// `alpha` in [0, 1] per pixel against the reference `truth` (0 or 1), whose boundary's distance
// map is given.
Score ScoreMask(const std::vector<float>& alpha, const std::vector<uint8_t>& truth,
                const std::vector<uint8_t>& truthEdge, const std::vector<float>& truthDistance,
                int width, int height) {
  Score score;
  const size_t pixels = truth.size();
  std::vector<uint8_t> person(pixels);
  size_t both = 0, either = 0, truePerson = 0, falsePerson = 0, missed = 0;
  for (size_t i = 0; i < pixels; ++i) {
    person[i] = alpha[i] > 0.5f;
    both += person[i] && truth[i];
    either += person[i] || truth[i];
    truePerson += truth[i];
    falsePerson += person[i] && !truth[i];
    missed += !person[i] && truth[i];
  }
  score.iou = either ? static_cast<double>(both) / either : 1.0;
  score.personShare = static_cast<double>(truePerson) / pixels;
  score.falseOfFrame = static_cast<double>(falsePerson) / pixels;
  score.falsePerson =
      truePerson < pixels ? static_cast<double>(falsePerson) / (pixels - truePerson) : 0.0;
  score.missed = truePerson ? static_cast<double>(missed) / truePerson : 0.0;

  const double diagonal =
      std::sqrt(static_cast<double>(width) * width + static_cast<double>(height) * height);
  const double tolerance =
      std::max<double>(kMinimumTolerance, std::round(kToleranceOfDiagonal * diagonal));
  const float tolerance2 = static_cast<float>(tolerance * tolerance);
  const std::vector<uint8_t> edge = InnerBoundary(person, width, height);
  const std::vector<float> distance = SquaredDistanceTo(edge, width, height);
  size_t edgeCount = 0, edgeHits = 0, truthCount = 0, truthHits = 0;
  for (size_t i = 0; i < pixels; ++i) {
    if (edge[i]) {
      ++edgeCount;
      edgeHits += truthDistance[i] <= tolerance2;
    }
    if (truthEdge[i]) {
      ++truthCount;
      truthHits += distance[i] <= tolerance2;
    }
  }
  if (edgeCount == 0 && truthCount == 0) {
    score.boundaryF = 1.0;
  } else if (edgeCount && truthCount) {
    const double precision = static_cast<double>(edgeHits) / edgeCount;
    const double recall = static_cast<double>(truthHits) / truthCount;
    score.boundaryF = precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
  }
  // The band: within twice the tolerance of the true edge.
  const float band2 = static_cast<float>(4 * tolerance2);
  double error = 0.0;
  size_t band = 0;
  for (size_t i = 0; i < pixels; ++i) {
    if (truthDistance[i] > band2) continue;
    error += std::fabs(alpha[i] - truth[i]);
    ++band;
  }
  score.bandError = band ? error / band : 0.0;
  size_t near = 0;
  for (size_t i = 0; i < pixels; ++i) near += person[i] && !truth[i] && truthDistance[i] <= band2;
  score.falseNearEdge = static_cast<double>(near) / pixels;
  return score;
}

// ---------------------------------------------------------------------------------------------
// The masks

// The raw model on the frame brought to the model's size as the engine does, the
// probabilities enlarged bilinearly to the frame.
class RawModel {
 public:
  bool Load(std::string* error) {
    const std::string folder = effects::segmentation::ModelDirectory();
    square_ = effects::segmentation::Segmenter::Load(
        folder + "/" + effects::segmentation::kSquareModelFile, 1, error);
    landscape_ = effects::segmentation::Segmenter::Load(
        folder + "/" + effects::segmentation::kLandscapeModelFile, 1, error);
    return square_ && landscape_;
  }

  // The model for the frame's aspect; with `other`, the other one.
  std::vector<float> Mask(const Frame& frame, bool other = false) {
    const bool landscape =
        effects::segmentation::UsesLandscapeModel(frame.width, frame.height) != other;
    effects::segmentation::Segmenter* model = landscape ? landscape_.get() : square_.get();
    const int mw = model->input_width();
    const int mh = model->input_height();
    const int mcw = effects::ChromaWidth(mw);
    const int mch = effects::ChromaHeight(mh);
    std::vector<uint8_t> small(static_cast<size_t>(mw) * mh + 2 * static_cast<size_t>(mcw) * mch);
    uint8_t* y = small.data();
    uint8_t* u = y + static_cast<size_t>(mw) * mh;
    uint8_t* v = u + static_cast<size_t>(mcw) * mch;
    effects::AreaTable columns, rows, chromaColumns, chromaRows;
    columns.Build(frame.width, mw);
    rows.Build(frame.height, mh);
    chromaColumns.Build(frame.chroma_width(), mcw);
    chromaRows.Build(frame.chroma_height(), mch);
    std::vector<uint32_t> sums(frame.width + 1);
    effects::ResizePlaneArea(frame.y(), frame.width, frame.width, frame.height, y, mw, columns,
                             rows, sums.data());
    effects::ResizePlaneArea(frame.u(), frame.chroma_width(), frame.chroma_width(),
                             frame.chroma_height(), u, mcw, chromaColumns, chromaRows, sums.data());
    effects::ResizePlaneArea(frame.v(), frame.chroma_width(), frame.chroma_width(),
                             frame.chroma_height(), v, mcw, chromaColumns, chromaRows, sums.data());
    effects::I420ToModelInput(y, mw, u, mcw, v, mcw, model->input(), mw, mh);
    std::vector<float> alpha(static_cast<size_t>(frame.width) * frame.height, 0.0f);
    if (model->Run() != 0) return alpha;
    const float* p = model->output();
    effects::ResampleTable across, down;
    across.Build(mw, frame.width);
    down.Build(mh, frame.height);
    for (int j = 0; j < frame.height; ++j) {
      const float* r0 = p + static_cast<size_t>(down.index0[j]) * mw;
      const float* r1 = p + static_cast<size_t>(down.index1[j]) * mw;
      for (int i = 0; i < frame.width; ++i) {
        const float top =
            r0[across.index0[i]] * across.weight0[i] + r0[across.index1[i]] * across.weight1[i];
        const float bottom =
            r1[across.index0[i]] * across.weight0[i] + r1[across.index1[i]] * across.weight1[i];
        alpha[static_cast<size_t>(j) * frame.width + i] =
            top * down.weight0[j] + bottom * down.weight1[j];
      }
    }
    return alpha;
  }

 private:
  std::unique_ptr<effects::segmentation::Segmenter> square_;
  std::unique_ptr<effects::segmentation::Segmenter> landscape_;
};

// The forms of the second model, each measured against the mask without it.
struct Variant {
  const char* name;
  effects::SecondModel mode;
};
constexpr Variant kVariants[] = {
    {"both, every run", effects::SecondModel::kEveryRun},
    {"on the crop", effects::SecondModel::kOnCrop},
    {"around the person", effects::SecondModel::kAroundPerson},
    {"around, held", effects::SecondModel::kAroundPersonHeld},
    {"alternating", effects::SecondModel::kAlternate},
    {"one view in four", effects::SecondModel::kOneViewInFour},
    {"where unsure", effects::SecondModel::kWhereUnsure},
};
constexpr int kVariantCount = sizeof(kVariants) / sizeof(kVariants[0]);

// The engine with the second model in `mode`; kOff gives the mask the forms are measured
// against.
std::unique_ptr<effects::Engine> StartEngine(int width, int height, effects::SecondModel mode) {
  effects::EngineSettings settings;
  settings.modelDirectory = effects::segmentation::ModelDirectory();
  settings.threads = 1;
  settings.secondModel = mode;
  std::string error;
  auto engine = effects::Engine::Create(width, height, settings, &error);
  if (!engine) std::fprintf(stderr, "mask_quality: %s\n", error.c_str());
  return engine;
}

// Switching every mask user off and on again starts the engine's history afresh.
void Restart(effects::Engine* engine) {
  engine->SetBlur(false);
  engine->SetBlur(true);
}

// The engine's mask of the last of `frames` runs of the same frame, in [0, 1].
std::vector<float> EngineMask(effects::Engine* engine, const Frame& frame, int frames) {
  Restart(engine);
  Frame work = frame;
  for (int i = 0; i < frames; ++i) {
    std::copy(frame.pixels.begin(), frame.pixels.end(), work.pixels.begin());
    EffectImage image = work.image();
    engine->Run(&image);
  }
  std::vector<float> alpha(static_cast<size_t>(frame.width) * frame.height);
  const uint8_t* mask = engine->mask();
  for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = mask[i] * (1.0f / 255.0f);
  return alpha;
}

// The frame's luma, pixels taken for person wrongly in red, person missed in blue.
void WriteOverlay(const std::string& path, const Frame& frame, const std::vector<float>& alpha,
                  const std::vector<uint8_t>& truth) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return;
  std::fprintf(file, "P6\n%d %d\n255\n", frame.width, frame.height);
  std::vector<uint8_t> row(static_cast<size_t>(frame.width) * 3);
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const size_t i = static_cast<size_t>(y) * frame.width + x;
      const uint8_t grey = static_cast<uint8_t>(frame.y()[i] / 2 + 32);
      const bool person = alpha[i] > 0.5f;
      uint8_t* out = row.data() + 3 * x;
      out[0] = out[1] = out[2] = grey;
      if (person && !truth[i]) out[0] = 255;
      if (!person && truth[i]) out[2] = 255;
    }
    std::fwrite(row.data(), 1, row.size(), file);
  }
  std::fclose(file);
}

// ---------------------------------------------------------------------------------------------
// Summaries

struct PhotoResult {
  std::string name;
  bool ok = false;
  bool fullLength = false;
  Score ours;
  Score raw;
  // With --body: ours and the raw model each fused with the body model, by each BodyFusion.
  std::vector<Score> body;
  Score rawBoth;           // the two models' answers averaged
  bool landscape = false;  // seen by the landscape model, as a 16:9 camera's frames are
  Score variants[kVariantCount];
};

// A person seen at full length: the reference's person is standing-tall (at least 1.6 times as
// high as wide) and not cut by the frame's top or bottom edge.
bool FullLength(const std::vector<uint8_t>& truth, int width, int height) {
  int left = width, right = -1, top = height, bottom = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (truth[static_cast<size_t>(y) * width + x]) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  if (right < 0) return false;
  return bottom - top + 1 >= 1.6 * (right - left + 1) && top > 1 && bottom < height - 2;
}

void PrintBodySummary(const char* title, const std::vector<const PhotoResult*>& photos) {
  const double n = std::max<size_t>(1, photos.size());
  std::printf("\n%s: %zu photographs, with the body model (means over photographs)\n", title,
              photos.size());
  std::printf("  %-22s %8s %8s %10s %16s %7s\n", "mask", "IoU", "bound. F", "band alpha",
              "false person bg", "missed");
  auto row = [&](const std::string& name,
                 const std::function<const Score&(const PhotoResult&)>& pick) {
    double iou = 0, bf = 0, band = 0, falsePerson = 0, missed = 0;
    for (const PhotoResult* p : photos) {
      const Score& score = pick(*p);
      iou += score.iou;
      bf += score.boundaryF;
      band += score.bandError;
      falsePerson += score.falsePerson;
      missed += score.missed;
    }
    std::printf("  %-22s %8.4f %8.4f %10.4f %15.2f%% %6.2f%%\n", name.c_str(), iou / n, bf / n,
                band / n, 100 * falsePerson / n, 100 * missed / n);
  };
  constexpr size_t kFusions = std::size(bench::kBodyFusions);
  for (size_t base = 0; base < 2; ++base) {
    row(base == 0 ? "ours" : "raw model",
        [base](const PhotoResult& p) -> const Score& { return base == 0 ? p.ours : p.raw; });
    for (size_t f = 0; f < kFusions; ++f) {
      row(std::string(base == 0 ? "ours" : "raw") + "+body " + bench::kBodyFusionNames[f],
          [=](const PhotoResult& p) -> const Score& { return p.body[base * kFusions + f]; });
    }
  }
}

void PrintSummary(const char* title, const std::vector<const PhotoResult*>& photos) {
  struct Sums {
    double iou = 0, bf = 0, band = 0, falseOfFrame = 0, falsePerson = 0, missed = 0;
    int below = 0;
  } ours, raw;
  auto add = [](Sums* s, const Score& score) {
    s->iou += score.iou;
    s->bf += score.boundaryF;
    s->band += score.bandError;
    s->falseOfFrame += score.falseOfFrame;
    s->falsePerson += score.falsePerson;
    s->missed += score.missed;
    s->below += score.iou < 0.8;
  };
  for (const PhotoResult* photo : photos) {
    add(&ours, photo->ours);
    add(&raw, photo->raw);
  }
  const double n = std::max<size_t>(1, photos.size());
  std::printf("\n%s: %zu photographs (means over photographs)\n", title, photos.size());
  std::printf("  %-9s %8s %8s %10s %22s %7s %9s\n", "mask", "IoU", "bound. F", "band alpha",
              "false person: frame/bg", "missed", "IoU<0.8");
  for (const auto& [name, s] : {std::make_pair("ours", ours), std::make_pair("raw model", raw)}) {
    std::printf("  %-9s %8.4f %8.4f %10.4f %13.2f%% %6.2f%% %6.2f%% %9d\n", name, s.iou / n,
                s.bf / n, s.band / n, 100 * s.falseOfFrame / n, 100 * s.falsePerson / n,
                100 * s.missed / n, s.below);
  }
  // Each second-model form against ours, and the raw models averaged against the raw model.
  auto mean = [&photos](const Score PhotoResult::*field, double Score::*figure) {
    double sum = 0.0;
    for (const PhotoResult* photo : photos) sum += (photo->*field).*figure;
    return sum / std::max<size_t>(1, photos.size());
  };
  auto meanVariant = [&photos](int k, double Score::*figure) {
    double sum = 0.0;
    for (const PhotoResult* photo : photos) sum += photo->variants[k].*figure;
    return sum / std::max<size_t>(1, photos.size());
  };
  std::printf("  against ours (raw both: against the raw model): %-16s %8s %8s %10s %9s %7s\n",
              "form", "IoU", "bound. F", "band alpha", "false bg", "missed");
  auto line = [](const char* name, double iou, double bf, double band, double falseBg,
                 double missed) {
    std::printf("  %-63s %+8.4f %+8.4f %+10.4f %+8.2f%% %+6.2f%%\n", name, iou, bf, band,
                100 * falseBg, 100 * missed);
  };
  line("raw both, averaged",
       mean(&PhotoResult::rawBoth, &Score::iou) - mean(&PhotoResult::raw, &Score::iou),
       mean(&PhotoResult::rawBoth, &Score::boundaryF) - mean(&PhotoResult::raw, &Score::boundaryF),
       mean(&PhotoResult::rawBoth, &Score::bandError) - mean(&PhotoResult::raw, &Score::bandError),
       mean(&PhotoResult::rawBoth, &Score::falsePerson) -
           mean(&PhotoResult::raw, &Score::falsePerson),
       mean(&PhotoResult::rawBoth, &Score::missed) - mean(&PhotoResult::raw, &Score::missed));
  for (int k = 0; k < kVariantCount; ++k) {
    line(kVariants[k].name, meanVariant(k, &Score::iou) - mean(&PhotoResult::ours, &Score::iou),
         meanVariant(k, &Score::boundaryF) - mean(&PhotoResult::ours, &Score::boundaryF),
         meanVariant(k, &Score::bandError) - mean(&PhotoResult::ours, &Score::bandError),
         meanVariant(k, &Score::falsePerson) - mean(&PhotoResult::ours, &Score::falsePerson),
         meanVariant(k, &Score::missed) - mean(&PhotoResult::ours, &Score::missed));
  }
  std::vector<const PhotoResult*> worst = photos;
  std::sort(worst.begin(), worst.end(),
            [](const PhotoResult* a, const PhotoResult* b) { return a->ours.iou < b->ours.iou; });
  std::printf("  worst: name IoU ours/raw, boundary F, false person of frame, person missed");
  for (size_t i = 0; i < worst.size() && i < kWorstShown; ++i) {
    const PhotoResult* p = worst[i];
    std::printf("%s%-5s %.3f/%.3f %.3f %4.1f%% %5.1f%%", i % 2 ? "    " : "\n    ", p->name.c_str(),
                p->ours.iou, p->raw.iou, p->ours.boundaryF, 100 * p->ours.falseOfFrame,
                100 * p->ours.missed);
  }
  std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// One thread at 1280x720: speed and stability

// The astronaut portrait, the middle of its upper part at 16:9, scaled to width x height; or
// the made-up scene when it is missing.
Frame Portrait(int width, int height, int sourceWidth, int sourceHeight, int left, int top,
               int cropWidth, int cropHeight) {
  test_support::RgbPicture picture;
  std::string error;
  if (!test_support::ReadPngAsRgb(effects::segmentation::testing::PicturePath("astronaut.png"),
                                  &picture, &error)) {
    // Figures on a made-up scene are not comparable with those on the portrait: say so.
    static bool told = false;
    if (!told) std::fprintf(stderr, "mask_quality: %s; a made-up scene stands in\n", error.c_str());
    told = true;
    return effects::testing::MakeScene(width, height, true);
  }
  Frame source(picture.width, picture.height);
  libyuv::RAWToI420(picture.pixels.data(), picture.width * 3, source.y(), picture.width, source.u(),
                    source.chroma_width(), source.v(), source.chroma_width(), picture.width,
                    picture.height);
  const Frame big = effects::testing::ScaleFrame(source, sourceWidth, sourceHeight,
                                                 effects::testing::Scaling::kBox);
  Frame out(width, height);
  left &= ~1;
  top &= ~1;
  libyuv::I420Scale(
      big.y() + static_cast<size_t>(top) * big.width + left, big.width,
      big.u() + static_cast<size_t>(top / 2) * big.chroma_width() + left / 2, big.chroma_width(),
      big.v() + static_cast<size_t>(top / 2) * big.chroma_width() + left / 2, big.chroma_width(),
      cropWidth, cropHeight, out.y(), width, out.u(), out.chroma_width(), out.v(),
      out.chroma_width(), width, height, libyuv::kFilterBox);
  return out;
}

double FastestBatchMs(const std::function<void()>& step) {
  for (int i = 0; i < 5; ++i) step();
  constexpr int kBatches = 7;
  constexpr int kRuns = 20;
  double best = 1e30;
  for (int batch = 0; batch < kBatches; ++batch) {
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) step();
    best = std::min(
        best, std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns);
  }
  return best;
}

void MeasureSpeed() {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  const Frame still = Portrait(kWidth, kHeight, 512, 512, 0, 40, 512, 288);
  auto engine = StartEngine(kWidth, kHeight, effects::SecondModel::kOff);
  if (!engine) return;
  engine->SetBlur(true);
  Frame work = still;
  const double frameMs = FastestBatchMs([&] {
    std::copy(still.pixels.begin(), still.pixels.end(), work.pixels.begin());
    EffectImage image = work.image();
    engine->Run(&image);
  });
  // One model's inference alone on a flat grey input; none where the model does not load.
  auto inferenceAloneMs = [](const char* file) -> std::optional<double> {
    std::string error;
    auto model = effects::segmentation::Segmenter::Load(
        effects::segmentation::ModelDirectory() + "/" + file, 1, &error);
    if (!model) return std::nullopt;
    std::fill(model->input(), model->input() + model->input_width() * model->input_height() * 3,
              0.5f);
    return FastestBatchMs([&] { model->Run(); });
  };
  const std::optional<double> inferenceMs =
      inferenceAloneMs(effects::segmentation::kLandscapeModelFile);
  if (!inferenceMs) return;
  const std::optional<double> squareMs = inferenceAloneMs(effects::segmentation::kSquareModelFile);
  if (!squareMs) return;
  std::printf(
      "\nspeed, 1280x720, one thread (fastest of 7 batches of 20):\n"
      "  blur frame %.3f ms, inference alone %.3f ms, outside inference %.3f ms\n"
      "  the square model alone %.3f ms\n",
      frameMs, *inferenceMs, frameMs - *inferenceMs, *squareMs);

  // Each form against none, batches interleaved so that the machine's load falls on all
  // alike; the median batch of each, and of its ratio to the batch without it beside it.
  std::unique_ptr<effects::Engine> forms[kVariantCount + 1];
  forms[0] = std::move(engine);
  for (int k = 0; k < kVariantCount; ++k) {
    forms[k + 1] = StartEngine(kWidth, kHeight, kVariants[k].mode);
    if (!forms[k + 1]) return;
    forms[k + 1]->SetBlur(true);
  }
  // 24 frames a batch: a whole number of rounds of the four views and of the held answer.
  constexpr int kBatches = 11;
  constexpr int kRuns = 24;
  std::vector<double> times[kVariantCount + 1];
  for (int batch = -1; batch < kBatches; ++batch) {
    for (int k = 0; k <= kVariantCount; ++k) {
      const auto start = Clock::now();
      for (int i = 0; i < kRuns; ++i) {
        std::copy(still.pixels.begin(), still.pixels.end(), work.pixels.begin());
        EffectImage image = work.image();
        forms[k]->Run(&image);
      }
      const double ms =
          std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns;
      if (batch >= 0) times[k].push_back(ms);  // the first round warms up
    }
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("  still portrait, median of %d interleaved batches of %d frames:\n", kBatches,
              kRuns);
  std::printf("    %-18s %8.3f ms\n", "off", median(times[0]));
  for (int k = 0; k < kVariantCount; ++k) {
    std::vector<double> ratios, extra;
    for (int b = 0; b < kBatches; ++b) {
      ratios.push_back(times[k + 1][b] / times[0][b]);
      extra.push_back(times[k + 1][b] - times[0][b]);
    }
    std::printf("    %-18s %8.3f ms, %+.3f ms a frame, ratio %.3f\n", kVariants[k].name,
                median(times[k + 1]), median(extra), median(ratios));
  }
}

// The blur frame alone (A) and followed by the body model on the square around its person and
// the fusion (B), batches interleaved A B A B, medians of the batches' means.
void MeasureBodySpeed() {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  const Frame still = Portrait(kWidth, kHeight, 512, 512, 0, 40, 512, 288);
  auto engine = StartEngine(kWidth, kHeight, effects::SecondModel::kOff);
  bench::BodyMask bodyMask;
  std::string error;
  if (!engine || !bodyMask.Load(&error)) return;
  engine->SetBlur(true);
  Frame work = still;
  std::vector<float> alpha(static_cast<size_t>(kWidth) * kHeight);
  auto frameOnly = [&] {
    std::copy(still.pixels.begin(), still.pixels.end(), work.pixels.begin());
    EffectImage image = work.image();
    engine->Run(&image);
  };
  auto frameAndBody = [&] {
    frameOnly();
    const uint8_t* mask = engine->mask();
    for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = mask[i] * (1.0f / 255.0f);
    const bench::BodyRegion region = bench::BodyMask::RegionOf(alpha, kWidth, kHeight);
    if (region.empty()) return;
    const std::vector<float> body = bodyMask.Mask(still, region);
    const std::vector<float> fused =
        bench::BodyMask::Fuse(alpha, body, still, region, bench::BodyFusion::kMaxWhereSure);
    if (fused.empty()) std::abort();
  };
  for (int i = 0; i < 5; ++i) frameAndBody();
  constexpr int kBatches = 9, kRuns = 10;
  std::vector<double> a, b;
  auto batch = [&](const std::function<void()>& step) {
    const auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) step();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRuns;
  };
  for (int i = 0; i < kBatches; ++i) {
    a.push_back(batch(frameOnly));
    b.push_back(batch(frameAndBody));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  const double frameMs = a[kBatches / 2], withBodyMs = b[kBatches / 2];
  std::printf(
      "\nbody model speed, 1280x720, one thread (medians of %d interleaved batches of %d):\n"
      "  blur frame %.3f ms, with the body model and fusion %.3f ms: +%.3f ms, x%.2f\n",
      kBatches, kRuns, frameMs, withBodyMs, withBodyMs - frameMs,
      frameMs > 0 ? withBodyMs / frameMs : 0.0);
}

// Mean |alpha_t - alpha_{t-1}| over the frame, in alpha units ([0, 1]); `shift` compares with
// the previous mask moved by the picture's motion (pixels left per frame).
double MeanChange(const std::vector<uint8_t>& now, const std::vector<uint8_t>& before, int width,
                  int height, int shift) {
  double sum = 0.0;
  size_t count = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x + shift < width; ++x) {
      sum += std::abs(now[static_cast<size_t>(y) * width + x] -
                      before[static_cast<size_t>(y) * width + x + shift]);
      ++count;
    }
  }
  return count ? sum / count / 255.0 : 0.0;
}

std::vector<uint8_t> CopyMask(const effects::Engine& engine) {
  const size_t size = static_cast<size_t>(engine.mask_width()) * engine.mask_height();
  return std::vector<uint8_t>(engine.mask(), engine.mask() + size);
}

void MeasureStability(const char* form, effects::SecondModel mode) {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  constexpr int kFrames = 60;
  // Camera noise of a webcam indoors: sigma 3 levels, fresh each frame.
  constexpr double kNoiseSigma = 3.0;
  auto engine = StartEngine(kWidth, kHeight, mode);
  auto settled = StartEngine(kWidth, kHeight, mode);
  if (!engine || !settled) return;

  std::mt19937 random(13);
  // Mean and largest frame-to-frame change on a still clip with fresh noise each frame, from
  // the kSettleFrames-th frame on (the first ones switch from the whole frame to a crop).
  constexpr int kSettleFrames = 3;
  auto stillChange = [&](const Frame& still, double* worst) {
    Restart(engine.get());
    std::vector<uint8_t> before;
    double sum = 0.0;
    *worst = 0.0;
    for (int t = 0; t < kFrames; ++t) {
      Frame frame = still;
      effects::testing::AddNoise(&frame, kNoiseSigma, &random);
      EffectImage image = frame.image();
      engine->Run(&image);
      std::vector<uint8_t> mask = CopyMask(*engine);
      if (t >= kSettleFrames) {
        const double change = MeanChange(mask, before, kWidth, kHeight, 0);
        sum += change;
        *worst = std::max(*worst, change);
      }
      before.swap(mask);
    }
    return sum / (kFrames - kSettleFrames);
  };
  double largeWorst = 0.0;
  const double large =
      stillChange(Portrait(kWidth, kHeight, 512, 512, 0, 40, 512, 288), &largeWorst);
  // The portrait at 288x288 on a wall stretched from its own background: a person the crop
  // can close in on.
  Frame small = Portrait(kWidth, kHeight, 512, 512, 350, 30, 150, 230);
  const Frame inset = Portrait(288, 288, 512, 512, 0, 0, 512, 512);
  libyuv::CopyPlane(inset.y(), inset.width, small.y() + 432 * kWidth + 496, kWidth, 288, 288);
  libyuv::CopyPlane(inset.u(), inset.chroma_width(), small.u() + 216 * small.chroma_width() + 248,
                    small.chroma_width(), 144, 144);
  libyuv::CopyPlane(inset.v(), inset.chroma_width(), small.v() + 216 * small.chroma_width() + 248,
                    small.chroma_width(), 144, 144);
  double smallWorst = 0.0;
  const double smallChange = stillChange(small, &smallWorst);
  std::vector<uint8_t> previous;

  // A slow pan: a 16:9 window moving right by kPanStep frame pixels a frame over the portrait
  // enlarged to 1440x1440. The change is taken against the previous mask moved with the
  // picture; the lag against the settled mask of the same frame alone, and against the mask of
  // its first sight. The settled mask holds every view of a still picture while a pan sees one
  // at a time, so the first sight is the one that tells trailing from the views' differences.
  constexpr int kPanStep = 2;
  Restart(engine.get());
  double panChange = 0.0;
  double panLag = 0.0;
  double freshLag = 0.0;
  int lagSamples = 0;
  for (int t = 0; t < kFrames; ++t) {
    Frame frame = Portrait(kWidth, kHeight, 1440, 1440, t * kPanStep, 200, kWidth, kHeight);
    Frame copy = frame;
    effects::testing::AddNoise(&frame, kNoiseSigma, &random);
    EffectImage image = frame.image();
    engine->Run(&image);
    std::vector<uint8_t> mask = CopyMask(*engine);
    if (t > 0) panChange += MeanChange(mask, previous, kWidth, kHeight, kPanStep);
    if (t % 10 == 9) {
      EngineMask(settled.get(), copy, kFramesPerPhoto);
      panLag += MeanChange(mask, CopyMask(*settled), kWidth, kHeight, 0);
      EngineMask(settled.get(), copy, 1);
      freshLag += MeanChange(mask, CopyMask(*settled), kWidth, kHeight, 0);
      ++lagSamples;
    }
    previous.swap(mask);
  }
  std::printf(
      "stability (%s), 1280x720, %d frames, noise sigma %.0f (|alpha change| per pixel; still "
      "clips from frame %d, mean and worst frame):\n"
      "  still portrait %.5f (%.5f); still small person %.5f (%.5f)\n"
      "  pan of %d px a frame: %.5f against the moved mask, lag %.5f against the settled mask,\n"
      "  %.5f against the frame's first sight\n",
      form, kFrames, kNoiseSigma, kSettleFrames, large, largeWorst, smallChange, smallWorst,
      kPanStep, panChange / (kFrames - 1), panLag / std::max(1, lagSamples),
      freshLag / std::max(1, lagSamples));
}

// ---------------------------------------------------------------------------------------------
// Moving clips: the mask with the model on every frame against one on fewer frames

// `inset` pasted onto `onto` with its top left corner at (left, top), even, clipped.
void PasteClipped(const Frame& inset, int left, int top, Frame* onto) {
  left &= ~1;
  top &= ~1;
  for (int y = std::max(0, top); y < std::min(onto->height, top + inset.height); ++y) {
    for (int x = std::max(0, left); x < std::min(onto->width, left + inset.width); ++x) {
      onto->y()[static_cast<size_t>(y) * onto->width + x] =
          inset.y()[static_cast<size_t>(y - top) * inset.width + x - left];
      if ((x | y) & 1) continue;
      const size_t to = static_cast<size_t>(y / 2) * onto->chroma_width() + x / 2;
      const size_t from =
          static_cast<size_t>((y - top) / 2) * inset.chroma_width() + (x - left) / 2;
      onto->u()[to] = inset.u()[from];
      onto->v()[to] = inset.v()[from];
    }
  }
}

// A skin-coloured ellipse, a hand, centred at (cx, cy).
void DrawHand(int cx, int cy, Frame* frame) {
  for (int y = std::max(0, cy - 70); y < std::min(frame->height, cy + 70); ++y) {
    for (int x = std::max(0, cx - 45); x < std::min(frame->width, cx + 45); ++x) {
      const double dx = (x - cx) / 45.0;
      const double dy = (y - cy) / 70.0;
      if (dx * dx + dy * dy > 1.0) continue;
      frame->y()[static_cast<size_t>(y) * frame->width + x] = 170;
      const size_t chroma = static_cast<size_t>(y / 2) * frame->chroma_width() + x / 2;
      frame->u()[chroma] = 108;
      frame->v()[chroma] = 158;
    }
  }
}

double PersonIou(const uint8_t* a, const uint8_t* b, size_t size) {
  size_t both = 0, either = 0;
  for (size_t i = 0; i < size; ++i) {
    both += (a[i] > 127) & (b[i] > 127);
    either += (a[i] > 127) | (b[i] > 127);
  }
  return either ? static_cast<double>(both) / either : 1.0;
}

void MeasureMovingClips(const char* form, effects::SecondModel mode) {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  constexpr int kFrames = 60;
  constexpr double kNoiseSigma = 3.0;
  constexpr int kIntervals[] = {1, 2, 3};
  std::unique_ptr<effects::PersonMask> masks[3];
  for (int i = 0; i < 3; ++i) {
    std::string error;
    masks[i] =
        effects::PersonMask::Create(effects::segmentation::ModelDirectory(), 1, true, &error);
    if (!masks[i]) {
      std::fprintf(stderr, "mask_quality: %s\n", error.c_str());
      return;
    }
    masks[i]->SetModelInterval(kIntervals[i]);
    masks[i]->SetSecondModel(mode);
  }
  const Frame walker = Portrait(288, 288, 512, 512, 0, 0, 512, 512);
  // Each clip: frame t, and the picture's pan in pixels left a frame (for the flicker).
  struct Clip {
    const char* name;
    int pan;
    std::function<Frame(int)> frame;
  };
  const Clip clips[] = {
      {"pan 2 px a frame", 2,
       [](int t) { return Portrait(kWidth, kHeight, 1440, 1440, 2 * t, 200, kWidth, kHeight); }},
      {"pan 6 px a frame", 6,
       [](int t) { return Portrait(kWidth, kHeight, 1440, 1440, 6 * t, 200, kWidth, kHeight); }},
      {"zoom in 0.5% a frame", 0,
       [](int t) {
         const int width = static_cast<int>(1280 * (1.0 - 0.005 * t)) & ~1;
         const int height = width * 9 / 16 & ~1;
         return Portrait(kWidth, kHeight, 1440, 1440, 80 + (1280 - width) / 2,
                         200 + (720 - height) / 2, width, height);
       }},
      {"pan 2 px, a person walks in", 2,
       [&walker](int t) {
         Frame frame = Portrait(kWidth, kHeight, 1440, 1440, 2 * t, 200, kWidth, kHeight);
         PasteClipped(walker, -288 + 12 * t, 420, &frame);
         return frame;
       }},
      {"pan 2 px, a hand waved", 2,
       [](int t) {
         Frame frame = Portrait(kWidth, kHeight, 1440, 1440, 2 * t, 200, kWidth, kHeight);
         DrawHand(300 + static_cast<int>(120 * std::sin(t * 0.6)), 400, &frame);
         return frame;
       }},
  };
  std::printf(
      "\nmoving clips (%s), 1280x720, %d frames, noise sigma %.0f: the model on 1 frame in N "
      "while the picture only pans, against every frame:\n"
      "  %-30s %2s %6s %9s %9s %9s\n",
      form, kFrames, kNoiseSigma, "clip", "N", "runs", "mean IoU", "worst IoU", "flicker");
  std::mt19937 random(29);
  const size_t size = static_cast<size_t>(kWidth) * kHeight;
  for (const Clip& clip : clips) {
    double iouSum[3] = {}, iouWorst[3] = {1.0, 1.0, 1.0}, flicker[3] = {};
    int runs[3] = {};
    std::vector<uint8_t> previous[3];
    for (auto& mask : masks) mask->Configure(kWidth, kHeight);
    for (int t = 0; t < kFrames; ++t) {
      Frame frame = clip.frame(t);
      effects::testing::AddNoise(&frame, kNoiseSigma, &random);
      const effects::I420Planes planes =
          effects::PlanesOfBlock(frame.pixels.data(), kWidth, kHeight);
      for (int i = 0; i < 3; ++i) {
        if (masks[i]->Compute(planes) != 0) {
          std::fprintf(stderr, "mask_quality: the mask failed on %s\n", clip.name);
          return;
        }
        runs[i] += masks[i]->model_ran();
        std::vector<uint8_t> mask(masks[i]->mask(), masks[i]->mask() + size);
        if (t > 0) flicker[i] += MeanChange(mask, previous[i], kWidth, kHeight, clip.pan);
        previous[i].swap(mask);
        const double iou = PersonIou(masks[i]->mask(), masks[0]->mask(), size);
        iouSum[i] += iou;
        iouWorst[i] = std::min(iouWorst[i], iou);
      }
    }
    for (int i = 0; i < 3; ++i) {
      std::printf("  %-30s %2d %6d %9.4f %9.4f %9.5f\n", i == 0 ? clip.name : "", kIntervals[i],
                  runs[i], iouSum[i] / kFrames, iouWorst[i], flicker[i] / (kFrames - 1));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string images, masks, dump;
  int jobs = 6;
  bool body = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else if (arg == "--body") {
      body = true;
    } else if (images.empty()) {
      images = arg;
    } else if (masks.empty()) {
      masks = arg;
    } else {
      images.clear();
      break;
    }
  }
  if (images.empty() || masks.empty()) {
    std::fprintf(stderr,
                 "usage: mask_quality IMAGES_FOLDER MASKS_FOLDER [--jobs N] [--dump FOLDER] "
                 "[--body]\n");
    return 2;
  }
  std::vector<std::string> names;
  if (DIR* dir = opendir(images.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (EndsWith(name, ".jpg") || EndsWith(name, ".jpeg") || EndsWith(name, ".png")) {
        names.push_back(name);
      }
    }
    closedir(dir);
  } else {
    std::fprintf(stderr, "mask_quality: cannot read %s\n", images.c_str());
    return 1;
  }
  std::sort(names.begin(), names.end());

  std::vector<PhotoResult> results(names.size());
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  auto work = [&] {
    std::unique_ptr<effects::Engine> engine = StartEngine(64, 64, effects::SecondModel::kOff);
    std::unique_ptr<effects::Engine> variants[kVariantCount];
    for (int k = 0; k < kVariantCount; ++k) {
      variants[k] = StartEngine(64, 64, kVariants[k].mode);
      if (!variants[k]) return;
    }
    RawModel raw;
    bench::BodyMask bodyMask;
    std::string error;
    if (!engine || !raw.Load(&error)) return;
    if (body && !bodyMask.Load(&error)) {
      std::fprintf(stderr, "mask_quality: %s\n", error.c_str());
      return;
    }
    for (size_t i = next++; i < names.size(); i = next++) {
      PhotoResult& result = results[i];
      result.name = names[i].substr(0, names[i].rfind('.'));
      const Rgba photo = ReadPicture(images + "/" + names[i]);
      const Rgba reference = ReadPicture(masks + "/" + result.name + ".png");
      if (photo.width < 2 || photo.height < 2 || reference.width < 1 || reference.height < 1) {
        std::fprintf(stderr, "mask_quality: skipping %s\n", names[i].c_str());
        continue;
      }
      const int width = (photo.width + 1) & ~1;
      const int height = (photo.height + 1) & ~1;
      const Frame frame = ToFrame(photo, width, height);
      result.landscape = effects::segmentation::UsesLandscapeModel(width, height);
      const std::vector<uint8_t> truth = ReferenceMask(reference, width, height);
      const std::vector<uint8_t> truthEdge = InnerBoundary(truth, width, height);
      const std::vector<float> truthDistance = SquaredDistanceTo(truthEdge, width, height);
      std::vector<float> oursAlpha = EngineMask(engine.get(), frame, kFramesPerPhoto);
      result.ours = ScoreMask(oursAlpha, truth, truthEdge, truthDistance, width, height);
      if (!dump.empty()) WriteOverlay(dump + "/" + result.name + ".ppm", frame, oursAlpha, truth);
      std::vector<float> rawAlpha = raw.Mask(frame);
      result.raw = ScoreMask(rawAlpha, truth, truthEdge, truthDistance, width, height);
      result.fullLength = FullLength(truth, width, height);
      if (body) {
        for (const std::vector<float>* alpha :
             {&std::as_const(oursAlpha), &std::as_const(rawAlpha)}) {
          const bench::BodyRegion region = bench::BodyMask::RegionOf(*alpha, width, height);
          const std::vector<float> bodyAlpha =
              region.empty() ? std::vector<float>() : bodyMask.Mask(frame, region);
          for (bench::BodyFusion fusion : bench::kBodyFusions) {
            result.body.push_back(
                ScoreMask(bench::BodyMask::Fuse(*alpha, bodyAlpha, frame, region, fusion), truth,
                          truthEdge, truthDistance, width, height));
          }
        }
      }
      const std::vector<float> otherAlpha = raw.Mask(frame, true);
      for (size_t p = 0; p < rawAlpha.size(); ++p) {
        rawAlpha[p] = 0.5f * (rawAlpha[p] + otherAlpha[p]);
      }
      result.rawBoth = ScoreMask(rawAlpha, truth, truthEdge, truthDistance, width, height);
      for (int k = 0; k < kVariantCount; ++k) {
        result.variants[k] = ScoreMask(EngineMask(variants[k].get(), frame, kFramesPerPhoto), truth,
                                       truthEdge, truthDistance, width, height);
      }
      result.ok = true;
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < jobs; ++j) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<const PhotoResult*> all, portraits, fullLength, landscapes;
  for (const PhotoResult& result : results) {
    if (!result.ok) continue;
    all.push_back(&result);
    if (result.landscape) landscapes.push_back(&result);
    if (result.ours.personShare >= kPortraitShare) portraits.push_back(&result);
    if (result.fullLength) fullLength.push_back(&result);
  }
  if (all.empty()) {
    std::fprintf(stderr, "mask_quality: no photograph with a mask\n");
    return 1;
  }
  if (!dump.empty()) {
    if (FILE* table = std::fopen((dump + "/scores.txt").c_str(), "w")) {
      std::fprintf(table,
                   "name share iou boundary_f band_error false_of_frame missed raw_iou "
                   "false_near_edge\n");
      for (const PhotoResult* p : all) {
        std::fprintf(table, "%s %.4f %.4f %.4f %.4f %.5f %.4f %.4f %.5f\n", p->name.c_str(),
                     p->ours.personShare, p->ours.iou, p->ours.boundaryF, p->ours.bandError,
                     p->ours.falseOfFrame, p->ours.missed, p->raw.iou, p->ours.falseNearEdge);
      }
      std::fclose(table);
    }
  }
  std::printf("%zu photographs, %d frames each, scored in %.1f s on %d threads\n", all.size(),
              kFramesPerPhoto, seconds, jobs);
  PrintSummary("portraits (person >= 20% of the picture)", portraits);
  PrintSummary("all photographs", all);
  PrintSummary("photographs wider than 1.4:1 (the landscape model's)", landscapes);
  if (body) {
    PrintBodySummary("portraits", portraits);
    PrintBodySummary("all photographs", all);
    PrintBodySummary("people seen at full length", fullLength);
    MeasureBodySpeed();
    return 0;
  }
  MeasureSpeed();
  MeasureStability("off", effects::SecondModel::kOff);
  for (const Variant& variant : kVariants) MeasureStability(variant.name, variant.mode);
  MeasureMovingClips("off", effects::SecondModel::kOff);
  for (const Variant& variant : kVariants) MeasureMovingClips(variant.name, variant.mode);
  return 0;
}
