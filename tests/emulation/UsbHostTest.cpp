// The emulated hosts against a small gadget program on the emulated kernel: a sound program
// passes every host, and each fault a real host would reject is caught with a readable text.

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <uvcemu/EmulatedKernel.h>
#include <uvcemu/UsbHost.h>

#include "ConfigfsTree.h"
#include "GadgetProgram.h"
#include "HostText.h"
#include "TempDir.h"

namespace uvcemu {
namespace test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using uvctest::ConfigfsTree;
using uvctest::FunctionSpec;

// The requests each host sends in a whole session, as describeRequest() names them.
// The program stalls every control request, so each host gives up a control at its first query.
std::vector<std::string> expectedRequests(HostKind kind) {
    // Both controls have selector 2, the same number as the commit control, so the entity is what
    // tells them apart in the names.
    const std::string brightness = "(entity 2, selector 2)", exposure = "(entity 1, selector 2)";
    if (kind == HostKind::Windows)
        return {"GET_INFO(probe)",    "GET_LEN(probe)",        "GET_LEN" + brightness,
                "GET_LEN" + exposure, "GET_INFO" + brightness, "GET_INFO" + exposure,
                "GET_DEF(probe)",     "GET_MIN(probe)",        "GET_MAX(probe)",
                "GET_RES(probe)",     "SET_CUR(probe)",        "GET_CUR(probe)",
                "SET_CUR(commit)"};
    // Linux and Mac share this order. The first SET_CUR(probe) belongs to enumeration; the two
    // GET_DEF of the entity controls follow when the camera is opened; negotiation then sets the
    // probe twice, with GET_MIN and GET_MAX in between, and commits.
    return {"GET_INFO" + brightness, "GET_INFO" + exposure,  "GET_DEF(probe)",     "SET_CUR(probe)",
            "GET_CUR(probe)",        "GET_DEF" + brightness, "GET_DEF" + exposure, "SET_CUR(probe)",
            "GET_MIN(probe)",        "GET_MAX(probe)",       "SET_CUR(probe)",     "GET_CUR(probe)",
            "SET_CUR(commit)"};
}

// Keeps the order of sending and includes requests that were stalled, as the outcome of a record
// is not looked at.
std::vector<std::string> sentRequests(const UsbHost& host) {
    std::vector<std::string> names;
    for (const RequestRecord& record : host.history())
        names.push_back(describeRequest(record.setup));
    return names;
}

// One gadget function on a fresh node, with its program and one host.
class Session {
public:
    // A constructor cannot return a failure, so each early return leaves host null. Tests must
    // check ready() before they touch gadget or host.
    Session(const FunctionSpec& spec, HostKind kind) : mTree(spec) {
        if (mDir.path().empty()) return;
        mPath = mDir.file("video0");
        std::string error;
        if (!readFunctionDescription(mTree.functionDir(), &mFunction, &error)) return;
        mLink = EmulatedKernel::instance().addUvcGadgetNode(mPath);
        if (!mLink) return;
        gadget = std::make_unique<ScriptedGadget>(mPath, mFunction);
        host = makeHost(kind, mLink, mFunction);
    }

    // The host goes first, then the program's thread is stopped, and the node is removed last. The
    // explicit stop() is needed because the gadget member is destroyed only after this body, when
    // the node would already be gone.
    ~Session() {
        host.reset();
        if (gadget) gadget->stop();
        EmulatedKernel::instance().removeNode(mPath);
    }

    bool ready() const { return host != nullptr; }
    const FunctionDescription& function() const { return mFunction; }

    // Every step of a session up to the first that fails: the last format, its last frame at
    // that frame's first interval, three frames, stop.
    HostResult run(std::vector<ReceivedFrame>* frames = nullptr) {
        std::vector<ReceivedFrame> received;
        // The hosts number formats and frames from 1, so the count of each is also the index of
        // its last entry. For the plain YUYV function this asks for 1/2/333333.
        const int format = static_cast<int>(mFunction.formats.size());
        const FrameDescription& frame = mFunction.formats.back().frames.back();
        const int frameIndex = static_cast<int>(mFunction.formats.back().frames.size());
        HostResult result = host->enumerate();
        if (result.ok()) result = host->openCamera();
        if (result.ok()) result = host->negotiate(format, frameIndex, frame.intervals.front());
        if (result.ok()) result = host->start();
        if (result.ok()) result = host->receiveFrames(3, &received);
        if (result.ok()) result = host->stop();
        // Handed over after a failure too, so the caller can see what arrived before it.
        if (frames) *frames = std::move(received);
        return result;
    }

    std::unique_ptr<ScriptedGadget> gadget;
    std::unique_ptr<UsbHost> host;

private:
    ConfigfsTree mTree;
    FunctionDescription mFunction;
    uvctest::TempDir mDir{"uvcemu-host-"};
    std::string mPath;
    std::shared_ptr<GadgetLink> mLink;
};

// Writes each spec out as a configfs tree, reads it back and compares what a host would be told.
// The cases differ in format order, frame order, control size and packet size.
TEST(FunctionDescriptionTest, ReadsWhatTheDescriptorsAnnounce) {
    FunctionSpec reordered = uvctest::yuyvFunction();
    // Of these four frames two can be used. Sorted by area, 320x240 (76800 pixels) comes before
    // 1280x720 (921600), so the widths expected are 320 and 1280; the frames without an interval
    // or a width drop out.
    reordered.uncompressed->frames = {{1280, 720, {333333}, "a"},
                                      {320, 240, {666666}, "b"},
                                      {640, 480, {}, "no-intervals"},
                                      {0, 480, {333333}, "no-width"}};
    FunctionSpec unknownGuid = uvctest::yuyvAndMjpegFunction();
    // A GUID the reader does not know. Without links the format is left out and MJPEG becomes the
    // first; with links it keeps its place, with fourcc 0.
    unknownGuid.uncompressed->guid4 = "H264";
    FunctionSpec uvc15 = uvctest::yuyvUvc15Function();
    // Differs from the 1024 of the other cases, so a reader that returned a fixed packet size
    // would fail.
    uvc15.maxPacket = 3072;
    // Linked as the kernel shows it: its numbers count, in link and creation order.
    FunctionSpec linkedLargestFirst = uvctest::linked(uvctest::yuyvAndMjpegFunction());
    // The larger frame is created first, so the widths read 1280, 640. Sorting by area would give
    // 640, 1280 and fail the case.
    linkedLargestFirst.uncompressed->frames = {{1280, 720, {333333}, {}}, {640, 480, {333333}, {}}};
    linkedLargestFirst.uncompressed->name = "yuyv";
    linkedLargestFirst.moreUncompressed.push_back({"NV12", 12, {{640, 480, {333333}, {}}}, "nv12"});
    linkedLargestFirst.mjpegName = "mjpeg";
    FunctionSpec linkedMjpegFirst = uvctest::linked(uvctest::yuyvAndMjpegFunction());
    // Turns the format order around while the frames stay as they are, so the first format checked
    // for widths is MJPEG.
    linkedMjpegFirst.mjpegLinkedFirst = true;
    FunctionSpec linkedUnknownGuid = uvctest::linked(unknownGuid);

    struct Case {
        const char* name;
        FunctionSpec spec;
        std::vector<uint32_t> fourccs;
        // Compared with the first format's frames alone; for the formats after it only the fourcc
        // is checked.
        std::vector<uint32_t> firstFormatWidths;
        uint16_t controlSize;
        uint32_t maxPacket;
    } cases[] = {
            {"YUYV", uvctest::yuyvFunction(), {V4L2_PIX_FMT_YUYV}, {640, 1280}, 34, 1024},
            {"NV12", uvctest::nv12Function(), {V4L2_PIX_FMT_NV12}, {640, 1280}, 34, 1024},
            {"MJPEG alone", uvctest::mjpegFunction(), {V4L2_PIX_FMT_MJPEG}, {640, 1280}, 34, 1024},
            {"both, uncompressed first",
             uvctest::yuyvAndMjpegFunction(),
             {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG},
             {640, 1280},
             34,
             1024},
            {"frames by area, unusable ones left out",
             reordered,
             {V4L2_PIX_FMT_YUYV},
             {320, 1280},
             34,
             1024},
            {"unknown GUID left out", unknownGuid, {V4L2_PIX_FMT_MJPEG}, {640, 1280}, 34, 1024},
            {"UVC 1.5", uvc15, {V4L2_PIX_FMT_YUYV}, {640, 1280}, 48, 3072},
            {"linked, any names, frames in creation order",
             linkedLargestFirst,
             {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_MJPEG},
             {1280, 640},
             34,
             1024},
            {"linked, MJPEG first",
             linkedMjpegFirst,
             {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV},
             {640, 1280},
             34,
             1024},
            // The host sees a format whatever its GUID; only the daemon cannot serve it.
            {"linked, unknown GUID kept",
             linkedUnknownGuid,
             {0, V4L2_PIX_FMT_MJPEG},
             {640, 1280},
             34,
             1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigfsTree tree(c.spec);
        FunctionDescription function;
        std::string error;
        // Asserted, since the checks below index formats[0], which exists only after a successful
        // read.
        ASSERT_TRUE(readFunctionDescription(tree.functionDir(), &function, &error)) << error;
        std::vector<uint32_t> fourccs, widths;
        for (const FormatDescription& format : function.formats) fourccs.push_back(format.fourcc);
        for (const FrameDescription& frame : function.formats[0].frames)
            widths.push_back(frame.width);
        EXPECT_EQ(c.fourccs, fourccs);
        EXPECT_EQ(c.firstFormatWidths, widths);
        EXPECT_EQ(c.controlSize, function.streamingControlSize());
        EXPECT_EQ(c.maxPacket, function.maxPacket);
    }

    // A spec with no format at all must make the read fail with a text, not succeed with an empty
    // list that ScriptedGadget and the hosts could not use.
    FunctionSpec empty;
    ConfigfsTree tree(empty);
    FunctionDescription function;
    std::string error;
    EXPECT_FALSE(readFunctionDescription(tree.functionDir(), &function, &error));
    EXPECT_THAT(error, HasSubstr("no usable format"));
}

// YUYV at 16 bits per pixel gives 614400 bytes for 640x480 and NV12 at 12 bits gives 460800. MJPEG
// has no fixed depth, so its 0 is not used as a factor and the maximum is one byte per pixel,
// 307200.
TEST(FunctionDescriptionTest, MaxVideoFrameSizeFollowsTheFormat) {
    FormatDescription yuyv{false, V4L2_PIX_FMT_YUYV, 16, {}};
    FormatDescription nv12{false, V4L2_PIX_FMT_NV12, 12, {}};
    FormatDescription mjpeg{true, V4L2_PIX_FMT_MJPEG, 0, {}};
    const FrameDescription vga{640, 480, {333333}};
    EXPECT_EQ(640u * 480 * 2, yuyv.maxVideoFrameSize(vga));
    EXPECT_EQ(640u * 480 * 3 / 2, nv12.maxVideoFrameSize(vga));
    EXPECT_EQ(640u * 480, mjpeg.maxVideoFrameSize(vga));
}

// Runs every host against every function, each pair on a fresh session so that the history holds
// one run. The request list must match exactly, in order and number, so a change to what a host
// sends also needs a change in expectedRequests().
TEST(UsbHostTest, SoundProgramPassesEveryHost) {
    struct Function {
        const char* name;
        FunctionSpec spec;
    } functions[] = {
            {"YUYV, UVC 1.1", uvctest::yuyvFunction()},
            {"YUYV, UVC 1.5", uvctest::yuyvUvc15Function()},
            {"NV12", uvctest::nv12Function()},
            {"MJPEG", uvctest::mjpegFunction()},
            {"YUYV and MJPEG", uvctest::yuyvAndMjpegFunction()},
    };
    for (HostKind kind : {HostKind::Linux, HostKind::Windows, HostKind::Mac}) {
        for (const Function& f : functions) {
            SCOPED_TRACE(std::string(toString(kind)) + ", " + f.name);
            Session session(f.spec, kind);
            ASSERT_TRUE(session.ready());
            ASSERT_TRUE(session.gadget->start());
            std::vector<ReceivedFrame> frames;
            const HostResult result = session.run(&frames);
            ASSERT_TRUE(result.ok()) << toString(result.status) << ": " << result.failure;
            EXPECT_THAT(sentRequests(*session.host), ElementsAreArray(expectedRequests(kind)));
            // As a driver logs them: both advertised controls, twice (support, then values).
            EXPECT_EQ(session.host->controlFailures().size(), 4u);
            // The program stalls both entity controls, so the host must end up offering none,
            // while the session itself still succeeds.
            EXPECT_TRUE(session.host->controls().empty());
            ASSERT_EQ(3u, frames.size());
            // Sequence numbers must run 0, 1, 2, which shows that no frame was lost or repeated.
            for (uint32_t i = 0; i < frames.size(); ++i) EXPECT_EQ(i, frames[i].sequence);
        }
    }
}

// The Linux host runs as the contrast: both see the same UVC 1.5 function, with a 48-byte control,
// and differ in the length of the probes they send.
TEST(UsbHostTest, MacSendsA34ByteProbeToUvc15) {
    for (HostKind kind : {HostKind::Linux, HostKind::Mac}) {
        SCOPED_TRACE(toString(kind));
        Session session(uvctest::yuyvUvc15Function(), kind);
        ASSERT_TRUE(session.ready());
        ASSERT_TRUE(session.gadget->start());
        ASSERT_TRUE(session.run().ok());
        // The Mac's expected lengths are 34, 34, 34, 48 and those of Linux 48 four times. The
        // commit has the full size for both.
        const int probeLength = kind == HostKind::Mac ? 34 : 48;
        // The data stages: enumeration's and negotiation's two probes, then the commit.
        EXPECT_THAT(session.gadget->dataStageLengths(),
                    ElementsAreArray({probeLength, probeLength, probeLength, 48}));
        // The short length applies to what the Mac host sends; when it reads the probe back it
        // still asks for all 48 bytes.
        for (const RequestRecord& record : session.host->history()) {
            if (record.setup.bRequest == kGetCur) {
                EXPECT_EQ(48, record.setup.wLength);
            }
        }
    }
}

// Each fault in a program's answers, and the host that must catch it.
TEST(UsbHostTest, HostsCatchFaultyAnswers) {
    // Builds a tamper that changes one request on one selector and leaves all others alone. The
    // interface check is needed because the entity controls also use selector 2, the number of the
    // commit. The arguments are captured by value, as the returned function is called long after
    // this one has ended.
    auto on = [](uint8_t request, uint8_t selector, std::function<void(uvc_request_data*)> change) {
        return [=](const usb_ctrlrequest& setup, uvc_request_data* response) {
            if (setup.bRequest == request && (setup.wValue >> 8) == selector &&
                (setup.wIndex & 0xff) == 1)
                change(response);
        };
    };
    struct Case {
        const char* name;
        HostKind host;
        // Two of the changes in numbers: 614400 is 0x96000, so flipping the lowest bit of byte 18
        // reports 614401. Byte 23 is the second byte of the payload size, and 0x0c there turns
        // 1024 (0x0400) into 3072 (0x0c00).
        ScriptedGadget::Tamper tamper;
        // Part of the text the host must report. With the bytes 0, 34 the little-endian length
        // reads 34 * 256 = 8704, and flipping the lowest bit of 333333, which is odd, gives
        // 333332.
        const char* failure;
    } cases[] = {
            {"short GET_CUR", HostKind::Linux,
             on(kGetCur, kProbeControl, [](uvc_request_data* r) { r->length = 30; }),
             "GET_CUR(probe) answered 30 bytes, expected 34"},
            {"format index 0", HostKind::Linux,
             on(kGetCur, kProbeControl, [](uvc_request_data* r) { r->data[2] = 0; }),
             "GET_CUR(probe): bFormatIndex 0 outside 1..1"},
            {"frame index past the last", HostKind::Mac,
             on(kGetMax, kProbeControl, [](uvc_request_data* r) { r->data[3] = 3; }),
             "GET_MAX(probe): bFrameIndex 3 outside 1..2"},
            {"wrong maximum frame size", HostKind::Windows,
             on(kGetDef, kProbeControl, [](uvc_request_data* r) { r->data[18] ^= 1; }),
             "GET_DEF(probe): dwMaxVideoFrameSize 614401, configured 614400"},
            {"wrong payload size", HostKind::Mac,
             on(kGetCur, kProbeControl, [](uvc_request_data* r) { r->data[23] = 0x0c; }),
             "dwMaxPayloadTransferSize 3072, configured 1024"},
            {"GET_LEN big-endian", HostKind::Windows,
             on(kGetLen, kProbeControl,
                [](uvc_request_data* r) { r->data[0] = 0, r->data[1] = 34; }),
             "GET_LEN(probe) reports 8704 bytes"},
            {"GET_INFO without SET", HostKind::Windows,
             on(kGetInfo, kProbeControl, [](uvc_request_data* r) { r->data[0] = 1; }),
             "must support GET and SET"},
            {"GET_MIN stalled", HostKind::Linux,
             on(kGetMin, kProbeControl, [](uvc_request_data* r) { r->length = -EL2HLT; }),
             "GET_MIN(probe) stalled"},
            {"GET_CUR not what was set", HostKind::Windows,
             on(kGetCur, kProbeControl, [](uvc_request_data* r) { r->data[4] ^= 1; }),
             "GET_CUR read back format/frame/interval 1/2/333332 after SET_CUR of 1/2/333333"},
            {"commit stalled", HostKind::Linux,
             on(kSetCur, kCommitControl, [](uvc_request_data* r) { r->length = -EL2HLT; }),
             "SET_CUR(commit) stalled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(uvctest::yuyvFunction(), c.host);
        ASSERT_TRUE(session.ready());
        // Set before the thread starts, because the program calls the tamper without a lock.
        session.gadget->setTamper(c.tamper);
        ASSERT_TRUE(session.gadget->start());
        const HostResult result = session.run();
        // A wrong answer and a stall must both count as Failed, which keeps them apart from the
        // Timeout of a program that does not answer.
        EXPECT_EQ(HostStatus::Failed, result.status);
        EXPECT_THAT(result.failure, HasSubstr(c.failure));
    }
}

// A GET_DEF cut to 10 bytes must not end the session. The host takes the request as unsupported,
// leaves out the SET_CUR(probe) that otherwise follows and goes straight to GET_CUR(probe). Only
// enumeration runs, so the expected list ends there.
TEST(UsbHostTest, LinuxSkipsTheProbeSetWhenGetDefIsNotSupported) {
    Session session(uvctest::yuyvFunction(), HostKind::Linux);
    ASSERT_TRUE(session.ready());
    session.gadget->setTamper([](const usb_ctrlrequest& setup, uvc_request_data* response) {
        if (setup.bRequest == kGetDef && (setup.wIndex & 0xff) == 1) response->length = 10;
    });
    ASSERT_TRUE(session.gadget->start());
    ASSERT_TRUE(session.host->enumerate().ok());
    EXPECT_THAT(
            sentRequests(*session.host),
            ElementsAreArray({"GET_INFO(entity 2, selector 2)", "GET_INFO(entity 1, selector 2)",
                              "GET_DEF(probe)", "GET_CUR(probe)"}));
}

TEST(UsbHostTest, UnansweredStepsTimeOut) {
    struct Case {
        const char* name;
        // The program still receives the SETUP events but sends no response, so the very first
        // request of the Windows host, GET_INFO(probe), runs out of time.
        bool silent;
        // Every control request is answered here, so negotiation succeeds. The program then
        // ignores the STREAMON event and never turns its stream on, which leaves the switch to
        // alternate setting 1 without completion.
        bool refuseStreaming;
        const char* failure;
    } cases[] = {
            {"no answer to any request", true, false, "GET_INFO(probe) timed out"},
            {"no stream on", false, true, "SET_INTERFACE(1, alt 1) timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(uvctest::yuyvFunction(), HostKind::Windows);
        ASSERT_TRUE(session.ready());
        // Both cases wait for something that never comes, so 50 ms keeps them quick.
        session.host->setRequestTimeout(kShortTimeout);
        session.gadget->setSilent(c.silent);
        session.gadget->setRefuseStreaming(c.refuseStreaming);
        ASSERT_TRUE(session.gadget->start());
        const HostResult result = session.run();
        // Timeout and not Failed: nothing wrong was received, the answer just did not come.
        EXPECT_EQ(HostStatus::Timeout, result.status);
        EXPECT_THAT(result.failure, HasSubstr(c.failure));
    }
}

// The program negotiates correctly and then queues frames of the wrong length, so the fault can
// first show in receiveFrames(), at frame 0.
TEST(UsbHostTest, HostsRejectFramesOfTheWrongSize) {
    struct Case {
        const char* name;
        FunctionSpec spec;
        // Receives the bytes the committed frame needs and returns the bytes to queue. For YUYV at
        // 1280x720 that is 1843200 in and 1843198 out. The MJPEG case ignores its argument and
        // returns one byte more than the maximum of 921600, which still fits the doubled buffer
        // that storeControl() asks for.
        std::function<uint32_t(uint32_t)> length;
        const char* failure;
    } cases[] = {
            {"short uncompressed frame", uvctest::yuyvFunction(),
             [](uint32_t needed) { return needed - 2; },
             "frame 0 carries 1843198 bytes; a 1280x720 frame needs 1843200"},
            {"MJPEG frame over the maximum", uvctest::mjpegFunction(),
             [](uint32_t) { return 1280u * 720 + 1; },
             "frame 0 of 921601 bytes exceeds dwMaxVideoFrameSize 921600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(c.spec, HostKind::Linux);
        ASSERT_TRUE(session.ready());
        session.gadget->setFrameLength(c.length);
        ASSERT_TRUE(session.gadget->start());
        const HostResult result = session.run();
        EXPECT_EQ(HostStatus::Failed, result.status);
        EXPECT_THAT(result.failure, HasSubstr(c.failure));
    }
}

// Covers the calls that send a single request outside a session's fixed order, and how each
// outcome is reported.
TEST(UsbHostTest, RawRequestsForSweeps) {
    Session session(uvctest::yuyvFunction(), HostKind::Linux);
    ASSERT_TRUE(session.ready());
    ASSERT_TRUE(session.gadget->start());
    ASSERT_TRUE(session.host->enumerate().ok());
    UsbHost& host = *session.host;

    // Selector 3 lies just past the commit control, so the program leaves its default stall in
    // place.
    EXPECT_TRUE(host.expectStall(host.streamingRequest(kGetCur, 3, 34)).ok());
    // Addressed to entity 2 on the control interface, where the program answers nothing but
    // stalls.
    EXPECT_TRUE(host.expectStall(host.controlInterfaceRequest(kGetCur, 2, 2, 2)).ok());
    // The opposite case: the probe is supported, so the expected stall does not come and the
    // helper must fail, naming the request and the 34 bytes it got.
    const HostResult answered = host.expectStall(host.streamingRequest(kGetCur, kProbeControl, 34));
    EXPECT_EQ(HostStatus::Failed, answered.status);
    EXPECT_THAT(answered.failure,
                HasSubstr("GET_CUR(probe) was answered (34 bytes) where a stall was due"));

    const ControlReply reply =
            host.controlRequest(host.streamingRequest(kGetLen, kProbeControl, 2));
    EXPECT_EQ(LinkStatus::Ok, reply.status);
    // The length is little-endian, 34 + 0 * 256, and both bytes of the data stage are returned
    // unchanged.
    EXPECT_EQ((std::vector<uint8_t>{34, 0}), reply.data);
    // A raw request is recorded like those of a session, with its outcome, so a sweep can be
    // checked from the history afterwards.
    EXPECT_EQ(LinkStatus::Ok, host.history().back().outcome);

    host.disconnect();
    // After the disconnect the host must report NoDevice at once, although the program's thread is
    // still running.
    EXPECT_EQ(HostStatus::NoDevice, host.negotiate(1, 1, 333333).status);
}

}  // namespace
}  // namespace test
}  // namespace uvcemu
