/*
 * Runs a GStreamer pipeline in this process just long enough to pull one frame, and copies it out
 * as packed NV12. The caller's description is extended with a caps filter and an appsink, and each
 * object obtained is released before returning, whether or not a frame came.
 */
#include "GstReference.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/planar_functions.h>

namespace uvcsim {

bool renderGstFrame(const std::string& description, uint32_t width, uint32_t height,
                    std::vector<uint8_t>* nv12, std::string* error) {
    GError* failure = nullptr;
    if (!gst_init_check(nullptr, nullptr, &failure)) {
        *error = std::string("cannot initialise GStreamer: ") + failure->message;
        g_error_free(failure);
        return false;
    }
    // The caps fix format and size, so the description must be able to deliver them; sync=false
    // hands the frame over without waiting for its presentation time.
    const std::string text = description +
                             " ! video/x-raw,format=NV12,width=" + std::to_string(width) +
                             ",height=" + std::to_string(height) +
                             ",pixel-aspect-ratio=1/1 ! appsink name=sink sync=false";
    GstElement* pipeline = gst_parse_launch(text.c_str(), &failure);
    // gst_parse_launch can set an error and still return a partial pipeline, so both are tested
    // and both released.
    if (pipeline == nullptr || failure != nullptr) {
        *error = "cannot make \"" + text + "\": " + (failure ? failure->message : "?");
        if (failure != nullptr) g_error_free(failure);
        if (pipeline != nullptr) gst_object_unref(pipeline);
        return false;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // A pipeline that fails to start, ends early or stalls shows up here as a null sample, after
    // 10 seconds at most.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    bool rendered = false;
    GstVideoInfo info;
    GstVideoFrame frame;
    if (sample == nullptr) {
        *error = "\"" + text + "\" gave no frame";
    } else if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
               !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        *error = "cannot map the frame of \"" + text + "\"";
    } else {
        // Odd sizes round up: 5x3 has chroma rows of 6 bytes, 2 of them, so 15 + 12 = 27 bytes.
        const int w = int(width), h = int(height), chromaRow = 2 * ((w + 1) / 2);
        nv12->resize(size_t(w) * h + size_t(chromaRow) * ((h + 1) / 2));
        // GStreamer may pad its rows, so each plane is copied with its own stride.
        libyuv::CopyPlane(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), nv12->data(), w, w, h);
        libyuv::CopyPlane(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
                          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1), nv12->data() + size_t(w) * h,
                          chromaRow, chromaRow, (h + 1) / 2);
        gst_video_frame_unmap(&frame);
        rendered = true;
    }
    if (sample != nullptr) gst_sample_unref(sample);
    // A pipeline has to be back in the NULL state before its last reference goes. The sink is
    // released separately because gst_bin_get_by_name returned a reference of its own.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return rendered;
}

}  // namespace uvcsim
