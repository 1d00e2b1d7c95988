// The GStreamer plugin "blur": the blurworker element.
#include <gst/gst.h>

#include "gst/blur_worker_element.h"

// GST_PLUGIN_DEFINE reads PACKAGE as it expands, so this stays above it.
#define PACKAGE "blur"

// A FALSE result makes GStreamer treat the plugin as failed.
static gboolean InitPlugin(GstPlugin* plugin) { return blur_worker_register(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, blurworker,
                  "Background effects for live video through a blur-worker process", InitPlugin,
                  BLUR_VERSION, "MIT/X11", "blur", BLUR_HOMEPAGE)
