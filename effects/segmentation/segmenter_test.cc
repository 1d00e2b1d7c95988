/*
 * Checks the segmenter against real model files: that both selfie models load with the right input
 * sizes and tell a person from the background, and that unusable files and settings are refused
 * with a useful message. The mask tests load a model, fill its input, run it and then read its
 * output, in that order. The damage tests start from a good model's bytes, change some of them,
 * and expect the loader to return null with a given message. The schema helpers find the bytes to
 * change by walking the flatbuffer's tables without verifying them, so they need an intact model
 * to begin with.
 */
#include "effects/segmentation/segmenter.h"

#include <fcntl.h>
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#endif

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>

#include "effects/segmentation/testing/model_inputs.h"
#include "effects/segmentation/tflite_graph.h"
#include "testing/files.h"
#include "testing/temporary_folder.h"

namespace effects::segmentation {
namespace {

using testing::Box;
using testing::ModelPath;

// Uses EXPECT, because gtest's ASSERT macros return without a value and so do not fit a function
// that returns one. A failed load is therefore recorded here and null is still returned: callers
// must check the pointer before using it.
std::unique_ptr<Segmenter> LoadOrFail(const char* file, int threads = 1) {
  std::string error;
  auto segmenter = Segmenter::Load(ModelPath(file), threads, &error);
  EXPECT_NE(segmenter, nullptr) << error;
  return segmenter;
}

TEST(SegmenterTest, LoadsBothModelsWithTheirInputSizes) {
  struct Case {
    const char* file;
    int width, height;
  };
  // The order is width, then height: the landscape model is 256 wide and 144 high, although its
  // tensor shape lists the height first.
  for (const Case& c : {Case{kSquareModelFile, 256, 256}, Case{kLandscapeModelFile, 256, 144}}) {
    SCOPED_TRACE(c.file);
    auto segmenter = LoadOrFail(c.file);
    ASSERT_NE(segmenter, nullptr);
    EXPECT_EQ(segmenter->input_width(), c.width);
    EXPECT_EQ(segmenter->input_height(), c.height);
    // The input is left unfilled, since only the status of the run matters here.
    EXPECT_EQ(segmenter->Run(), 0);
  }
}

// Boxes are in the picture's pixels; `crop` is the part of the picture given to the model.
struct MaskCase {
  const char* picture;
  // Must be one of the header's constants and not a copy of its text, because the suite's naming
  // function compares the pointer.
  const char* model;
  Box crop;
  // Boxes that lie almost wholly on the person. They are checked one by one, so a mask that finds
  // the face but misses the coat still fails.
  std::vector<Box> person;
  // A box with no part of the person in it. Without it, a mask that is 1 everywhere would pass.
  Box background;
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

// Fraction of the model's mask above 0.5 inside `box`, mapped from the picture to the mask.
double FractionAbove(const Segmenter& segmenter, const Box& crop, const Box& box) {
  // Mask pixels per picture pixel, worked out separately for each axis. The landscape crop {0, 40,
  // 512, 328} is 512x288 and the mask 256x144, so both scales are 0.5.
  const double sx = segmenter.input_width() / static_cast<double>(crop.right - crop.left);
  const double sy = segmenter.input_height() / static_cast<double>(crop.bottom - crop.top);
  // Left and top round up, right and bottom round down, so only mask pixels wholly inside the box
  // are counted. With the landscape crop from y = 40, the box {185, 70, 265, 170} becomes x from
  // 93 (92.5 up) to 132 (132.5 down) and y from 15 to 65: 39 x 50 = 1950 pixels. The right and
  // bottom ends are exclusive.
  const int left = static_cast<int>(std::ceil((box.left - crop.left) * sx));
  const int right = static_cast<int>((box.right - crop.left) * sx);
  const int top = static_cast<int>(std::ceil((box.top - crop.top) * sy));
  const int bottom = static_cast<int>((box.bottom - crop.top) * sy);
  int above = 0, total = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // The mask is stored row by row, and the comparison adds 1 or 0. A probability of exactly
      // 0.5 does not count as person.
      above += segmenter.output()[y * segmenter.input_width() + x] > 0.5f;
      ++total;
    }
  }
  // Guards against a mistyped box or crop. An empty box would give the fraction 0 below, which the
  // background check would accept as a perfect result.
  EXPECT_GT(total, 100);
  return total == 0 ? 0 : above / static_cast<double>(total);
}

TEST_P(MaskTest, FindsThePersonAndNotTheBackground) {
  const MaskCase& c = GetParam();
  test_support::RgbPicture picture;
  std::string error;
  ASSERT_TRUE(test_support::ReadPngAsRgb(testing::PicturePath(c.picture), &picture, &error))
      << error;
  auto segmenter = LoadOrFail(c.model);
  ASSERT_NE(segmenter, nullptr);
  // Only the crop is scaled into the model's input, which is why FractionAbove needs the same crop
  // to map the boxes back.
  testing::ResizeIntoInput(picture, c.crop, segmenter->input_width(), segmenter->input_height(),
                           segmenter->input());
  ASSERT_EQ(segmenter->Run(), 0);
  const int pixels = segmenter->input_width() * segmenter->input_height();
  for (int i = 0; i < pixels; ++i) {
    // Written as two comparisons that must both hold, so a NaN fails too.
    ASSERT_TRUE(segmenter->output()[i] >= 0.0f && segmenter->output()[i] <= 1.0f) << i;
  }
  // The limits leave room for blurred edges. Of the 1950 mask pixels of the astronaut's face in
  // the landscape case at least 1853 must be above 0.5; of the 35 x 32 = 1120 pixels of its
  // background box at most 22 may be.
  for (const Box& box : c.person) {
    EXPECT_GE(FractionAbove(*segmenter, c.crop, box), 0.95)
        << "person box " << box.left << "," << box.top << " " << box.right << "," << box.bottom;
  }
  EXPECT_LE(FractionAbove(*segmenter, c.crop, c.background), 0.02);
}

// astronaut.png: face, orange suit, the grey backdrop between her hair and the shuttle.
// camera.png (grey, expanded to RGB): face, dark coat, sky above the buildings.
// The landscape model sees a 512x288 band holding the face and upper body.
INSTANTIATE_TEST_SUITE_P(Photographs, MaskTest,
                         ::testing::Values(MaskCase{"astronaut.png",
                                                    kSquareModelFile,
                                                    {0, 0, 512, 512},
                                                    {{185, 70, 265, 170}, {60, 290, 220, 470}},
                                                    {300, 10, 370, 110}},
                                           MaskCase{"astronaut.png",
                                                    kLandscapeModelFile,
                                                    {0, 40, 512, 328},
                                                    {{185, 70, 265, 170}, {60, 270, 220, 320}},
                                                    {300, 45, 370, 110}},
                                           MaskCase{"camera.png",
                                                    kSquareModelFile,
                                                    {0, 0, 512, 512},
                                                    {{180, 110, 240, 190}, {50, 230, 150, 400}},
                                                    {330, 10, 500, 100}},
                                           MaskCase{"camera.png",
                                                    kLandscapeModelFile,
                                                    {0, 60, 512, 348},
                                                    {{180, 110, 240, 190}, {50, 240, 150, 340}},
                                                    {330, 65, 500, 100}}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) {
                           // gtest needs unique names made of letters, digits and underscores. Six
                           // characters keep "astron" or "camera" and drop the dot of ".png",
                           // giving names such as "astron_square". The model is told apart by
                           // address, not by text: any pointer other than kSquareModelFile is
                           // named "landscape".
                           std::string name =
                               std::string(info.param.picture).substr(0, 6) + "_" +
                               (info.param.model == kSquareModelFile ? "square" : "landscape");
                           return name;
                         });

TEST(SegmenterTest, RandomNoiseIsNoPerson) {
  // A fixed seed keeps the noise the same from run to run. The generator is shared by both models,
  // so the second one sees the numbers that follow those of the first.
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (const char* file : {kSquareModelFile, kLandscapeModelFile}) {
    SCOPED_TRACE(file);
    auto segmenter = LoadOrFail(file);
    ASSERT_NE(segmenter, nullptr);
    const int count = segmenter->input_width() * segmenter->input_height();
    // Three floats per pixel: 196608 values for the square model and 110592 for the landscape one.
    for (int i = 0; i < count * 3; ++i) segmenter->input()[i] = value(random);
    ASSERT_EQ(segmenter->Run(), 0);
    float highest = 0.0f;
    for (int i = 0; i < count; ++i) highest = std::max(highest, segmenter->output()[i]);
    // The limit holds for the single highest pixel, not the average, so even one confident spot in
    // the noise fails the test.
    EXPECT_LE(highest, 0.05f);
  }
}

TEST(SegmenterTest, RefusesMissingFilesAndBadThreadCounts) {
  std::string error;
  EXPECT_EQ(Segmenter::Load("/nonexistent/model.tflite", 1, &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/model.tflite"), std::string::npos) << error;
  // Zero and -1 lie below the range of 1 to 64, and 1000 lies above it. Load checks the count only
  // after it has read the file, so this needs a model that exists: with a missing one the error
  // would be about the path.
  for (int threads : {0, -1, 1000}) {
    error.clear();
    EXPECT_EQ(Segmenter::Load(ModelPath(kSquareModelFile), threads, &error), nullptr);
    EXPECT_NE(error.find("threads"), std::string::npos) << error;
  }
}

// A FIFO without a writer would hold a blocking open or read for ever, a device or folder is
// no model: each is refused at once. Should a load block, the FIFO's writing end is opened and
// closed after a deadline, so the test fails instead of hanging. Windows has no FIFOs; its
// devices and folders are refused alike.
TEST(SegmenterTest, RefusesFilesThatAreNotRegularWithoutWaiting) {
  test_support::TemporaryFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string folder = scratch.path() + "/folder.tflite";
  ASSERT_TRUE(test_support::MakeFolder(folder)) << strerror(errno);
#ifdef _WIN32
  const std::vector<std::string> paths = {folder, "NUL"};
#else
  const std::string fifo = scratch.path() + "/fifo.tflite";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  // On POSIX a folder and /dev/null can be opened for reading, and the FIFO opens at once because
  // the loader asks for no blocking. The refusal then comes from the file type check, hence the
  // same message for the three.
  const std::vector<std::string> paths = {fifo, folder, "/dev/null"};
#endif
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    std::string error;
    auto load =
        std::async(std::launch::async, [&] { return Segmenter::Load(path, 1, &error) == nullptr; });
    // The load runs on its own thread so that this one can watch the clock. The 20 seconds are
    // only a bound for a blocked load; a load that returns ends the wait at once.
    if (load.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
      ADD_FAILURE() << "the load is blocked";
#ifndef _WIN32
      // Opening the writing end lets a blocked reader's open go on, and closing it gives that
      // reader an end of file. Without blocking, this open fails at once if nobody is reading, so
      // the rescue cannot hang either.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
#endif
    }
    // This waits for the loading thread to finish, so `error`, which that thread writes, may be
    // read only after it.
    EXPECT_TRUE(load.get());
    EXPECT_NE(error.find(path + ": not a regular file"), std::string::npos) << error;
  }
}

TEST(SegmenterTest, RefusesAFileAboveTheSizeLimitBeforeReadingIt) {
  test_support::TemporaryFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/huge.tflite";
  // Sparse: a terabyte of holes costs no disk, and reading it would take minutes.
  constexpr int64_t kTerabyte = int64_t{1} << 40;
#ifdef _WIN32
  int fd = -1;
  ASSERT_EQ(
      _wsopen_s(&fd, std::filesystem::u8path(path).c_str(),
                _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE),
      0)
      << strerror(errno);
  ASSERT_EQ(_chsize_s(fd, kTerabyte), 0) << strerror(errno);
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  // The braces refuse a narrowing conversion: where off_t has only 32 bits this does not build,
  // rather than quietly making a file of another size.
  ASSERT_EQ(ftruncate(fd, off_t{kTerabyte}), 0) << strerror(errno);
#endif
  close(fd);
  std::string error;
  EXPECT_EQ(Segmenter::Load(path, 1, &error), nullptr);
  // The exact byte count, 2 to the power of 40, shows which check refused the file. Load prints a
  // count only when it judges the size reported by the file system; its message for a file that
  // grew too large while being read has none.
  EXPECT_NE(error.find(path + ": 1099511627776 bytes, more than the 64 MiB a model may have"),
            std::string::npos)
      << error;
}

// However long the path, a message keeps the start of the path, the file's name and the reason,
// and stays short enough for a host's log line.
TEST(SegmenterTest, MessagesShortenLongPathsInTheMiddle) {
  test_support::TemporaryFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string folder = testing::MakeDeepFolder(scratch.path(), 2800);
  ASSERT_FALSE(folder.empty()) << strerror(errno);
  const std::string model = folder + "/" + kSquareModelFile;
  // 64 bytes of "x" make a regular file of acceptable size, so the load gets as far as the model
  // reader and fails there.
  ASSERT_TRUE(test_support::WriteWholeFile(model, std::vector<uint8_t>(64, 'x')));
  struct Case {
    std::string path;
    const char* reason;
  };
  // One case fails inside the model reader and the other when the file is opened, so the path is
  // shortened the same way for early and late failures.
  for (const Case& c : {Case{model, "not a TensorFlow Lite flatbuffer"},
                        Case{folder + "/missing.tflite", "No such file or directory"}}) {
    SCOPED_TRACE(c.reason);
    ASSERT_GT(c.path.size(), 2800u);
    std::string error;
    EXPECT_EQ(Segmenter::Load(c.path, 1, &error), nullptr);
    EXPECT_LE(error.size(), 200u) << error;
    EXPECT_EQ(error.substr(0, 30), c.path.substr(0, 30)) << error;
    // The slash is kept in `file`, so the search below proves that the whole file name survived
    // and not just its tail.
    const std::string file = c.path.substr(c.path.rfind('/'));
    EXPECT_NE(error.find("..."), std::string::npos) << error;
    EXPECT_NE(error.find(file + ": " + c.reason), std::string::npos) << error;
    // No UTF-8 sequence is cut: every lead byte is followed by its one continuation byte.
    for (size_t i = 0; i < error.size(); ++i) {
      // The pair 0xc3 0xa9 is the letter é in UTF-8. The first branch catches a cut just after the
      // lead byte, the second one a cut that leaves the continuation byte alone at the start of
      // the kept tail.
      const auto byte = static_cast<uint8_t>(error[i]);
      if (byte == 0xc3) {
        ASSERT_LT(i + 1, error.size());
        EXPECT_EQ(static_cast<uint8_t>(error[i + 1]), 0xa9) << i;
      } else if (byte == 0xa9) {
        EXPECT_TRUE(i > 0 && static_cast<uint8_t>(error[i - 1]) == 0xc3) << i;
      }
    }
  }
}

TEST(SegmenterTest, ModelDirectoryFollowsTheSetting) {
  // The setting belongs to the whole process, so it is put back at the end for the tests that run
  // after this one. The checks in between are EXPECTs, which do not return early, so a failure
  // still reaches that last line.
  const std::string kept = test_support::Environment("BLUR_MODEL_DIR");
  test_support::SetEnvironment("BLUR_MODEL_DIR", "/some/models");
  // ModelDirectory is asked twice in one process and must answer differently, so it has to read
  // the setting on each call and cannot keep its first answer.
  EXPECT_EQ(ModelDirectory(), "/some/models");
  test_support::SetEnvironment("BLUR_MODEL_DIR", "");
  // Without the setting and without an installed folder: the build's, holding both models.
  const std::string directory = ModelDirectory();
  for (const char* file : {kSquareModelFile, kLandscapeModelFile}) {
    EXPECT_FALSE(test_support::ReadWholeFileBytes(directory + "/" + file).empty()) << directory;
  }
  test_support::SetEnvironment("BLUR_MODEL_DIR", kept);
}

// Generic access to the model's tables, for damaging them in place.
namespace schema {
using flatbuffers::Offset;
using flatbuffers::Table;
using flatbuffers::Vector;
// Turns a field's number in the schema into its byte offset in a table's vtable. The vtable starts
// with two 16-bit sizes, followed by one 16-bit entry per field: field 0 is at 4 and field 3 at
// 10.
constexpr flatbuffers::voffset_t Slot(int id) {
  return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// The first four bytes of a flatbuffer hold the offset of its root table. The result points into
// `bytes`, so it is lost once the vector is resized or reassigned.
Table* Root(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<Table*>(bytes.data() + flatbuffers::ReadScalar<uint32_t>(bytes.data()));
}
// Follows entry `index` of a field that is a vector of tables. Neither the field's presence nor
// the index is checked for the caller. The const_cast is needed because Get returns a const
// pointer, while the tests write through it.
Table* Element(Table* table, int field, uint32_t index) {
  auto* vector = table->GetPointer<Vector<Offset<Table>>*>(Slot(field));
  return const_cast<Table*>(vector->Get(index));
}
Table* Subgraph(std::vector<uint8_t>& bytes) { return Element(Root(bytes), 2, 0); }
// A flatbuffer vector begins with its 32-bit length, so the vector's own address is where the
// length can be overwritten. The element type does not matter for that.
uint8_t* VectorLength(Table* table, int field) {
  return reinterpret_cast<uint8_t*>(table->GetPointer<Vector<uint8_t>*>(Slot(field)));
}
}  // namespace schema

struct Damage {
  const char* name;
  // Edits the bytes in place and may also change their number. It gets a fresh copy of the model,
  // so cases do not add up.
  std::function<void(std::vector<uint8_t>&)> apply;
  const char* message;  // part of the expected error
};

// Changes the first operator code equal to `from`. Operators refer to these entries by index, so
// those using the entry change with it.
void SetBuiltinCode(std::vector<uint8_t>& bytes, int32_t from, int32_t to) {
  auto* codes = schema::Root(bytes)
                    ->GetPointer<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>*>(
                        schema::Slot(1));
  for (uint32_t i = 0; i < codes->size(); ++i) {
    auto* code = const_cast<flatbuffers::Table*>(codes->Get(i));
    // The code may be stored in an old 8-bit field, a newer 32-bit field or both, and the larger
    // value counts. An absent field reads as 0.
    const int32_t builtin = std::max<int32_t>(code->GetField<int8_t>(schema::Slot(0), 0),
                                              code->GetField<int32_t>(schema::Slot(3), 0));
    if (builtin != from) continue;
    // Only fields present in the file can be set in place. Both are updated where they exist;
    // otherwise the larger old value could still win over the new one.
    if (code->CheckField(schema::Slot(0)))
      code->SetField<int8_t>(schema::Slot(0), static_cast<int8_t>(to));
    if (code->CheckField(schema::Slot(3))) code->SetField<int32_t>(schema::Slot(3), to);
    return;
  }
  ADD_FAILURE() << "no operator code " << from;
}

const std::vector<Damage>& Damages() {
  static const std::vector<Damage> damages = {
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, "not a model"},
      {"eight bytes", [](std::vector<uint8_t>& b) { b.resize(8); }, "damaged"},
      {"truncated to half", [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); }, "damaged"},
      {"truncated by a tenth", [](std::vector<uint8_t>& b) { b.resize(b.size() * 9 / 10); },
       "damaged"},
      {"text",
       [](std::vector<uint8_t>& b) {
         const char text[] = "selfie segmentation, but only in words\n";
         // The last byte of the array, the string's terminating zero, is left out.
         b.assign(text, text + sizeof text - 1);
       },
       "TFL3"},
      {"a PNG picture",
       [](std::vector<uint8_t>& b) {
         b = test_support::ReadWholeFileBytes(testing::PicturePath("astronaut.png"));
       },
       "TFL3"},
      {"noise behind the identifier",
       [](std::vector<uint8_t>& b) {
         std::mt19937 random(7);
         for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(random());
         // The file identifier sits in bytes 4 to 7, after the root offset. Restoring it lets the
         // noise past the identifier check, so the check of the tables' structure has to refuse
         // it.
         memcpy(b.data() + 4, "TFL3", 4);
       },
       "damaged"},
      {"root offset flipped", [](std::vector<uint8_t>& b) { b[2] ^= 0xff; }, "damaged"},
      {"tensor count huge",
       [](std::vector<uint8_t>& b) {
         // 2^28 entries of 4 bytes would take 1 GiB, far more than the 64 MiB a model file may
         // have, so the vector cannot fit in the file.
         uint32_t length = 0x10000000;
         memcpy(schema::VectorLength(schema::Subgraph(b), 0), &length, 4);
       },
       "damaged"},
      {"operator count huge",
       [](std::vector<uint8_t>& b) {
         uint32_t length = 0x7ffffff;
         memcpy(schema::VectorLength(schema::Subgraph(b), 3), &length, 4);
       },
       "damaged"},
      {"unsupported builtin operator",
       [](std::vector<uint8_t>& b) { SetBuiltinCode(b, 3 /* CONV_2D */, 9 /* FULLY_CONNECTED */); },
       "builtin code 9, which is not supported"},
      {"unknown custom operator",
       [](std::vector<uint8_t>& b) {
         const char name[] = "Convolution2DTransposeBias";
         auto at = std::search(b.begin(), b.end(), name, name + sizeof name - 1);
         ASSERT_NE(at, b.end());
         // sizeof counts the terminating zero, so this index, 25, is the last letter: "Bias"
         // becomes "BiaX". The length stays the same and the flatbuffer stays well formed, leaving
         // only the name to object to.
         at[sizeof name - 2] = 'X';
       },
       "custom operator \"Convolution2DTransposeBiaX\""},
      {"output shape changed",
       [](std::vector<uint8_t>& b) {
         flatbuffers::Table* subgraph = schema::Subgraph(b);
         const int32_t output =
             subgraph->GetPointer<flatbuffers::Vector<int32_t>*>(schema::Slot(2))->Get(0);
         flatbuffers::Table* tensor = schema::Element(subgraph, 0, static_cast<uint32_t>(output));
         // Dimension 1 is the height, so the output claims [1,128,256,1] while the input still
         // asks for a mask of [1,256,256,1].
         tensor->GetPointer<flatbuffers::Vector<int32_t>*>(schema::Slot(0))->Mutate(1, 128);
       },
       "not [1,256,256,1]"},
      {"a convolution's output shape changed",
       [](std::vector<uint8_t>& b) {
         // The operator reading the picture is a strided convolution: claim it keeps the size.
         flatbuffers::Table* subgraph = schema::Subgraph(b);
         const int32_t input =
             subgraph->GetPointer<flatbuffers::Vector<int32_t>*>(schema::Slot(1))->Get(0);
         auto* ops =
             subgraph->GetPointer<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>*>(
                 schema::Slot(3));
         for (uint32_t i = 0; i < ops->size(); ++i) {
           flatbuffers::Table* op = schema::Element(subgraph, 3, i);
           auto* io = op->GetPointer<flatbuffers::Vector<int32_t>*>(schema::Slot(1));
           // An operator's first input is the data it works on; for a convolution the filter and
           // bias follow it. The subgraph's own input tensor therefore identifies the operator
           // that reads the picture.
           if (io->Get(0) != input) continue;
           const int32_t output =
               op->GetPointer<flatbuffers::Vector<int32_t>*>(schema::Slot(2))->Get(0);
           auto* shape = schema::Element(subgraph, 0, static_cast<uint32_t>(output))
                             ->GetPointer<flatbuffers::Vector<int32_t>*>(schema::Slot(0));
           // Dimensions 1 and 2 are height and width. Both are set to the picture's size, which a
           // convolution with a stride above 1 cannot produce.
           shape->Mutate(1, 256);
           shape->Mutate(2, 256);
           return;
         }
         ADD_FAILURE() << "no operator reads the input";
       },
       "(CONV_2D): output tensor"},
  };
  return damages;
}

TEST(SegmenterTest, DamagedModelsFailToLoadWithAMessage) {
  const std::vector<uint8_t> original =
      test_support::ReadWholeFileBytes(ModelPath(kSquareModelFile));
  ASSERT_FALSE(original.empty());
  // A folder of its own: the same cases run at once against another XNNPACK, and in other trees.
  test_support::TemporaryFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string path = scratch.path() + "/damaged_model.tflite";
  for (const Damage& damage : Damages()) {
    SCOPED_TRACE(damage.name);
    std::vector<uint8_t> bytes = original;
    damage.apply(bytes);
    ASSERT_TRUE(test_support::WriteWholeFile(path, bytes));
    std::string error;
    // Goes through a file and Load, not LoadFromMemory, so that the message is also checked for
    // naming the file.
    EXPECT_EQ(Segmenter::Load(path, 1, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(damage.message), std::string::npos) << error;
  }
}

// One-byte edits that make an operator read some other tensor than the result computed for it,
// leaving that result unread. Each once ended the process: XNNPACK drops a value nothing reads,
// then asserts (output_data != NULL) when it sets up the node computing it. Found by the fuzz
// target and by a sweep of single-bit flips over both models; offsets are into the files of
// models.sha256.
struct FoundEdit {
  const char* model;
  size_t offset;
  // The expected old value guards the offset: with another model file the edit would hit some
  // unrelated byte. In the CONV_2D case 0x7d becomes 0x3d, which clears a single bit.
  uint8_t original, changed;
  const char* message;
};
const FoundEdit kFoundEdits[] = {
    {kLandscapeModelFile, 217700, 0xf5, 0xd9,
     "operator 231 (MUL): nothing reads its output tensor 245"},
    {kLandscapeModelFile, 218388, 0xe3, 0xd1,
     "operator 215 (RELU): nothing reads its output tensor 227"},
    {kLandscapeModelFile, 221316, 0x96, 0x86,
     "operator 143 (MEAN): nothing reads its output tensor 150"},
    {kSquareModelFile, 217132, 0xf5, 0xf4,
     "operator 241 (ADD): nothing reads its output tensor 245"},
    {kSquareModelFile, 222128, 0x7d, 0x3d,
     "operator 124 (CONV_2D): nothing reads its output tensor 125"},
    {kSquareModelFile, 222348, 0x78, 0x38,
     "operator 119 (DEPTHWISE_CONV_2D): nothing reads its output tensor 120"},
    {kSquareModelFile, 221500, 0x8b, 0x8a,
     "operator 138 (HARD_SWISH): nothing reads its output tensor 139"},
    {kSquareModelFile, 224604, 0x41, 0x40,
     "operator 64 (LOGISTIC): nothing reads its output tensor 65"},
    {kSquareModelFile, 217612, 0xeb, 0xea,
     "operator 231 (MUL): nothing reads its output tensor 235"},
    {kSquareModelFile, 224688, 0x3d, 0x3c,
     "operator 60 (RELU): nothing reads its output tensor 61"},
};

TEST(SegmenterTest, EditsThatOnceEndedTheProcessFailToLoadWithAMessage) {
  for (const FoundEdit& edit : kFoundEdits) {
    SCOPED_TRACE(std::string(edit.model) + " @" + std::to_string(edit.offset));
    std::vector<uint8_t> bytes = test_support::ReadWholeFileBytes(ModelPath(edit.model));
    ASSERT_GT(bytes.size(), edit.offset);
    ASSERT_EQ(bytes[edit.offset], edit.original) << "not the model these edits were found in";
    bytes[edit.offset] = edit.changed;
    std::string error;
    EXPECT_EQ(Segmenter::LoadFromMemory(bytes.data(), bytes.size(), 1, &error), nullptr);
    EXPECT_NE(error.find(edit.message), std::string::npos) << error;
  }
}

// Single flipped bytes anywhere outside the weights: each file either loads and runs, or fails
// with a message; none may crash or touch memory it should not (the sanitizer build checks).
// The body model's flips land in its landmark branches too, which are dropped unbuilt.
TEST(SegmenterTest, FlippedStructureBytesNeverCrash) {
  struct Case {
    const char* model;
    ModelKind kind;
    int flips;
  };
  for (const Case& c : {Case{kLandscapeModelFile, ModelKind::kSelfie, 120},
                        Case{kBodyModelFile, ModelKind::kBody, 60}}) {
    SCOPED_TRACE(c.model);
    const std::vector<uint8_t> original = test_support::ReadWholeFileBytes(ModelPath(c.model));
    ASSERT_FALSE(original.empty());
    Graph graph;
    std::string error;
    ASSERT_TRUE(ReadTfliteGraph(original.data(), original.size(), &graph, &error)) << error;
    std::vector<bool> weight(original.size(), false);
    for (const Tensor& tensor : graph.tensors) {
      // Tensors without stored data have no bytes in the file to mark.
      if (tensor.data == nullptr) continue;
      // The graph's data pointers point into `original`, so the difference is an offset in the
      // file. That vector must stay unchanged while the graph is in use.
      const size_t start = static_cast<size_t>(tensor.data - original.data());
      std::fill(weight.begin() + static_cast<long>(start),
                weight.begin() + static_cast<long>(start + tensor.size), true);
    }
    std::vector<size_t> structure;
    for (size_t i = 0; i < original.size(); ++i) {
      if (!weight[i]) structure.push_back(i);
    }
    ASSERT_GT(structure.size(), 1000u);
    std::mt19937 random(99);
    int refused = 0;
    for (int flip = 0; flip < c.flips; ++flip) {
      std::vector<uint8_t> bytes = original;
      const size_t at = structure[random() % structure.size()];
      // The mask is 1 to 255 and never 0, so the chosen byte always changes.
      bytes[at] ^= static_cast<uint8_t>(1 + random() % 255);
      error.clear();
      auto segmenter = Segmenter::LoadFromMemory(bytes.data(), bytes.size(), 1, &error, c.kind);
      if (segmenter == nullptr) {
        EXPECT_FALSE(error.empty()) << "byte " << at;
        ++refused;
      } else {
        EXPECT_EQ(segmenter->Run(), 0) << "byte " << at;
      }
    }
    RecordProperty(std::string("refused_") + (c.kind == ModelKind::kBody ? "body" : "selfie"),
                   refused);
    // If no flip at all were refused, the edits would not be reaching anything the loader checks,
    // and the test would prove little.
    EXPECT_GT(refused, 0);
  }
}

}  // namespace
}  // namespace effects::segmentation
