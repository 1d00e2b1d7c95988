// A PipeWire consumer for camera_bench: reads the camera node named on its command line and
// writes, for each frame, the luma of its centre and its arrival on the monotonic clock (ns).
#include <gst/gst.h>
#include <gst/video/video.h>
#include <time.h>

#include <cstdio>
#include <string>

namespace {

GstPadProbeReturn OnFrame(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  GstVideoInfo video;
  bool known = caps != nullptr && gst_video_info_from_caps(&video, caps);
  if (caps != nullptr) gst_caps_unref(caps);
  GstVideoFrame frame;
  if (!known ||
      !gst_video_frame_map(&frame, &video, GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ)) {
    return GST_PAD_PROBE_OK;
  }
  const guint8* luma = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  int level = luma[GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) * (video.height / 2) + video.width / 2];
  gst_video_frame_unmap(&frame);
  std::printf("%d %lld\n", level, static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec);
  std::fflush(stdout);
  return GST_PAD_PROBE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: camera_consumer NODE\n");
    return 2;
  }
  gst_init(nullptr, nullptr);
  // A pipewiresrc that names no caps at all does not negotiate with a camera node.
  std::string description = std::string("pipewiresrc target-object=") + argv[1] +
                            " ! video/x-raw,format=I420 ! fakesink name=sink sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr) {
    std::fprintf(stderr, "camera_consumer: %s\n", error->message);
    return 1;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, OnFrame, nullptr, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_timed_pop_filtered(
      bus, GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
  int code = message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? 1 : 0;
  if (message != nullptr) gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return code;
}
