// A GStreamer pipeline as a frame source. The user's description is ended in an appsink of ours
// whose caps are the stream's: NV12 at the stream's size and rate, or JPEG for an MJPEG stream
// when the pipeline gives JPEG at that size. Where the pipeline's own caps differ, videoconvert,
// videoscale and videorate (for JPEG only videorate; for what is not raw video, decodebin first)
// make any source serve any stream.
//
// Threads: GStreamer's streaming threads fill the appsink and report to this object through the
// appsink's callbacks and the bus's sync handler, under mLock. Everything else runs on the
// client's delivery thread.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv/planar_functions.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <utility>

#include "Sources.h"

namespace uvcbridge::camera {

namespace {

// A pipeline that gives no frame this long after it was started cannot give the stream (a
// camera that does not start, a network camera that does not answer).
constexpr auto kStartTimeout = std::chrono::seconds(10);
// Once it runs, a pipeline silent this long costs the frame the client asked for, as a silent
// V4L2 device does.
constexpr auto kFrameTimeout = std::chrono::seconds(2);
// Frames the appsink keeps for a client that is late; it drops the oldest beyond these.
constexpr guint kQueuedSamples = 2;
constexpr char kSinkName[] = "uvcbridge-sink";

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct CapsUnref {
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct SampleUnref {
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct StringFree {
    void operator()(gchar* text) const { g_free(text); }
};
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;
using SampleRef = std::unique_ptr<GstSample, SampleUnref>;
using ErrorRef = std::unique_ptr<GError, ErrorFree>;
using StringRef = std::unique_ptr<gchar, StringFree>;

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string capsText(const GstCaps* caps) {
    StringRef text(gst_caps_to_string(caps));
    return text ? text.get() : "?";
}

// An element as the user wrote it: its own name, or its kind where GStreamer numbered it
// ("v4l2src", not "v4l2src3" of the third pipeline made).
std::string elementName(GstObject* object) {
    const std::string name = GST_OBJECT_NAME(object) != nullptr ? GST_OBJECT_NAME(object) : "?";
    GstElementFactory* factory =
            GST_IS_ELEMENT(object) ? gst_element_get_factory(GST_ELEMENT(object)) : nullptr;
    if (factory == nullptr) return name;
    const std::string kind = GST_OBJECT_NAME(factory);
    const bool numbered = name.size() > kind.size() && name.compare(0, kind.size(), kind) == 0 &&
                          name.find_first_not_of("0123456789", kind.size()) == std::string::npos;
    return numbered ? kind : name;
}

bool initGstreamer(std::string* error) {
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* raw = nullptr;
        if (!gst_init_check(nullptr, nullptr, &raw))
            failure = std::string("cannot initialise GStreamer: ") +
                      (raw != nullptr ? raw->message : "unknown error");
        if (raw != nullptr) g_error_free(raw);
    });
    return failure.empty() || fail(error, failure);
}

// `description` ! `tail` as a pipeline of its own (the reference sunk), or null with the reason.
GstElement* parsePipeline(const std::string& description, const std::string& tail,
                          std::string* error) {
    const std::string text = description + " ! " + tail;
    GError* raw = nullptr;
    GstElement* pipeline =
            gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &raw);
    ErrorRef failure(raw);
    if (pipeline != nullptr && GST_IS_PIPELINE(pipeline))
        return GST_ELEMENT(gst_object_ref_sink(pipeline));
    if (pipeline != nullptr) gst_object_unref(gst_object_ref_sink(pipeline));
    std::string why = failure != nullptr ? failure->message : "it is no pipeline";
    if (g_error_matches(failure.get(), GST_PARSE_ERROR, GST_PARSE_ERROR_NO_SUCH_ELEMENT))
        why += " (no installed GStreamer plugin provides it)";
    else if (g_error_matches(failure.get(), GST_PARSE_ERROR, GST_PARSE_ERROR_LINK))
        why += " (the pipeline's last element must give video: it is linked to the client's sink)";
    fail(error, "the GStreamer pipeline \"" + description + "\" cannot be made: " + why);
    return nullptr;
}

// The stream's rate as a fraction: whole rates and the NTSC ones (N * 1000/1001) exactly, as
// sources offer them; any other to a thousandth.
void framerateOf(double fps, int* numerator, int* denominator) {
    const double whole = std::round(fps);
    if (whole >= 1 && std::abs(fps - whole) <= fps * 1e-4) {
        *numerator = static_cast<int>(whole);
        *denominator = 1;
        return;
    }
    const double ntsc = std::round(fps * 1.001);
    if (ntsc >= 1 && std::abs(fps - ntsc / 1.001) <= fps * 1e-5) {
        *numerator = static_cast<int>(ntsc) * 1000;
        *denominator = 1001;
        return;
    }
    const int thousandths = std::max(1, static_cast<int>(std::lround(fps * 1000)));
    const int common = std::gcd(thousandths, 1000);
    *numerator = thousandths / common;
    *denominator = 1000 / common;
}

// What the stream takes: NV12 or JPEG at its size and rate.
CapsRef streamCaps(const StreamConfig& config, bool jpeg) {
    int numerator = 0, denominator = 1;
    framerateOf(config.fps, &numerator, &denominator);
    CapsRef caps(gst_caps_new_simple(jpeg ? "image/jpeg" : "video/x-raw", "width", G_TYPE_INT,
                                     int(config.width), "height", G_TYPE_INT, int(config.height),
                                     "framerate", GST_TYPE_FRACTION, numerator, denominator,
                                     nullptr));
    if (!jpeg) {
        gst_caps_set_simple(caps.get(), "format", G_TYPE_STRING, "NV12", "pixel-aspect-ratio",
                            GST_TYPE_FRACTION, 1, 1, nullptr);
    }
    return caps;
}

class GstSource : public FrameSource {
public:
    GstSource(std::string description, bool loop)
        : mDescription(std::move(description)), mLoop(loop) {}
    ~GstSource() override { teardown(); }

    // Parses the pipeline and readies it once (devices open), for what it offers; a pipeline
    // that cannot be made or readied fails here.
    bool open(std::string* error) {
        if (!initGstreamer(error)) return false;
        mPipeline = parsePipeline(mDescription, std::string("appsink name=") + kSinkName, error);
        if (mPipeline == nullptr) return false;
        watchBus();
        const bool ready =
                gst_element_set_state(mPipeline, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
        std::string failure = takeError();
        if (ready) {
            std::unique_ptr<GstElement, ObjectUnref> sink(
                    gst_bin_get_by_name(GST_BIN(mPipeline), kSinkName));
            std::unique_ptr<GstPad, ObjectUnref> pad(
                    gst_element_get_static_pad(sink.get(), "sink"));
            mOffered.reset(gst_pad_peer_query_caps(pad.get(), nullptr));
        }
        teardown();
        if (ready) return true;
        return fail(error, "the GStreamer pipeline \"" + mDescription + "\" cannot start: " +
                                   (failure.empty() ? "an element refused" : failure));
    }

    bool start(const StreamConfig& config, std::string* error) override {
        if (!checkStreamSize(config, error)) return false;
        if (!config.isNv12() && !config.isMjpeg())
            return fail(error,
                        "a GStreamer pipeline feeds NV12 and MJPG streams, not " + config.format);
        CapsRef caps = streamCaps(config, config.isMjpeg());
        if (mPipeline != nullptr && !mEnded && gst_caps_is_equal(caps.get(), mCaps.get())) {
            mConfig = config;
            return resume(error);
        }
        teardown();
        const Tail tail = tailFor(caps.get());
        if (build(config, caps.get(), tail, error)) return true;
        // What the pipeline said it offers, it could not give after all: convert.
        if (tail != Tail::Direct || mTimedOut) return false;
        teardown();
        return build(config, caps.get(), Tail::Converted, error);
    }

    bool nextNv12(uint32_t sequence, uint8_t* y, size_t yStride, uint8_t* uv, size_t uvStride,
                  std::string* error) override {
        if (!mConfig.isNv12())
            return FrameSource::nextNv12(sequence, y, yStride, uv, uvStride, error);
        SampleRef sample(pullSample(error));
        if (sample == nullptr) return false;
        GstVideoInfo info;
        GstCaps* caps = gst_sample_get_caps(sample.get());
        if (caps == nullptr || !gst_video_info_from_caps(&info, caps) ||
            GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_NV12 ||
            GST_VIDEO_INFO_WIDTH(&info) != int(mConfig.width) ||
            GST_VIDEO_INFO_HEIGHT(&info) != int(mConfig.height))
            return fail(error, "the pipeline gave " + (caps ? capsText(caps) : "no caps") +
                                       " for an NV12 stream of " +
                                       sizeText(mConfig.width, mConfig.height));
        // The frame's planes as the pipeline laid them out (its video meta's strides and
        // offsets), copied once into the client's.
        GstVideoFrame frame;
        if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ))
            return fail(error, "cannot map a frame of the pipeline");
        const int w = int(mConfig.width), h = int(mConfig.height);
        libyuv::CopyPlane(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), y, int(yStride), w, h);
        libyuv::CopyPlane(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 1)),
                          GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1), uv, int(uvStride),
                          2 * ((w + 1) / 2), (h + 1) / 2);
        gst_video_frame_unmap(&frame);
        mCaptureTimeNs = captureTime(sample.get());
        return true;
    }

    ssize_t nextJpeg(uint32_t sequence, uint8_t* out, size_t capacity,
                     std::string* error) override {
        if (!mConfig.isMjpeg()) return FrameSource::nextJpeg(sequence, out, capacity, error);
        SampleRef sample(pullSample(error));
        if (sample == nullptr) return -1;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            fail(error, "cannot map a JPEG of the pipeline");
            return -1;
        }
        const size_t size = map.size;
        if (size > 0 && size <= capacity) memcpy(out, map.data, size);
        gst_buffer_unmap(buffer, &map);
        if (size == 0 || size > capacity) {
            fail(error, "a JPEG of " + std::to_string(size) + " bytes from the pipeline does not " +
                                "fit the " + std::to_string(capacity) + " bytes of the buffer");
            return -1;
        }
        mCaptureTimeNs = captureTime(sample.get());
        return static_cast<ssize_t>(size);
    }

    // JPEG of the stream's size, at any rate (videorate keeps the stream's).
    bool deliversJpeg(const StreamConfig& config) override {
        CapsRef jpeg(gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, int(config.width),
                                         "height", G_TYPE_INT, int(config.height), nullptr));
        return offers(jpeg.get());
    }

    int64_t captureTimeNs() const override { return mCaptureTimeNs; }
    bool pacesItself() const override { return true; }
    bool ended() const override { return mEnded; }

    // A pipeline that ended is dropped; any other pauses until the next stream.
    void stop() override {
        if (mEnded)
            teardown();
        else if (mPipeline != nullptr)
            gst_element_set_state(mPipeline, GST_STATE_PAUSED);
        mCaptureTimeNs = -1;
    }

private:
    // What goes between the user's pipeline and the appsink.
    enum class Tail { Direct, Converted, Decoded };

    // True when the pipeline said it gives caps like `caps` (a media type without sizes asks
    // for none). Only caps with sizes are taken at their word: a pipeline that could not tell
    // (a decodebin, whose pads come later; an element that answers with its template) gets
    // the conversions.
    bool offers(const GstCaps* caps) const {
        if (mOffered == nullptr || gst_caps_is_any(mOffered.get())) return false;
        const GstStructure* wanted = gst_caps_get_structure(caps, 0);
        const bool sized = gst_structure_has_field(wanted, "width");
        for (guint i = 0; i < gst_caps_get_size(mOffered.get()); ++i) {
            const GstStructure* offered = gst_caps_get_structure(mOffered.get(), i);
            if (sized && !(gst_structure_has_field(offered, "width") &&
                           gst_structure_has_field(offered, "height")))
                continue;
            if (gst_structure_can_intersect(offered, wanted)) return true;
        }
        return false;
    }

    Tail tailFor(const GstCaps* caps) const {
        if (offers(caps)) return Tail::Direct;
        const bool jpeg = gst_structure_has_name(gst_caps_get_structure(caps, 0), "image/jpeg");
        CapsRef raw(gst_caps_new_empty_simple("video/x-raw"));
        return !jpeg && !offers(raw.get()) && offersCodedVideo() ? Tail::Decoded : Tail::Converted;
    }

    // Video or pictures that are not raw (JPEG, H.264, ...): a decoder's work.
    bool offersCodedVideo() const {
        if (mOffered == nullptr || gst_caps_is_any(mOffered.get())) return false;
        for (guint i = 0; i < gst_caps_get_size(mOffered.get()); ++i) {
            const std::string name =
                    gst_structure_get_name(gst_caps_get_structure(mOffered.get(), i));
            if (name.rfind("video/", 0) == 0 || name.rfind("image/", 0) == 0) return true;
        }
        return false;
    }

    static std::string tailText(Tail tail, bool jpeg) {
        std::string text;
        if (tail == Tail::Decoded) text = "decodebin ! ";
        if (tail != Tail::Direct)
            text += jpeg ? "videorate ! " : "videoconvert ! videoscale ! videorate ! ";
        return text + "appsink name=" + kSinkName;
    }

    bool build(const StreamConfig& config, GstCaps* caps, Tail tail, std::string* error) {
        const bool jpeg = config.isMjpeg();
        // Converted frames are made BT.601, as the host reads them.
        CapsRef sinkCaps(gst_caps_copy(caps));
        if (tail != Tail::Direct && !jpeg)
            gst_caps_set_simple(sinkCaps.get(), "colorimetry", G_TYPE_STRING, "bt601", nullptr);
        const std::string asked = "; it was asked for " + capsText(sinkCaps.get());
        mTimedOut = false;
        std::string failure;
        mPipeline = parsePipeline(mDescription, tailText(tail, jpeg), &failure);
        if (mPipeline == nullptr) return fail(error, failure + asked);
        mSink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(mPipeline), kSinkName));
        gst_app_sink_set_caps(mSink, sinkCaps.get());
        // In time with the pipeline's clock (what paces a file), with no time of its own added
        // to a live pipeline's latency.
        g_object_set(mSink, "sync", TRUE, "processing-deadline", guint64{0}, "max-buffers",
                     kQueuedSamples, "drop", TRUE, nullptr);
        GstAppSinkCallbacks callbacks = {};
        callbacks.new_sample = [](GstAppSink*, gpointer self) {
            static_cast<GstSource*>(self)->sampleArrived();
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(mSink, &callbacks, this, nullptr);
        watchBus();
        // Capture times in CLOCK_MONOTONIC, as the client stamps its frames.
        std::unique_ptr<GstClock, ObjectUnref> clock(gst_system_clock_obtain());
        g_object_set(clock.get(), "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
        gst_pipeline_use_clock(GST_PIPELINE(mPipeline), clock.get());

        mCaps.reset(gst_caps_copy(caps));
        mConfig = config;
        mEnded = false;
        if (play(&failure)) return true;
        teardown();
        return fail(error, failure + asked);
    }

    // Starts the pipeline and waits for its first frame, an error or its end.
    bool play(std::string* error) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mSampleArrived = false;
            mEos = false;
        }
        mTimedOut = false;
        gst_element_set_state(mPipeline, GST_STATE_PLAYING);
        std::unique_lock<std::mutex> lock(mLock);
        const bool settled = mChanged.wait_for(
                lock, kStartTimeout, [this] { return mSampleArrived || mEos || !mError.empty(); });
        if (!mError.empty()) return fail(error, std::exchange(mError, std::string()));
        if (mSampleArrived) return true;
        mTimedOut = !settled;
        return fail(error, settled ? "the pipeline ended before its first frame"
                                   : "the pipeline gave no frame in " +
                                             std::to_string(kStartTimeout.count()) + " s");
    }

    // A paused pipeline plays on; frames it queued before the pause are stale.
    bool resume(std::string* error) {
        while (GstSample* stale = gst_app_sink_try_pull_sample(mSink, 0)) gst_sample_unref(stale);
        if (play(error)) return true;
        teardown();
        return false;
    }

    // The next frame: waits for one up to kFrameTimeout. An error or the pipeline's end ends
    // the stream (with --loop, the end starts the pipeline over).
    GstSample* pullSample(std::string* error) {
        if (mPipeline == nullptr || mEnded) {
            fail(error, "the pipeline is not playing");
            return nullptr;
        }
        const auto deadline = std::chrono::steady_clock::now() + kFrameTimeout;
        for (;;) {
            std::string failure;
            bool eos = false;
            {
                std::lock_guard<std::mutex> lock(mLock);
                mSampleArrived = false;
                failure = std::exchange(mError, std::string());
                eos = mEos;
            }
            // The end and an error come after every frame before them is queued.
            if (GstSample* sample = gst_app_sink_try_pull_sample(mSink, 0)) {
                if (!failure.empty()) keepError(failure);
                return sample;
            }
            if (!failure.empty() || (eos && !mLoop)) {
                mEnded = true;
                fail(error, !failure.empty() ? failure
                                             : "the pipeline reached its end (--loop starts it "
                                               "over)");
                return nullptr;
            }
            if (eos) {
                startOver();
                continue;
            }
            std::unique_lock<std::mutex> lock(mLock);
            if (!mChanged.wait_until(lock, deadline, [this] {
                    return mSampleArrived || mEos || !mError.empty();
                })) {
                fail(error, "the pipeline gave no frame in " +
                                    std::to_string(kFrameTimeout.count()) + " s");
                return nullptr;
            }
        }
    }

    void startOver() {
        gst_element_set_state(mPipeline, GST_STATE_READY);
        {
            std::lock_guard<std::mutex> lock(mLock);
            mEos = false;
        }
        gst_element_set_state(mPipeline, GST_STATE_PLAYING);
    }

    // The frame's time on the pipeline's clock, which is CLOCK_MONOTONIC: the capture time of a
    // live source, the time it was due of any other. Never later than now.
    int64_t captureTime(GstSample* sample) const {
        const int64_t now = monotonicNs();
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const GstSegment* segment = gst_sample_get_segment(sample);
        if (buffer == nullptr || segment == nullptr || !GST_BUFFER_PTS_IS_VALID(buffer)) return now;
        const guint64 running =
                gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
        if (running == GST_CLOCK_TIME_NONE) return now;
        const GstClockTime base = gst_element_get_base_time(mPipeline);
        return std::min<int64_t>(static_cast<int64_t>(base + running), now);
    }

    // Streaming threads.
    void sampleArrived() {
        std::lock_guard<std::mutex> lock(mLock);
        mSampleArrived = true;
        mChanged.notify_all();
    }

    // Posting threads: the first error (its element, its text and the reason GStreamer gives)
    // and the end are kept; every message is dropped, so that the bus queues none.
    void onMessage(GstMessage* message) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* raw = nullptr;
            gchar* rawDebug = nullptr;
            gst_message_parse_error(message, &raw, &rawDebug);
            ErrorRef failure(raw);
            StringRef debug(rawDebug);
            std::string text = elementName(GST_MESSAGE_SRC(message)) + ": " +
                               (failure != nullptr ? failure->message : "error");
            // The debug text's last line may say why: "streaming stopped, reason
            // not-negotiated (-4)", "Missing decoder: ...".
            std::string details = debug != nullptr ? debug.get() : "";
            while (!details.empty() && details.back() == '\n') details.pop_back();
            const std::string reason = details.substr(details.find_last_of('\n') + 1);
            if (reason.find("reason ") != std::string::npos || reason.rfind("Missing ", 0) == 0)
                text += " (" + reason + ")";
            keepError(text);
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            std::lock_guard<std::mutex> lock(mLock);
            mEos = true;
            mChanged.notify_all();
        }
    }

    void keepError(const std::string& text) {
        std::lock_guard<std::mutex> lock(mLock);
        if (mError.empty()) mError = text;
        mChanged.notify_all();
    }

    std::string takeError() {
        std::lock_guard<std::mutex> lock(mLock);
        return std::exchange(mError, std::string());
    }

    void watchBus() {
        std::unique_ptr<GstBus, ObjectUnref> bus(gst_element_get_bus(mPipeline));
        gst_bus_set_sync_handler(
                bus.get(),
                [](GstBus*, GstMessage* message, gpointer self) {
                    static_cast<GstSource*>(self)->onMessage(message);
                    return GST_BUS_DROP;
                },
                this, nullptr);
    }

    // Stops the streaming threads, then drops the pipeline and what it reported.
    void teardown() {
        if (mPipeline != nullptr) {
            gst_element_set_state(mPipeline, GST_STATE_NULL);
            if (mSink != nullptr) gst_object_unref(mSink);
            gst_object_unref(mPipeline);
        }
        mPipeline = nullptr;
        mSink = nullptr;
        mCaps.reset();
        mEnded = false;
        std::lock_guard<std::mutex> lock(mLock);
        mError.clear();
        mEos = false;
        mSampleArrived = false;
    }

    const std::string mDescription;
    const bool mLoop;
    CapsRef mOffered;  // what the pipeline said it gives, once readied

    // The delivery thread's.
    GstElement* mPipeline = nullptr;
    GstAppSink* mSink = nullptr;
    CapsRef mCaps;  // the stream caps the pipeline was built for
    StreamConfig mConfig;
    bool mEnded = false;
    bool mTimedOut = false;  // the last start waited in vain
    int64_t mCaptureTimeNs = -1;

    std::mutex mLock;
    std::condition_variable mChanged;
    bool mSampleArrived = false;  // since the delivery thread last looked
    bool mEos = false;
    std::string mError;  // the first error not yet reported
};

}  // namespace

std::unique_ptr<FrameSource> makeGstSource(const std::string& description, bool loop,
                                           std::string* error) {
    auto source = std::make_unique<GstSource>(description, loop);
    if (!source->open(error)) return nullptr;
    return source;
}

bool checkGstPipeline(const std::string& description, std::string* error) {
    if (!initGstreamer(error)) return false;
    GstElement* pipeline =
            parsePipeline(description, std::string("appsink name=") + kSinkName, error);
    if (pipeline == nullptr) return false;
    gst_object_unref(pipeline);
    return true;
}

}  // namespace uvcbridge::camera
