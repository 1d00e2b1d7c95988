// The blurworker element: an I420 video filter that sends every frame through a blur-worker
// process of its own and passes the processed frame on.
#pragma once

#include <gst/gst.h>
#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define BLUR_TYPE_WORKER (blur_worker_get_type())
G_DECLARE_FINAL_TYPE(BlurWorker, blur_worker, BLUR, WORKER, GstVideoFilter)

// Registers the element under the name "blurworker".
gboolean blur_worker_register(GstPlugin* plugin);

G_END_DECLS
