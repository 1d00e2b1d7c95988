// What the end-to-end cases of both systems share: the worker's log milestones, and the case
// whose sizes and settings change mid-stream.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/y4m_video.h"

// The texts of `wanted` that lines of `log` contain, in order; a text that comes again on the
// lines right after its first is listed once.
inline std::vector<std::string> MilestonesIn(const std::string& log,
                                             std::initializer_list<const char*> wanted) {
  std::vector<std::string> seen;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* text : wanted) {
      if (line.find(text) != std::string::npos && (seen.empty() || seen.back() != text)) {
        seen.push_back(text);
      }
    }
  }
  return seen;
}

// The mid-stream case: a 35x21 clip of 12 frames that goes to 20x11 at frame 4 and back at 8,
// with effects switched on at 6, a background at 7, both off at 8, and frame 5 shown in
// `snapshot`. blur-host's options, before its two files.
inline std::vector<std::string> MidStreamOptions(const std::string& snapshot) {
  const std::string picture = std::string(BLUR_TEST_PICTURES_DIR) + "/chelsea.png";
  return {"--at",       "4:size=20x11",
          "--at",       "6:blur=on,beauty=10,20,30",
          "--at",       "7:background=" + picture,
          "--at",       "8:size=35x21,blur=off,background=off",
          "--snapshot", "5:" + snapshot};
}

// What the mid-stream case writes from `input`: every frame at the input's size, under its
// header; the frames at 20x11 changed by the way down and back up, and the others untouched
// unless the worker applies the effects; a PNG snapshot.
inline void ExpectMidStreamOutput(const test_support::Video& input, const std::string& output,
                                  const std::string& snapshot, bool effectsApplied) {
  test_support::Video out;
  ASSERT_TRUE(test_support::ParseVideo(test_support::ReadWholeFile(output), 35, 21, &out));
  ASSERT_EQ(out.frames.size(), 12u);
  EXPECT_EQ(out.header, input.header);
  if (!effectsApplied) {
    for (int i : {0, 1, 2, 3, 8, 9, 10, 11}) EXPECT_EQ(out.frames[i], input.frames[i]) << i;
    for (int i : {4, 5, 6, 7}) EXPECT_NE(out.frames[i], input.frames[i]) << i;
  }
  const std::string png = test_support::ReadWholeFile(snapshot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

// The mid-stream case's log: three resolutions, and the summaries of both settings changes.
inline void ExpectMidStreamLog(const std::string& log) {
  size_t resolutions = 0;
  for (size_t at = log.find(" UpdateResolution."); at != std::string::npos;
       at = log.find(" UpdateResolution.", at + 1)) {
    ++resolutions;
  }
  EXPECT_EQ(resolutions, 3u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr(" blur = 1 facebeauty = 1 wlen = 0"));
  EXPECT_THAT(log, ::testing::HasSubstr(" blur = 0 facebeauty = 1 wlen = 0"));
}
