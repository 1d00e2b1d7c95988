// The raw output of both selfie models on every PNG photograph of the test pictures, for
// comparing two builds of XNNPACK (two cannot share a program):
//   model_outputs write FILE       each photograph scaled whole into each model's input; the
//                                  person probabilities, as floats, one block after another
//   model_outputs compare A B      the largest probability difference, and the pixels whose
//                                  mask flips at 0.5, of two such files
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "effects/segmentation/segmenter.h"
#include "effects/segmentation/testing/model_inputs.h"

namespace {

using effects::segmentation::Segmenter;
namespace seg_testing = effects::segmentation::testing;

// Returns bare file names, not paths; a folder that cannot be opened gives an empty list. The test
// for more than 4 characters keeps size() - 4 from wrapping round and leaves out a file named just
// ".png".
std::vector<std::string> Photographs() {
  std::vector<std::string> names;
  DIR* folder = opendir(BLUR_TEST_PICTURES_DIR);
  if (folder == nullptr) return names;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
  }
  closedir(folder);
  // readdir promises no order, and the output blocks carry no picture name. Sorting gives two runs
  // over the same folder the same sequence, which Compare needs to pair blocks by position.
  std::sort(names.begin(), names.end());
  return names;
}

int Write(const char* path) {
  FILE* out = fopen(path, "wb");
  if (out == nullptr) {
    fprintf(stderr, "model_outputs: cannot write %s\n", path);
    return 1;
  }
  int blocks = 0;
  // All blocks of the square model come first, then all of the landscape model, so changing this
  // order makes new files incomparable with older ones.
  for (const char* model :
       {effects::segmentation::kSquareModelFile, effects::segmentation::kLandscapeModelFile}) {
    std::string error;
    auto segmenter = Segmenter::Load(seg_testing::ModelPath(model), 1, &error);
    if (!segmenter) {
      fprintf(stderr, "model_outputs: %s\n", error.c_str());
      fclose(out);
      return 1;
    }
    const int w = segmenter->input_width(), h = segmenter->input_height();
    for (const std::string& name : Photographs()) {
      test_support::RgbPicture picture;
      // Pictures that are not 8-bit photographs (masks, tiny palettes) are left out.
      if (!test_support::ReadPngAsRgb(seg_testing::PicturePath(name.c_str()), &picture, &error) ||
          picture.width < 64 || picture.height < 64) {
        continue;
      }
      seg_testing::ResizeIntoInput(picture, {0, 0, picture.width, picture.height}, w, h,
                                   segmenter->input());
      if (segmenter->Run() != 0) {
        fprintf(stderr, "model_outputs: %s does not run on %s\n", model, name.c_str());
        fclose(out);
        return 1;
      }
      // Each block is two 32-bit numbers, width then height, followed by width * height floats in
      // the machine's own byte order. A 4 by 2 output would take 8 + 32 = 40 bytes.
      const uint32_t header[2] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
      fwrite(header, sizeof header, 1, out);
      fwrite(segmenter->output(), sizeof(float), static_cast<size_t>(w) * h, out);
      ++blocks;
    }
  }
  // Buffered data may reach the disk only at this point, so a late write error can show up here.
  if (fclose(out) != 0) return 1;
  printf("model_outputs: %d outputs written to %s\n", blocks, path);
  return 0;
}

// Reads blocks until a header or its floats come up short. An incomplete last block is dropped,
// and a file that cannot be opened gives an empty result; Compare turns an empty first file or
// unequal block counts into an error.
std::vector<std::vector<float>> Read(const char* path) {
  std::vector<std::vector<float>> blocks;
  FILE* in = fopen(path, "rb");
  if (in == nullptr) return blocks;
  uint32_t header[2];
  while (fread(header, sizeof header, 1, in) == 1) {
    std::vector<float> block(static_cast<size_t>(header[0]) * header[1]);
    if (fread(block.data(), sizeof(float), block.size(), in) != block.size()) break;
    blocks.push_back(std::move(block));
  }
  fclose(in);
  return blocks;
}

int Compare(const char* aPath, const char* bPath) {
  const auto a = Read(aPath), b = Read(bPath);
  if (a.empty() || a.size() != b.size()) {
    fprintf(stderr, "model_outputs: %s and %s do not hold the same outputs\n", aPath, bPath);
    return 1;
  }
  double largest = 0;
  size_t flips = 0, pixels = 0, identicalBlocks = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) {
      fprintf(stderr, "model_outputs: output %zu differs in size\n", i);
      return 1;
    }
    bool identical = true;
    for (size_t p = 0; p < a[i].size(); ++p) {
      largest = std::max(largest, static_cast<double>(std::fabs(a[i][p] - b[i][p])));
      // Adds 1 when the two values fall on different sides of 0.5, with exactly 0.5 counted as
      // below. So 0.4999 against 0.5001 is a flip, while 0.6 against 0.9 is none despite the
      // larger difference.
      flips += (a[i][p] > 0.5f) != (b[i][p] > 0.5f);
      identical = identical && a[i][p] == b[i][p];
    }
    pixels += a[i].size();
    identicalBlocks += identical;
  }
  printf(
      "%zu outputs (%zu bit-identical), %zu pixels: largest probability difference %.3g, "
      "%zu mask pixels flip at 0.5\n",
      a.size(), identicalBlocks, pixels, largest, flips);
  // The exit status tells only that the files could be compared: large differences still return 0.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "write") == 0) return Write(argv[2]);
  if (argc == 4 && strcmp(argv[1], "compare") == 0) return Compare(argv[2], argv[3]);
  fprintf(stderr, "usage: model_outputs write FILE | model_outputs compare A B\n");
  return 2;
}
