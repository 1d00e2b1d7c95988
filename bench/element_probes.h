// Buffer probes on both pads of an element, for the benchmarks that time what happens to a
// frame inside one.
#pragma once

#include <gst/gst.h>

namespace bench {

// `in` sees each buffer on the element's sink pad, `out` each on its src pad; both get `data`.
inline void ProbeElementPads(GstElement* element, GstPadProbeCallback in, GstPadProbeCallback out,
                             gpointer data) {
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  GstPad* source = gst_element_get_static_pad(element, "src");
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, in, data, nullptr);
  gst_pad_add_probe(source, GST_PAD_PROBE_TYPE_BUFFER, out, data, nullptr);
  gst_object_unref(sink);
  gst_object_unref(source);
}

}  // namespace bench
