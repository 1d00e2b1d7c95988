#include "log/log_bridges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "log/log_file.h"
#include "log/testing/log_capture.h"
#include "testing/files.h"

namespace logging {
namespace {

using logging::testing::LogDirectory;
using test_support::ReadLines;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Turns a plain call into the va_list that the callback takes.
void Library(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ImgLogBridge(nullptr, level, format, args);
  va_end(args);
}

TEST(ImgLogBridge, PrefixesAndKeepsTheLibrarysLevel) {
  LogDirectory dir(1);
  Library(24, "model %s: %d ops", "square", 246);
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("24:["));
  EXPECT_THAT(lines[0], EndsWith(" FFmpeg:model square: 246 ops"));
  // Passed with the length of the text up to its NUL, which is not counted.
  EXPECT_EQ(LogFile::Instance().fileSize, lines[0].size());
}

TEST(ImgLogBridge, MessagesOfUpTo504CharactersPassLongerOrEmptyOnesAreDropped) {
  LogDirectory dir(1);
  const std::string fits(504, 'a');
  const std::string tooLong(505, 'b');
  Library(32, "%s", fits.c_str());
  Library(32, "%s", tooLong.c_str());
  Library(32, "%s", "");
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], EndsWith("FFmpeg:" + fits));
}

// The bridge keeps the message's own line feed and the log adds another.
TEST(ImgLogBridge, ATrailingLineFeedLeavesAnEmptyLine) {
  LogDirectory dir(1);
  Library(32, "ends with a break\n");
  Library(32, "next");
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], EndsWith("FFmpeg:ends with a break"));
  EXPECT_EQ(lines[1], "");
  EXPECT_THAT(lines[2], EndsWith("FFmpeg:next"));
}

TEST(ExchangeLogBridge, PassesTextLevelAndLengthUnchanged) {
  LogDirectory dir(1);
  // The first 20 characters end at "gone", so the length, not the NUL, ends the text.
  ExchangeLogBridge(-3, " exchange: peer gone, extra", 20);
  std::vector<std::string> lines = ReadLines(dir.path() + "/blur.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("-3:["));
  EXPECT_THAT(lines[0], EndsWith(" exchange: peer gone"));
}

}  // namespace
}  // namespace logging
