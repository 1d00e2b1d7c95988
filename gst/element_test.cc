// The blurworker element driven through GstHarness and small pipelines, with real worker
// processes: the real blur-worker where pixels matter, the worker built with the recording
// effects double (which leaves frames as they are) where the worker's log and its life do.
#include <gmock/gmock.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "exchange/frame_layout.h"
#include "gst/blur_worker_element.h"
#include "gst/testing/luma_detail.h"
#include "gst/worker_session.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/temporary_folder.h"

namespace {

using blurgst::testing::Box;
using blurgst::testing::DetailEnergy;
using test_support::ChildrenOf;
using test_support::FolderEntries;
using test_support::OpenDescriptorCount;
using test_support::ReadWholeFile;
using test_support::Zombies;
using ::testing::HasSubstr;

constexpr char kRealWorker[] = REAL_WORKER_PATH;
constexpr char kRecordingWorker[] = RECORDING_WORKER_PATH;

using Frame = std::vector<uint8_t>;

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The same seed gives the same bytes again, and different seeds give frames that a byte comparison
// tells apart, so lost, repeated or reordered frames show up.
Frame RandomFrame(int width, int height, uint32_t seed) {
  Frame frame(exchange::I420FrameBytes(width, height));
  std::mt19937 random(seed);
  for (uint8_t& byte : frame) byte = static_cast<uint8_t>(random());
  return frame;
}

// `count` random frames, seeded 0, 1, 2, ...
std::vector<Frame> RandomFrames(int count, int width, int height) {
  std::vector<Frame> frames;
  for (int i = 0; i < count; ++i) frames.push_back(RandomFrame(width, height, i));
  return frames;
}

// Every frame came back as it went in, in order.
void ExpectSameFrames(const std::vector<Frame>& out, const std::vector<Frame>& in) {
  // Stops this helper before the loop can index past the shorter list; the calling test still goes
  // on.
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i]) << i;
}

// A frame of the portrait at 640x360, the background to the right of the person, made by
// ffmpeg from the test photograph.
constexpr int kPortraitWidth = 640;
constexpr int kPortraitHeight = 360;
constexpr Box kPortraitBackground{440, 20, 620, 280};

Frame PortraitFrame(const std::string& folder) {
  std::string out = folder + "/portrait.yuv";
  std::string command = "ffmpeg -v error -y -i '" + std::string(BLUR_TEST_PICTURES_DIR) +
                        "/astronaut.png' -vf scale=700:700,crop=640:360:30:15 -pix_fmt yuv420p "
                        "-f rawvideo '" +
                        out + "'";
  // A failed ffmpeg run gives an empty frame, which the caller must catch by checking the size.
  if (system(command.c_str()) != 0) return {};
  return test_support::ReadWholeFileBytes(out);
}

// Frames are kept in the slots' tight layout; buffers have GStreamer's own, which pads the
// rows of odd sizes.
GstBuffer* ToBuffer(const Frame& frame, int width, int height, int index) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, width, height);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
  GstVideoFrame mapped;
  // The copy goes through a video map because the row strides can differ: a luma row of 35 pixels
  // takes 36 bytes in the buffer.
  if (gst_video_frame_map(&mapped, &info, buffer, GST_MAP_WRITE)) {
    blurgst::CopySlotToFrame(frame.data(), &mapped);
    gst_video_frame_unmap(&mapped);
  }
  // Frames are 40 ms apart, in step with the 25/1 rate in Caps(); index 3 gives 120 ms.
  GST_BUFFER_PTS(buffer) = index * GST_SECOND / 25;
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
  return buffer;
}

// Brings a buffer back to the tight layout so it can be compared with the frame that went in. The
// size comes from the caps alone, so they must be the ones the buffer was made under. Unusable
// caps or a failed map give an empty frame, which then fails the comparison.
Frame ToFrame(GstBuffer* buffer, GstCaps* caps) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) return {};
  Frame frame(exchange::I420FrameBytes(info.width, info.height));
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &info, buffer, GST_MAP_READ)) return {};
  blurgst::CopyFrameToSlot(&mapped, frame.data());
  gst_video_frame_unmap(&mapped);
  return frame;
}

std::string Caps(int width, int height) {
  return "video/x-raw,format=I420,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=25/1";
}

// Texts of the messages of one type on a bus.
std::vector<std::string> Messages(GstBus* bus, GstMessageType type) {
  std::vector<std::string> texts;
  // Popping does not wait, so this collects what has been posted up to now, and what it pops is
  // gone for later calls.
  while (GstMessage* message = gst_bus_pop_filtered(bus, type)) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR) gst_message_parse_error(message, &error, &debug);
    if (type == GST_MESSAGE_WARNING) gst_message_parse_warning(message, &error, &debug);
    // Only errors and warnings are parsed; for another message type the error stays null and no
    // text is added.
    if (error != nullptr) texts.push_back(error->message);
    g_clear_error(&error);
    g_free(debug);
    gst_message_unref(message);
  }
  return texts;
}

// Gives each test its own temporary root, with the exchange channels and the worker's log inside
// it, and its own bus. A test makes an element with NewElement, sets further properties, hands it
// to Start, then feeds it with Push or PushAll and collects with PullAll. Tests that need several
// elements, or that read the log after the worker has gone, tear the harness down themselves.
class BlurWorkerElement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // Registered without a plugin, straight from the linked code, so NewElement finds the factory
    // without any plugin search. This has to run before the first element is made.
    gst_element_register(nullptr, "blurworker", GST_RANK_NONE, BLUR_TYPE_WORKER);
  }

  void SetUp() override {
    channels_ = root_ + "/channels";
    logs_ = root_ + "/logs";
    // Has to be set before a worker starts. The final 1 overwrites the value left by the previous
    // test, which TearDown does not clear.
    setenv("BLUR_EXCHANGE_DIR", channels_.c_str(), 1);
    bus_ = gst_bus_new();
  }

  void TearDown() override {
    // Goes first because it stops the element and with it the worker; the checks for leftover
    // children and the removal of the folder depend on that. A test that has torn the harness down
    // itself must set harness_ to null, or it would be torn down twice.
    if (harness_ != nullptr) gst_harness_teardown(harness_);
    if (bus_ != nullptr) gst_object_unref(bus_);
    // One test points this at an empty folder; left set, it would reach the workers of later tests
    // in the same process.
    unsetenv("BLUR_MODEL_DIR");
    // Zombies count too, so a worker that has exited but was never waited for also fails the test.
    EXPECT_THAT(ChildrenOf(getpid(), Zombies::kCounted), ::testing::IsEmpty())
        << "a worker was left behind";
    EXPECT_TRUE(folder_.Remove());
  }

  GstElement* NewElement(const char* worker) {
    GstElement* element = gst_element_factory_make("blurworker", nullptr);
    g_object_set(element, "worker", worker, "log-dir", logs_.c_str(), nullptr);
    // There is no pipeline around the element to supply a bus, so without this its errors and
    // warnings could not be read by Messages().
    gst_element_set_bus(element, bus_);
    return element;
  }

  // A harness around a configured element, playing, with caps set.
  void Start(GstElement* element, int width, int height) {
    // The harness sets the element playing as it takes it, so properties meant to hold from the
    // start must be set before this call.
    harness_ = gst_harness_new_with_element(element, "sink", "src");
    // The harness keeps a reference of its own; from here on the element is reached through
    // harness_->element.
    gst_object_unref(element);
    SetSize(width, height);
  }
  void SetSize(int width, int height) {
    // Push builds buffers and PullAll reads them at this remembered size, so it must change
    // together with the caps. Frames of an earlier size then need their size passed to PullAll.
    width_ = width;
    height_ = height;
    gst_harness_set_src_caps_str(harness_, Caps(width, height).c_str());
  }
  GstFlowReturn Push(const Frame& frame, int index) {
    // The harness takes ownership of the buffer, whatever the push returns.
    return gst_harness_push(harness_, ToBuffer(frame, width_, height_, index));
  }

  // Pushes the frames, then the end of the stream, and pulls every frame that comes out.
  std::vector<Frame> PushAll(const std::vector<Frame>& frames, int first = 0) {
    for (size_t i = 0; i < frames.size(); ++i) {
      // `first` continues the timestamps of frames pushed earlier; at 0 they start again from the
      // beginning.
      EXPECT_EQ(Push(frames[i], first + i), GST_FLOW_OK) << i;
    }
    return PullAll(true);
  }

  // Every frame waiting downstream, read at the given size (the current one by default).
  std::vector<Frame> PullAll(bool endStream, int width = 0, int height = 0) {
    if (endStream) {
      // The end of the stream makes the element push out the frames it still holds. No more frames
      // can follow it unless the stream is flushed.
      EXPECT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
    }
    std::vector<Frame> out;
    GstCaps* caps = gst_caps_from_string(
        Caps(width > 0 ? width : width_, height > 0 ? height : height_).c_str());
    // try_pull does not wait: only frames already pushed downstream are collected, and null ends
    // the loop.
    while (GstBuffer* buffer = gst_harness_try_pull(harness_)) {
      out.push_back(ToFrame(buffer, caps));
      gst_buffer_unref(buffer);
    }
    gst_caps_unref(caps);
    return out;
  }

  std::string Log() const { return ReadWholeFile(logs_ + "/blur.log"); }

  // Must stay declared before root_, which is initialised from its path.
  test_support::TemporaryFolder folder_;
  const std::string root_ = folder_.path();
  std::string channels_;
  std::string logs_;
  GstBus* bus_ = nullptr;
  GstHarness* harness_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// Uses the real worker on purpose: the recording double leaves frames alone anyway, so it could
// not show that the real one does so with every effect off.
TEST_F(BlurWorkerElement, NothingSwitchedOnGivesFramesBackBitExact) {
  Start(NewElement(kRealWorker), 64, 48);
  std::vector<Frame> frames = RandomFrames(8, 64, 48);
  std::vector<Frame> out = PushAll(frames);
  ExpectSameFrames(out, frames);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR), ::testing::IsEmpty());
}

TEST_F(BlurWorkerElement, BlurLowersBackgroundDetailOfThePortrait) {
  Frame portrait = PortraitFrame(root_);
  ASSERT_EQ(portrait.size(), exchange::I420FrameBytes(kPortraitWidth, kPortraitHeight));
  GstElement* element = NewElement(kRealWorker);
  g_object_set(element, "blur", TRUE, nullptr);
  Start(element, kPortraitWidth, kPortraitHeight);
  // Six copies of one picture, so the detail of the input is measured once and serves for all the
  // outputs.
  std::vector<Frame> out = PushAll(std::vector<Frame>(6, portrait));
  ASSERT_EQ(out.size(), 6u);
  double before = DetailEnergy(portrait.data(), kPortraitWidth, kPortraitBackground);
  for (size_t i = 0; i < out.size(); ++i) {
    // Each output, the first included, must keep less than a fifth of the input's background
    // detail.
    EXPECT_LT(DetailEnergy(out[i].data(), kPortraitWidth, kPortraitBackground), 0.2 * before) << i;
  }
}

// Upstream that asks for a pool gets buffers over the worker's slots: its frame goes to the
// worker and back downstream in the very same memory, without a copy.
TEST_F(BlurWorkerElement, UpstreamWritesIntoTheWorkersSlots) {
  Start(NewElement(kRecordingWorker), 64, 48);
  GstCaps* caps = gst_caps_from_string(Caps(64, 48).c_str());
  // TRUE says that upstream wants a pool. The query is sent from the harness's source pad, so the
  // element answers it as it would a real upstream.
  GstQuery* query = gst_query_new_allocation(caps, TRUE);
  gst_caps_unref(caps);
  ASSERT_TRUE(gst_pad_peer_query(harness_->srcpad, query));
  ASSERT_EQ(gst_query_get_n_allocation_pools(query), 1u);
  GstBufferPool* pool = nullptr;
  // Parsing hands out a reference of its own, so the pool outlives the query and is released at
  // the end of the test.
  gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
  gst_query_unref(query);
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
  std::vector<Frame> frames;
  std::vector<const void*> memories;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(RandomFrame(64, 48, 10 + i));
    GstBuffer* buffer = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK);
    // At 64x48 no row needs padding, so buffer and tight frame are both 4608 bytes and one plain
    // fill is enough. A size with padded rows would need a copy row by row.
    ASSERT_EQ(gst_buffer_get_size(buffer), frames.back().size());
    gst_buffer_fill(buffer, 0, frames.back().data(), frames.back().size());
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // The address is noted before the push, since the buffer belongs to the harness afterwards.
    memories.push_back(map.data);
    gst_buffer_unmap(buffer, &map);
    ASSERT_EQ(gst_harness_push(harness_, buffer), GST_FLOW_OK);
  }
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_eos()));
  for (size_t i = 0; i < frames.size(); ++i) {
    GstBuffer* buffer = gst_harness_pull(harness_);
    ASSERT_NE(buffer, nullptr);
    GstCaps* caps = gst_caps_from_string(Caps(64, 48).c_str());
    EXPECT_EQ(ToFrame(buffer, caps), frames[i]) << i;
    gst_caps_unref(caps);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // Equal contents alone would also pass after a copy; the equal address is what proves the
    // frame stayed in its slot.
    EXPECT_EQ(map.data, memories[i]) << "frame " << i << " was copied";
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
  }
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);
}

// A decoder may keep the buffers it decoded into while they also go downstream (avdec_h264 on a
// 640x360 clip held every slot): upstream holding its buffers gets ordinary memory past its
// share of the slots, and the stream goes on.
TEST_F(BlurWorkerElement, UpstreamKeepingItsFramesNeverStarvesTheWorker) {
  constexpr size_t kReferences = 20;
  for (int framesInFlight : {1, 2}) {
    SCOPED_TRACE(framesInFlight);
    GstElement* element = NewElement(kRecordingWorker);
    g_object_set(element, "frames-in-flight", framesInFlight, nullptr);
    Start(element, 64, 48);
    GstCaps* caps = gst_caps_from_string(Caps(64, 48).c_str());
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    gst_caps_unref(caps);
    ASSERT_TRUE(gst_pad_peer_query(harness_->srcpad, query));
    GstBufferPool* pool = nullptr;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
    gst_query_unref(query);
    ASSERT_NE(pool, nullptr);
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
    std::vector<Frame> frames = RandomFrames(40, 64, 48);
    std::deque<GstBuffer*> references;
    for (size_t i = 0; i < frames.size(); ++i) {
      GstBuffer* buffer = nullptr;
      ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr), GST_FLOW_OK) << i;
      gst_buffer_fill(buffer, 0, frames[i].data(), frames[i].size());
      GST_BUFFER_PTS(buffer) = i * GST_SECOND / 25;
      references.push_back(gst_buffer_ref(buffer));
      if (references.size() > kReferences) {
        gst_buffer_unref(references.front());
        references.pop_front();
      }
      ASSERT_EQ(gst_harness_push(harness_, buffer), GST_FLOW_OK) << i;
    }
    std::vector<Frame> out = PullAll(true);
    ExpectSameFrames(out, frames);
    EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING), ::testing::IsEmpty());
    for (GstBuffer* buffer : references) gst_buffer_unref(buffer);
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
    gst_harness_teardown(harness_);
    harness_ = nullptr;
  }
}

// GStreamer puts the source file of an error in its debug text: the file's place in the tree,
// never the folder it was built in.
TEST_F(BlurWorkerElement, ErrorDebugTextNamesNoBuildFolder) {
  GstElement* element = NewElement("/nonexistent/blur-worker");
  EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstMessage* message = gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
  ASSERT_NE(message, nullptr);
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  ASSERT_NE(debug, nullptr);
  std::string text = debug;
  g_clear_error(&error);
  g_free(debug);
  gst_message_unref(message);
  EXPECT_THAT(text, ::testing::StartsWith("gst/blur_worker_element.cc("));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(BLUR_SOURCE_DIR)));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(BLUR_BINARY_DIR)));
  gst_element_set_state(element, GST_STATE_NULL);
  gst_object_unref(element);
}

// Downstream that keeps every frame (the harness's queue, an encoder's look-ahead) would hold
// every slot; frames are copied out of their slots first, and the stream goes on.
TEST_F(BlurWorkerElement, DownstreamHoldingFramesNeverStarvesTheWorker) {
  // With one frame in flight no frame is inside to make room when the next one comes.
  for (int framesInFlight : {1, 2}) {
    GstElement* element = NewElement(kRecordingWorker);
    g_object_set(element, "frames-in-flight", framesInFlight, nullptr);
    Start(element, 64, 48);
    std::vector<Frame> frames = RandomFrames(40, 64, 48);
    // PushAll pulls nothing until all the input is in, so the outputs of 40 frames pile up in the
    // harness's queue. If they kept their slots, the pushes would run out of them.
    std::vector<Frame> out = PushAll(frames);
    SCOPED_TRACE(framesInFlight);
    ExpectSameFrames(out, frames);
    // The next round's Start overwrites harness_, so this one has to be gone by then.
    gst_harness_teardown(harness_);
    harness_ = nullptr;
  }
}

TEST_F(BlurWorkerElement, PropertyChangesMidStreamReachTheWorker) {
  Start(NewElement(kRecordingWorker), 32, 18);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Push(RandomFrame(32, 18, i), i), GST_FLOW_OK);
  }
  g_object_set(harness_->element, "blur", TRUE, "beauty", "10,20,30", nullptr);
  for (int i = 3; i < 6; ++i) {
    ASSERT_EQ(Push(RandomFrame(32, 18, i), i), GST_FLOW_OK);
  }
  // The empty text turns beauty off again. Blur is not mentioned and must stay on, which is why
  // the third log line still expects blur = 1.
  g_object_set(harness_->element, "low-light", TRUE, "beauty", "", nullptr);
  for (int i = 6; i < 9; ++i) {
    ASSERT_EQ(Push(RandomFrame(32, 18, i), i), GST_FLOW_OK);
  }
  EXPECT_EQ(PullAll(true).size(), 9u);
  // Stopping the element ends the worker, so the log is complete when it is read.
  gst_harness_teardown(harness_);
  harness_ = nullptr;
  std::string log = Log();
  size_t first = log.find(" blur = 0 facebeauty = 0 wlen = 0");
  size_t second = log.find(" blur = 1 facebeauty = 1 wlen = 0");
  size_t third = log.find(" blur = 1 facebeauty = 0 wlen = 1");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  ASSERT_NE(third, std::string::npos) << log;
  // The positions in the log show the order: each change arrived after the settings before it, not
  // merged with them or ahead of them.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(BlurWorkerElement, ARefusedBeautyTextIsAWarningOnTheBusAndTheValueStays) {
  GstElement* element = NewElement(kRecordingWorker);
  g_object_set(element, "beauty", "50,30,20", nullptr);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING), ::testing::IsEmpty());
  g_object_set(element, "beauty", "200,x", nullptr);
  g_object_set(element, "beauty", "0100,0,0", nullptr);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING),
              ::testing::ElementsAre(
                  "beauty \"200,x\" refused: face beauty takes three levels 0-100 such as "
                  "40,30,20, not \"200,x\"; face beauty stays \"50,30,20\"",
                  "beauty \"0100,0,0\" refused: the beauty level \"0100\" has a leading zero; "
                  "face beauty stays \"50,30,20\""));
  gchar* beauty = nullptr;
  g_object_get(element, "beauty", &beauty, nullptr);
  EXPECT_STREQ(beauty, "50,30,20");
  g_free(beauty);
  gst_object_unref(element);
}

// gst-launch-1.0 sets properties before the element is in a pipeline with a bus: the warning
// comes when the element starts.
TEST_F(BlurWorkerElement, ARefusedBeautyTextInALaunchLineIsWarnedAboutAtTheStart) {
  const std::string line =
      "videotestsrc num-buffers=2 ! video/x-raw,format=I420,width=32,height=18 ! blurworker "
      "worker=" +
      std::string(kRecordingWorker) + " log-dir=" + logs_ + " beauty=200,0,0 ! fakesink";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(line.c_str(), &error);
  ASSERT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  GstBus* bus = gst_element_get_bus(pipeline);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Popping with a filter drops what does not pass it: warnings are collected on the way.
  std::vector<std::string> warnings;
  GstMessageType last = GST_MESSAGE_UNKNOWN;
  while (last != GST_MESSAGE_EOS && last != GST_MESSAGE_ERROR) {
    GstMessage* message = gst_bus_timed_pop_filtered(
        bus, 20 * GST_SECOND,
        static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
    ASSERT_NE(message, nullptr) << "the pipeline did not end";
    last = GST_MESSAGE_TYPE(message);
    if (last == GST_MESSAGE_WARNING) {
      GError* warning = nullptr;
      gst_message_parse_warning(message, &warning, nullptr);
      warnings.push_back(warning->message);
      g_clear_error(&warning);
    }
    gst_message_unref(message);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  EXPECT_EQ(last, GST_MESSAGE_EOS);
  EXPECT_THAT(warnings, ::testing::ElementsAre("beauty \"200,0,0\" refused: the beauty level 200 "
                                               "is outside 0-100; face beauty stays off"));
  gst_object_unref(bus);
  gst_object_unref(pipeline);
}

// A background is checked as blur-host checks it before it goes to the worker: a file that is
// no PNG or JPEG, or no file at all, is a warning and no replacement; a picture is taken.
TEST_F(BlurWorkerElement, ABackgroundThatIsNoPictureIsAWarningAndAPictureIsTaken) {
  const std::string notes = root_ + "/notes.png";
  ASSERT_TRUE(test_support::WriteWholeFile(notes, "a picture, honestly"));
  Start(NewElement(kRecordingWorker), 32, 18);
  int index = 0;
  for (const std::string& background :
       {notes, root_, std::string(BLUR_TEST_PICTURES_DIR) + "/astronaut.png"}) {
    g_object_set(harness_->element, "background", background.c_str(), nullptr);
    ASSERT_EQ(Push(RandomFrame(32, 18, index), index), GST_FLOW_OK);
    ++index;
  }
  EXPECT_EQ(PullAll(true).size(), 3u);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING),
              ::testing::ElementsAre(
                  "Cannot use the background picture " + notes + "; no background replacement",
                  "Cannot use the background picture " + root_ + "; no background replacement"));
}

TEST_F(BlurWorkerElement, NewLogDirectoryMidStreamStartsANewWorker) {
  Start(NewElement(kRecordingWorker), 32, 18);
  std::vector<Frame> frames = RandomFrames(6, 32, 18);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Push(frames[i], i), GST_FLOW_OK);
  std::vector<pid_t> first = ChildrenOf(getpid(), Zombies::kCounted);
  // The space in the name checks that the path reaches the worker in one piece.
  std::string second = root_ + "/second logs";
  g_object_set(harness_->element, "log-dir", second.c_str(), nullptr);
  for (int i = 3; i < 6; ++i) ASSERT_EQ(Push(frames[i], i), GST_FLOW_OK);
  std::vector<pid_t> now = ChildrenOf(getpid(), Zombies::kCounted);
  ASSERT_EQ(first.size(), 1u);
  // Still exactly one child, with another process id: the first worker has been stopped and reaped
  // by now, not left running beside the second.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], first[0]);
  // Every frame came through, the ones of the first worker before the change.
  std::vector<Frame> out = PullAll(true);
  // All six frames must come out in order, so those still inside the first worker have to be
  // collected before it is replaced.
  ExpectSameFrames(out, frames);
  gst_harness_teardown(harness_);
  harness_ = nullptr;
  EXPECT_THAT(ReadWholeFile(second + "/blur.log"), HasSubstr(" UpdateResolution."));
  // The first worker got to write its closing line, so it was shut down in an orderly way.
  EXPECT_THAT(Log(), HasSubstr(" Close Quelmarditon."));
}

TEST_F(BlurWorkerElement, CapsChangeMidStreamIsAResolutionChange) {
  Start(NewElement(kRecordingWorker), 64, 48);
  std::vector<Frame> large, small;
  for (int i = 0; i < 3; ++i) large.push_back(RandomFrame(64, 48, i));
  // Both sides are odd, so rows are padded and the chroma planes do not halve evenly. Seeds from
  // 100 up keep these frames distinct from the large ones.
  for (int i = 0; i < 3; ++i) small.push_back(RandomFrame(35, 21, 100 + i));
  for (size_t i = 0; i < large.size(); ++i) {
    ASSERT_EQ(Push(large[i], i), GST_FLOW_OK);
  }
  // The frames of the old size come out before the new caps.
  SetSize(35, 21);
  // SetSize has already changed the remembered size, so the old one is given here. No end of
  // stream is sent: the caps change alone must have brought all three frames out.
  std::vector<Frame> before = PullAll(false, 64, 48);
  for (size_t i = 0; i < small.size(); ++i) {
    ASSERT_EQ(Push(small[i], 3 + i), GST_FLOW_OK);
  }
  std::vector<Frame> after = PullAll(true);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(before[i], large[i]) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], small[i]) << i;
  gst_harness_teardown(harness_);
  harness_ = nullptr;
  // One line for 64x48 and one for 35x21; a third would mean the resolution was set again without
  // need.
  EXPECT_EQ(Count(Log(), " UpdateResolution."), 2u) << Log();
}

TEST_F(BlurWorkerElement, FlushDropsTheFramesInsideAndTheStreamGoesOn) {
  Start(NewElement(kRecordingWorker), 32, 18);
  std::vector<Frame> frames = RandomFrames(5, 32, 18);
  ASSERT_EQ(Push(frames[0], 0), GST_FLOW_OK);
  ASSERT_EQ(Push(frames[1], 1), GST_FLOW_OK);
  ASSERT_EQ(Push(frames[2], 2), GST_FLOW_OK);
  std::vector<Frame> before = PullAll(false);  // what came out so far; the rest is inside
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_start()));
  // TRUE resets the running time. The flush also discards the segment, so a new one has to be sent
  // before the next buffer.
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_flush_stop(TRUE)));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  ASSERT_TRUE(gst_harness_push_event(harness_, gst_event_new_segment(&segment)));
  // The timestamps start again at 0, where the new segment begins.
  std::vector<Frame> after = PushAll({frames[3], frames[4]});
  // Those that came out before the flush did so in order; none from before it comes after.
  ASSERT_LE(before.size(), 3u);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], frames[i]) << i;
  // Exactly two frames: a third would be one from before the flush that had survived inside.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], frames[3]);
  EXPECT_EQ(after[1], frames[4]);
}

TEST_F(BlurWorkerElement, KilledWorkerIsAnElementErrorWithItsStatus) {
  Start(NewElement(kRecordingWorker), 32, 18);
  ASSERT_EQ(Push(RandomFrame(32, 18, 0), 0), GST_FLOW_OK);
  std::vector<pid_t> workers = ChildrenOf(getpid(), Zombies::kCounted);
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);
  GstFlowReturn flow = GST_FLOW_OK;
  // The push that first notices the death is not fixed, so up to nine are tried. The loop stops at
  // the first failure, and the bus must then hold a single error.
  for (int i = 1; i < 10 && flow == GST_FLOW_OK; ++i) {
    flow = Push(RandomFrame(32, 18, i), i);
  }
  EXPECT_EQ(flow, GST_FLOW_ERROR);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR),
              ::testing::ElementsAre(HasSubstr("killed by signal 9")));
}

TEST_F(BlurWorkerElement, KilledWorkerIsReplacedWhenAskedTo) {
  GstElement* element = NewElement(kRecordingWorker);
  g_object_set(element, "restart-on-failure", TRUE, nullptr);
  Start(element, 32, 18);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Push(RandomFrame(32, 18, i), i), GST_FLOW_OK);
  }
  std::vector<pid_t> first = ChildrenOf(getpid(), Zombies::kCounted);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(kill(first[0], SIGKILL), 0);
  std::vector<Frame> later;
  for (int i = 3; i < 9; ++i) later.push_back(RandomFrame(32, 18, i));
  for (size_t i = 0; i < later.size(); ++i) {
    // Every push must succeed, including the one that finds the worker dead: the replacement
    // happens within the stream.
    ASSERT_EQ(Push(later[i], 3 + i), GST_FLOW_OK) << i;
  }
  std::vector<pid_t> second = ChildrenOf(getpid(), Zombies::kCounted);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  std::vector<Frame> out = PullAll(true);
  // Frames inside the killed worker are lost; the ones after it come through.
  ASSERT_GE(out.size(), later.size());
  EXPECT_EQ(out.back(), later.back());
  // One death gives one warning, however many frames follow it.
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING),
              ::testing::ElementsAre(HasSubstr("killed by signal 9")));
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR), ::testing::IsEmpty());
}

class StuckWorker : public BlurWorkerElement {
 protected:
  // Starts the recording worker for a live (or not) source, sends three frames, then stops the
  // worker with SIGSTOP: alive, and never hands a frame back again.
  pid_t StartAndStop(bool live, bool restart) {
    GstElement* element = NewElement(kRecordingWorker);
    g_object_set(element, "restart-on-failure", restart, nullptr);
    harness_ = gst_harness_new_with_element(element, "sink", "src");
    gst_object_unref(element);
    gst_harness_set_live(harness_, live);
    SetSize(32, 18);
    for (int i = 0; i < 3; ++i) {
      pushed_.push_back(RandomFrame(32, 18, i));
      EXPECT_EQ(Push(pushed_.back(), i), GST_FLOW_OK);
    }
    std::vector<pid_t> workers = ChildrenOf(getpid(), Zombies::kCounted);
    EXPECT_EQ(workers.size(), 1u);
    if (workers.size() != 1) return -1;
    EXPECT_EQ(kill(workers[0], SIGSTOP), 0);
    return workers[0];
  }

  // Frames as a live source sends them, one every 40 ms, until `done` holds or `limit` went in.
  GstFlowReturn PushUntil(const std::function<bool()>& done, int limit) {
    GstFlowReturn flow = GST_FLOW_OK;
    for (int sent = 0; sent < limit && flow == GST_FLOW_OK && !done(); ++sent) {
      pushed_.push_back(RandomFrame(32, 18, static_cast<uint32_t>(pushed_.size())));
      flow = Push(pushed_.back(), static_cast<int>(pushed_.size()) - 1);
      poll(nullptr, 0, 40);
    }
    return flow;
  }

  bool Replaced(pid_t first) {
    std::vector<pid_t> now = ChildrenOf(getpid(), Zombies::kCounted);
    return now.size() == 1 && now[0] != first;
  }

  std::vector<Frame> pushed_;
};

// Live video never waits for a stopped worker: frames it holds go out unprocessed after their
// budget, the ones after them pass by it, and after a few seconds it is killed and replaced.
// Not a frame is lost, and the order holds.
TEST_F(StuckWorker, InLiveVideoFramesPassUnprocessedAndTheWorkerIsReplaced) {
  pid_t first = StartAndStop(true, true);
  ASSERT_GT(first, 0);
  ASSERT_EQ(PushUntil([&] { return Replaced(first); }, 400), GST_FLOW_OK);
  ASSERT_TRUE(Replaced(first)) << "the stopped worker was not replaced";
  // The new worker processes again.
  ASSERT_EQ(PushUntil([] { return false; }, 5), GST_FLOW_OK);
  std::vector<Frame> out = PullAll(true);
  ExpectSameFrames(out, pushed_);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING),
              ::testing::ElementsAre(
                  HasSubstr("did not hand a frame back within 1000 ms; frames pass unprocessed"),
                  HasSubstr("handed no frame back within 3 s and was ended (killed by signal 9)")));
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR), ::testing::IsEmpty());
}

TEST_F(StuckWorker, InLiveVideoWithoutRestartItIsEndedWithAnError) {
  pid_t first = StartAndStop(true, false);
  ASSERT_GT(first, 0);
  EXPECT_EQ(PushUntil([] { return false; }, 400), GST_FLOW_ERROR);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR),
              ::testing::ElementsAre(HasSubstr("handed no frame back within 3 s and was ended")));
  EXPECT_THAT(ChildrenOf(getpid(), Zombies::kCounted), ::testing::IsEmpty());
}

// A file is not live: its frames wait for the worker, which is ended after 10 s and, when asked
// for, replaced; the frames it held are lost, as with a worker that died.
TEST_F(StuckWorker, InAFileItIsReplacedAfterTheLongerWait) {
  pid_t first = StartAndStop(false, true);
  ASSERT_GT(first, 0);
  ASSERT_EQ(PushUntil([&] { return Replaced(first); }, 20), GST_FLOW_OK);
  ASSERT_TRUE(Replaced(first)) << "the stopped worker was not replaced";
  // The new worker processes again.
  ASSERT_EQ(PushUntil([] { return false; }, 3), GST_FLOW_OK);
  std::vector<Frame> out = PullAll(true);
  ASSERT_GE(out.size(), 3u);
  std::vector<Frame> last(pushed_.end() - 3, pushed_.end());
  ExpectSameFrames(std::vector<Frame>(out.end() - 3, out.end()), last);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING),
              ::testing::ElementsAre(HasSubstr("handed no frame back within 10 s and was ended")));
}

TEST_F(BlurWorkerElement, WorkerThatCannotStartIsAnElementError) {
  struct Case {
    const char* worker;
    const char* message;
  };
  // Two ways to fail: the first program cannot be run at all, the second runs but exits at once
  // with status 1.
  const Case cases[] = {
      {"/nonexistent/blur-worker", "cannot start the worker /nonexistent/blur-worker"},
      {"/bin/false", "exit status 1"},
  };
  for (const Case& test : cases) {
    GstElement* element = NewElement(test.worker);
    // The failure has to come with the state change, before any caps or frame, so no harness is
    // used here.
    EXPECT_EQ(gst_element_set_state(element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR), ::testing::ElementsAre(HasSubstr(test.message)))
        << test.worker;
    // An element must be back in NULL before its last reference is dropped, even after a failed
    // state change.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_object_unref(element);
  }
}

// A worker with no descriptor to spare for a slot's memory: the stream stops at once with an
// error that says so, not after the reply timeout.
TEST_F(BlurWorkerElement, SlotsTheWorkerCannotTakeAreAnErrorNamingTheCause) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs descriptors of its own";
#endif
  setenv("EXCHANGE_LIMITED_PROGRAM", kRealWorker, 1);
  setenv("EXCHANGE_LIMITED_SPARE_DESCRIPTORS", "3", 1);  // its log, its event and its socket
  GstElement* element = NewElement(LIMITED_LAUNCHER);
  g_object_set(element, "frames-in-flight", 2, nullptr);
  Start(element, 64, 48);
  unsetenv("EXCHANGE_LIMITED_PROGRAM");
  unsetenv("EXCHANGE_LIMITED_SPARE_DESCRIPTORS");
  GstFlowReturn result = GST_FLOW_OK;
  for (int i = 0; i < 4 && result == GST_FLOW_OK; ++i) result = Push(RandomFrame(64, 48, i), i);
  EXPECT_EQ(result, GST_FLOW_ERROR);
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR),
              ::testing::ElementsAre(
                  "The blur worker failed: the memory of frame slot 0 did not reach the worker "
                  "(the worker has no free descriptor)"));
  EXPECT_THAT(Log(), HasSubstr("dropped slot 0: the descriptor of its memory was lost"));
}

TEST_F(BlurWorkerElement, EffectsThatCannotStartWarnAndFramesPassUnchanged) {
  std::string noModels = root_ + "/no-models";
  ASSERT_EQ(mkdir(noModels.c_str(), 0700), 0);
  // Set before the element starts, because a worker gets its environment when it is spawned.
  setenv("BLUR_MODEL_DIR", noModels.c_str(), 1);
  GstElement* element = NewElement(kRealWorker);
  g_object_set(element, "blur", TRUE, nullptr);
  Start(element, 64, 48);
  std::vector<Frame> frames = RandomFrames(4, 64, 48);
  std::vector<Frame> out = PushAll(frames);
  ExpectSameFrames(out, frames);
  // A single warning for the whole stream, not one for each of the four frames.
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING), ::testing::ElementsAre(HasSubstr("state 128")));
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR), ::testing::IsEmpty());
}

// A log folder under a regular file cannot be made, by any user: the worker runs without a log
// in a private folder where it can write nothing, gone with the worker.
TEST_F(BlurWorkerElement, LogDirectoryThatCannotBeMadeIsAWarningAndFramesAreStillProcessed) {
  Frame portrait = PortraitFrame(root_);
  ASSERT_EQ(portrait.size(), exchange::I420FrameBytes(kPortraitWidth, kPortraitHeight));
  ASSERT_TRUE(test_support::WriteWholeFile(root_ + "/file", "not a folder"));
  const std::string unusable = root_ + "/file/blur";
  const std::string privatePrefix = "blurworker-" + std::to_string(getpid()) + "-";
  auto privateFolders = [&] {
    std::vector<std::string> found;
    for (const std::string& entry : FolderEntries(g_get_tmp_dir())) {
      if (entry.rfind(privatePrefix, 0) == 0) found.push_back(entry);
    }
    return found;
  };
  ASSERT_THAT(privateFolders(), ::testing::IsEmpty());
  GstElement* element = NewElement(kRealWorker);
  g_object_set(element, "log-dir", unusable.c_str(), "blur", TRUE, nullptr);
  Start(element, kPortraitWidth, kPortraitHeight);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Push(portrait, i), GST_FLOW_OK) << i;
  std::vector<std::string> folders = privateFolders();
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = std::string(g_get_tmp_dir()) + "/" + folders[0];
  EXPECT_THAT(FolderEntries(folder), ::testing::ElementsAre("blur.log"));
  EXPECT_THAT(FolderEntries(folder + "/blur.log"), ::testing::IsEmpty());
  std::vector<Frame> out = PullAll(true);
  ASSERT_EQ(out.size(), 4u);
  double before = DetailEnergy(portrait.data(), kPortraitWidth, kPortraitBackground);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_LT(DetailEnergy(out[i].data(), kPortraitWidth, kPortraitBackground), 0.2 * before) << i;
  }
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_WARNING),
              ::testing::ElementsAre("Cannot use the blur worker's log directory " + unusable +
                                     ": Not a directory; the worker runs without a log"));
  EXPECT_THAT(Messages(bus_, GST_MESSAGE_ERROR), ::testing::IsEmpty());
  gst_harness_teardown(harness_);
  harness_ = nullptr;
  EXPECT_THAT(privateFolders(), ::testing::IsEmpty());
}

// A file's frame may wait for the frames in flight behind it; a live frame goes out as soon as
// it is back, before the next comes in, whatever the frames in flight. The latency the element
// reports is what it adds so.
struct HeldFramesCase {
  bool live;
  int framesInFlight;
  int held;  // frames that may stay inside once the next has gone in
};

void PrintTo(const HeldFramesCase& test, std::ostream* out) {
  *out << (test.live ? "live" : "file") << ", " << test.framesInFlight << " in flight";
}

class HeldFrames : public BlurWorkerElement,
                   public ::testing::WithParamInterface<HeldFramesCase> {};

TEST_P(HeldFrames, OnlyAFileHoldsFramesForTheFramesInFlight) {
  const HeldFramesCase test = GetParam();
  GstElement* element = NewElement(kRecordingWorker);
  g_object_set(element, "frames-in-flight", test.framesInFlight, nullptr);
  harness_ = gst_harness_new_with_element(element, "sink", "src");
  gst_object_unref(element);
  gst_harness_set_live(harness_, test.live);
  SetSize(32, 18);
  std::vector<Frame> frames = RandomFrames(6, 32, 18);
  std::vector<Frame> out;
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(Push(frames[i], static_cast<int>(i)), GST_FLOW_OK) << i;
    std::vector<Frame> now = PullAll(false);
    out.insert(out.end(), now.begin(), now.end());
    EXPECT_GE(out.size(), i + 1 - std::min<size_t>(i + 1, test.held)) << i;
  }
  std::vector<Frame> rest = PullAll(true);
  out.insert(out.end(), rest.begin(), rest.end());
  ExpectSameFrames(out, frames);
  EXPECT_EQ(gst_harness_query_latency(harness_), test.held * GST_SECOND / 25);
}

INSTANTIATE_TEST_SUITE_P(Sources, HeldFrames,
                         ::testing::Values(HeldFramesCase{true, 1, 0}, HeldFramesCase{true, 2, 0},
                                           HeldFramesCase{true, 4, 0}, HeldFramesCase{false, 1, 0},
                                           HeldFramesCase{false, 2, 1},
                                           HeldFramesCase{false, 4, 3}),
                         [](const ::testing::TestParamInfo<HeldFramesCase>& info) {
                           return std::string(info.param.live ? "Live" : "File") +
                                  std::to_string(info.param.framesInFlight) + "InFlight";
                         });

// videotestsrc ! blurworker ! fakesink, taken from PLAYING to NULL mid-stream again and again.
TEST_F(BlurWorkerElement, PlayingToNullCyclesLeaveNothingBehind) {
  GstElement* pipeline = gst_parse_launch(
      "videotestsrc ! video/x-raw,format=I420,width=64,height=48 ! blurworker name=blur ! "
      "fakesink name=sink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* blur = gst_bin_get_by_name(GST_BIN(pipeline), "blur");
  g_object_set(blur, "worker", kRecordingWorker, "log-dir", logs_.c_str(), nullptr);
  gst_object_unref(blur);
  // Shared by the streaming thread, which counts in the pad probe, and the test's thread, which
  // waits, so the count is touched only under the lock.
  struct Counter {
    std::mutex lock;
    std::condition_variable arrived;
    int frames = 0;
  } counter;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        Counter* counter = static_cast<Counter*>(data);
        std::lock_guard<std::mutex> hold(counter->lock);
        ++counter->frames;
        counter->arrived.notify_all();
        return GST_PAD_PROBE_OK;
      },
      &counter, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);

  // Taken before the first cycle, so a descriptor leaked by any cycle shows up in that cycle's
  // comparison.
  int descriptors = OpenDescriptorCount();
  for (int cycle = 0; cycle < 12; ++cycle) {
    int before;
    {
      std::lock_guard<std::mutex> hold(counter.lock);
      // Read before the pipeline plays; read later, it could already include frames of this cycle.
      before = counter.frames;
    }
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    {
      std::unique_lock<std::mutex> hold(counter.lock);
      // Waits for five new frames, so the stop that follows hits a stream that is really running.
      // The 20 seconds only bound a hang.
      ASSERT_TRUE(counter.arrived.wait_for(hold, std::chrono::seconds(20),
                                           [&] { return counter.frames >= before + 5; }))
          << "cycle " << cycle;
    }
    // Reaching NULL ends the streaming thread before the call returns, so the worker, its channel
    // files and its descriptors must be gone right away and are checked without waiting.
    ASSERT_EQ(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_THAT(ChildrenOf(getpid(), Zombies::kCounted), ::testing::IsEmpty()) << "cycle " << cycle;
    EXPECT_THAT(FolderEntries(channels_), ::testing::IsEmpty()) << "cycle " << cycle;
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "cycle " << cycle;
  }
  gst_object_unref(pipeline);
}

}  // namespace
