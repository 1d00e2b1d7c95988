/*
 * Runs Y4mReader and Y4mWriter over temporary files that hold hand-built streams. A stream is
 * written, rewound and read in order, ReadHeader first and then ReadFrame once per frame, with
 * result codes and error texts compared to the expected ones. The round trip hands what was read
 * straight to the writer and measures the copy. Reader and writer only borrow the FILE pointer, so
 * the owning File is declared before them.
 */
#include "host/y4m.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "testing/files.h"

namespace host {
namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Writes by length, not as a C string, because pixels may be zero bytes. The rewind puts the
// reader at the first byte and is also what lets an update stream switch from writing to reading.
File Stream(const std::string& bytes) {
  File file(test_support::TemporaryFile());
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

TEST(Y4m, HeadersAreAcceptedOnlyForProgressiveFourTwoZero) {
  struct Case {
    const char* header;
    int result;
    const char* named;  // what the error names
  };
  // A missing C tag counts as 4:2:0, and the tags may come in another order. A format that is not
  // handled, RIFF included, gives kY4mUnsupported; a header that is malformed or lacks its size
  // gives kY4mError.
  const Case cases[] = {
      {"YUV4MPEG2 W4 H2 F30:1 Ip A1:1\n", kY4mOk, ""},
      {"YUV4MPEG2 W5 H3 C420jpeg XYSCSS=420JPEG\n", kY4mOk, ""},
      {"YUV4MPEG2 C420paldv W4 H2\n", kY4mOk, ""},
      {"YUV4MPEG2 W4 H2 C420mpeg2\n", kY4mOk, ""},
      {"YUV4MPEG2 W4 H2 C420\n", kY4mOk, ""},
      {"YUV4MPEG2 W4 H2 I?\n", kY4mOk, ""},
      {"YUV4MPEG2 W4 H2 It C420jpeg\n", kY4mUnsupported, "interlaced (It: top field first)"},
      {"YUV4MPEG2 W4 H2 Ib\n", kY4mUnsupported, "interlaced (Ib: bottom field first)"},
      {"YUV4MPEG2 Im W4 H2\n", kY4mUnsupported, "interlaced (Im: mixed fields)"},
      {"YUV4MPEG2 W4 H2 Ix\n", kY4mError, "unknown interlacing tag \"Ix\""},
      {"YUV4MPEG2 W4 H2 C444\n", kY4mUnsupported, "C444"},
      {"YUV4MPEG2 W4 H2 C422\n", kY4mUnsupported, "C422"},
      {"YUV4MPEG2 W4 H2 Cmono\n", kY4mUnsupported, "Cmono"},
      {"YUV4MPEG2 W4 H2 C420p10\n", kY4mUnsupported, "C420p10"},
      {"YUV4MPEG2 W9000 H2\n", kY4mUnsupported, "9000x2"},
      {"RIFF....WAVEfmt \n", kY4mUnsupported, "RIFF"},
      {"YUV4MPEG2 H2\n", kY4mError, "frame size"},
      {"YUV4MPEG2 W-4 H2\n", kY4mError, "W-4"},
      {"", kY4mError, "empty"},
  };
  for (const Case& c : cases) {
    File file = Stream(c.header);
    Y4mReader reader(file.get());
    Y4mHeader header;
    std::string error;
    EXPECT_EQ(reader.ReadHeader(&header, &error), c.result) << c.header;
    // Accepted rows name an empty string, which find locates at position 0, so this check holds
    // for them whatever the error contains.
    EXPECT_NE(error.find(c.named), std::string::npos) << c.header << " gave " << error;
  }
}

TEST(Y4m, OddFramesRoundTripAndDamageIsReported) {
  const int32_t width = 5, height = 3;
  // Odd sizes make the chroma round up: 15 luma bytes and two planes of 3x2 give 27.
  const uint64_t bytes = exchange::I420FrameBytes(width, height);
  std::string frame(bytes, '\0');
  for (uint64_t i = 0; i < bytes; ++i) frame[i] = static_cast<char>(i * 7);
  std::string header = "YUV4MPEG2 W5 H3 F25:1 C420jpeg";
  std::string stream = header + "\nFRAME\n" + frame + "FRAME Ixyz\n" + frame;

  File file = Stream(stream);
  Y4mReader reader(file.get());
  Y4mHeader parsed;
  std::string error;
  ASSERT_EQ(reader.ReadHeader(&parsed, &error), kY4mOk) << error;
  EXPECT_EQ(parsed.line, header);
  std::vector<uint8_t> pixels(bytes);
  File copy(test_support::TemporaryFile());
  Y4mWriter writer(copy.get());
  ASSERT_EQ(writer.WriteHeader(parsed.line), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(reader.ReadFrame(pixels.data(), &error), kY4mOk) << error;
    EXPECT_EQ(std::string(pixels.begin(), pixels.end()), frame);
    ASSERT_EQ(writer.WriteFrame(pixels.data(), bytes), 0);
  }
  EXPECT_EQ(reader.ReadFrame(pixels.data(), &error), kY4mEnd);
  std::fflush(copy.get());
  // The copy holds 31 header bytes and two frames of 6 + 27, 97 in all, against 102 in the source.
  EXPECT_EQ(std::ftell(copy.get()), static_cast<long>(stream.size() - 5));  // " Ixyz" dropped

  // One pixel byte short, a misspelt marker, and a marker without its line end. Each must be an
  // error, since kY4mEnd would let a truncated stream pass as complete.
  const std::string damaged[] = {
      header + "\nFRAME\n" + frame.substr(0, bytes - 1),
      header + "\nFRAM\n" + frame,
      header + "\nFRAME",
  };
  for (const std::string& bad : damaged) {
    File broken = Stream(bad);
    Y4mReader badReader(broken.get());
    ASSERT_EQ(badReader.ReadHeader(&parsed, &error), kY4mOk);
    EXPECT_EQ(badReader.ReadFrame(pixels.data(), &error), kY4mError);
    EXPECT_FALSE(error.empty());
  }
}

// What follows a good frame of 5x3 whose pixels hold no line end.
TEST(Y4m, FrameHeadersAreReadWithTheirParametersOrRefusedForWhatTheyAre) {
  const uint64_t bytes = exchange::I420FrameBytes(5, 3);
  std::string frame(bytes, '\0');
  // The values run from 32 to 214, so none wraps round to 10, the line feed.
  for (uint64_t i = 0; i < bytes; ++i) frame[i] = static_cast<char>(0x20 + i * 7);
  // With a good frame in front, each row is judged by the second ReadFrame, where a clean end is
  // possible too.
  const std::string start = "YUV4MPEG2 W5 H3 C420jpeg\nFRAME\n" + frame;
  struct Case {
    const char* what;
    std::string next;
    int result;
    const char* parameters;  // read with the frame, when it is read
    const char* named;       // what the error names, when it is not
  };
  const Case cases[] = {
      {"no parameters", "FRAME\n" + frame, kY4mOk, "", ""},
      {"extensions", "FRAME XA=1 XB=2\n" + frame, kY4mOk, "XA=1 XB=2", ""},
      {"a progressive frame", "FRAME Ip XA=1\n" + frame, kY4mOk, "Ip XA=1", ""},
      {"a progressive frame tag", "FRAME I1pp\n" + frame, kY4mOk, "I1pp", ""},
      {"the end", "", kY4mEnd, "", ""},
      {"top field first", "FRAME Itpp\n" + frame, kY4mError, "", "interlaced frame"},
      {"bottom field first", "FRAME XA=1 IBpp\n" + frame, kY4mError, "", "interlaced frame"},
      {"fields sampled apart", "FRAME I1ip\n" + frame, kY4mError, "", "interlaced frame"},
      {"chroma of fields", "FRAME I1pi\n" + frame, kY4mError, "", "interlaced frame"},
      {"a frame with no marker", frame, kY4mError, "", "no FRAME marker where a frame should"},
      {"one stray byte", "\x07FRAME\n" + frame, kY4mError, "", "no FRAME marker"},
      {"a short marker", "FRAM\n" + frame, kY4mError, "", "no FRAME marker"},
      {"a cut marker", "FRA", kY4mError, "", "ends inside a frame header"},
      {"a marker only", "FRAME", kY4mError, "", "ends inside a frame header"},
      {"cut parameters", "FRAME XA=", kY4mError, "", "ends inside a frame header"},
      {"no line end", "FRAMEX\n" + frame, kY4mError, "", "damaged frame header \"FRAMEX\""},
      {"long parameters", "FRAME X" + std::string(5000, 'a') + "\n" + frame, kY4mError, "",
       "longer than 4096 bytes"},
      {"a cut frame", "FRAME\n" + frame.substr(1), kY4mError, "", "ends inside a frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File file = Stream(start + c.next);
    Y4mReader reader(file.get());
    Y4mHeader header;
    // Starts non-empty so that the check after the first frame proves ReadFrame clears the string
    // when there are no parameters.
    std::string error, parameters = "left over";
    ASSERT_EQ(reader.ReadHeader(&header, &error), kY4mOk) << error;
    std::vector<uint8_t> pixels(bytes);
    ASSERT_EQ(reader.ReadFrame(pixels.data(), &error, &parameters), kY4mOk) << error;
    EXPECT_EQ(parameters, "");
    EXPECT_EQ(reader.ReadFrame(pixels.data(), &error, &parameters), c.result) << error;
    if (c.result == kY4mOk) {
      EXPECT_EQ(parameters, c.parameters);
      EXPECT_EQ(std::string(pixels.begin(), pixels.end()), frame);
    } else if (c.result == kY4mError) {
      EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
  }
}

TEST(Y4m, FrameParametersAreWrittenBack) {
  File file(test_support::TemporaryFile());
  Y4mWriter writer(file.get());
  const uint8_t pixels[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(writer.WriteFrame(pixels, sizeof(pixels), "Ip XA=1"), 0);
  ASSERT_EQ(writer.WriteFrame(pixels, sizeof(pixels)), 0);
  std::rewind(file.get());
  char written[64] = {};
  size_t length = std::fread(written, 1, sizeof(written), file.get());
  // The frames take 20 and 12 bytes, within the buffer's 64. The literal is split before the
  // second FRAME because its F is a hex digit and would be taken into the escape before it.
  EXPECT_EQ(std::string(written, length),
            "FRAME Ip XA=1\n\x01\x02\x03\x04\x05\x06"
            "FRAME\n\x01\x02\x03\x04\x05\x06");
}

}  // namespace
}  // namespace host
