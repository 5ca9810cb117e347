/*
 * Checks how the hot-plug monitor turns kernel uevents and existing device nodes into listener
 * calls. A scripted subclass replaces the socket and the pause, so a test decides what arrives and
 * when a node file appears, without real delays. Device and class directories lie in a temporary
 * tree that holds emulated nodes, and results are read from the recorded calls, the return value
 * and the captured log. Nodes, listener answers and messages are set up first; handlePendingData()
 * or initCheck() then does its work before returning.
 */
#include <android/log.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uvcemu/EmulatedKernel.h>

#include "DeviceTestSupport.h"
#include "HotPlugCtrl.h"
#include "LogCapture.h"

using android::HotPlugCtrl;
using android::PollableDev;
using android::UvcPaths;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using uvcemu::EmulatedKernel;

namespace uvctest {
namespace {

// Must equal the tag the monitor logs with: under another tag, the checks for an empty log would
// pass without testing anything.
constexpr const char* kTag = "UVC-HotPlugCtrl";

// A kernel message: each field NUL-terminated, as the kernel sends them.
std::string uevent(const std::vector<std::string>& fields) {
    std::string message;
    // Appending a char keeps the NUL as part of the string, so size() counts it: the fields "A=1"
    // and "B" give 6 bytes.
    for (const std::string& field : fields) message += field + '\0';
    return message;
}

// SEQNUM comes last because the parser ends an event there. That lets tests join several events
// into one message.
std::string videoEvent(const std::string& action, const std::string& devName) {
    return uevent({action + "@/devices/platform/gadget/video4linux/" + devName, "ACTION=" + action,
                   "DEVPATH=/devices/platform/gadget/video4linux/" + devName,
                   "SUBSYSTEM=video4linux", "MAJOR=81", "MINOR=0", "DEVNAME=" + devName,
                   "SEQNUM=4711"});
}

std::string usbEvent(const std::string& state) {
    return uevent({"change@/devices/virtual/android_usb/android0", "ACTION=change",
                   "DEVPATH=/devices/virtual/android_usb/android0", "SUBSYSTEM=android_usb",
                   "USB_STATE=" + state, "SEQNUM=4712"});
}

// The monitor with its socket replaced by scripted receives and its pause by a counter.
class ScriptedHotPlugCtrl : public HotPlugCtrl {
public:
    using HotPlugCtrl::HotPlugCtrl;

    // Text and result are separate, so a script can answer with an error or with a length greater
    // than what was copied.
    struct Receive {
        std::string message;  // copied up to the requested length
        ssize_t result;       // what the receive answers: the full length, or 0 / -1
    };

    void queueMessage(const std::string& message) {
        receives.push_back({message, static_cast<ssize_t>(message.size())});
    }

    std::deque<Receive> receives;
    int receiveCalls = 0;
    int pauses = 0;
    std::function<void(int pause)> onPause;

protected:
    ssize_t receiveMessage(void* buffer, size_t length) override {
        ++receiveCalls;
        // An empty script behaves like a non-blocking socket with nothing to read, which also ends
        // a drain that goes on until a receive fails.
        if (receives.empty()) {
            errno = EAGAIN;
            return -1;
        }
        Receive next = receives.front();
        receives.pop_front();
        // Copies no more than asked for but still answers the scripted result. With a length of
        // 1024, a 2100-byte message copies 1024 bytes and reports 2100, which is how the monitor
        // can notice an oversize message.
        memcpy(buffer, next.message.data(), std::min(length, next.message.size()));
        // Also set for a result of 0, so a test can foretell the error number in the log.
        if (next.result <= 0) errno = EAGAIN;
        return next.result;
    }

    void pauseBeforeNodeCheck() override {
        // Counted before the hook runs, so the hook sees 1 at the first pause. Nothing sleeps
        // here.
        ++pauses;
        if (onPause) onPause(pauses);
    }
};

// A device directory and a video4linux class directory in a temporary tree, with nodes of the
// emulated kernel in it.
class HotPlugTest : public testing::Test {
public:
    HotPlugTest() {
        tree.makeDir("dev");
        tree.makeDir("sys");
        // Both directories are redirected, so the monitor looks at the test's nodes and not at
        // those of the machine.
        paths.devDir = tree.file("dev");
        paths.sysfsVideo4linux = tree.file("sys");
    }

    ~HotPlugTest() override {
        // The emulated kernel is one instance for the process, so a node left behind would still
        // be there for the next test.
        for (const std::string& node : nodes) EmulatedKernel::instance().removeNode(node);
    }

    std::string node(const std::string& name) const { return paths.devDir + "/" + name; }

    void addUvcNode(const std::string& name) {
        // A failed assertion returns from the method, so a node that was not added is not listed
        // for removal.
        ASSERT_NE(EmulatedKernel::instance().addUvcGadgetNode(node(name)), nullptr);
        nodes.push_back(node(name));
    }
    void addOtherNode(const std::string& name, const std::string& driver) {
        ASSERT_TRUE(EmulatedKernel::instance().addOtherNode(node(name), driver));
        nodes.push_back(node(name));
    }
    // An ordinary file can be opened but does not answer the capability query, which makes it an
    // unusable node.
    void addPlainFile(const std::string& name) { tree.write("dev/" + name, ""); }
    void setSysfsName(const std::string& devName, const std::string& name) {
        tree.write("sys/" + devName + "/name", name);
    }

    TempDir tree;
    UvcPaths paths;
    std::vector<std::string> nodes;
    RecordingHotPlugListener listener;
    LogCapture log;
};

// ---- Acting on one message ----

struct EventCase {
    const char* name;
    // May be null when the case needs no node.
    std::function<void(HotPlugTest&)> prepare;
    std::string message;
    // The temporary directory is known only at run time, after the table is built, hence the
    // placeholder.
    std::vector<std::string> calls;  // with "<dev>" for the device directory
};

// HotPlugTest already derives from testing::Test, so this adds just the parameter interface.
// TestWithParam would bring in a second Test base.
class HotPlugEventTest : public HotPlugTest, public testing::WithParamInterface<EventCase> {};

TEST_P(HotPlugEventTest, ReportsWhatTheControllerMustKnow) {
    const EventCase& c = GetParam();
    // Calling an empty std::function would throw. Nodes are made before the message is handled, so
    // the monitor finds them at its first check.
    if (c.prepare) c.prepare(*this);
    ScriptedHotPlugCtrl monitor(&listener, paths);
    monitor.queueMessage(c.message);

    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);

    std::vector<std::string> expected;
    for (std::string call : c.calls) {
        const size_t at = call.find("<dev>");
        // Replaces the five characters of "<dev>": "added:<dev>/video0" becomes "added:", the
        // temporary directory and "/video0".
        if (at != std::string::npos) call.replace(at, 5, paths.devDir);
        expected.push_back(call);
    }
    // Compares the whole list, so an empty one asserts that the listener was not called.
    EXPECT_EQ(listener.calls, expected);
    // Cases that add a node have its file in place. The events without an action or from another
    // subsystem name a video0 that does not exist, so waiting for it would show up here.
    EXPECT_EQ(monitor.pauses, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Events, HotPlugEventTest,
        testing::Values(EventCase{"UvcNodeAdded",
                                  [](HotPlugTest& t) { t.addUvcNode("video0"); },
                                  videoEvent("add", "video0"),
                                  {"added:<dev>/video0"}},
                        EventCase{"NameWithoutMsmIsNotExcluded",
                                  [](HotPlugTest& t) {
                                      t.addUvcNode("video1");
                                      // Ends in a newline, as sysfs attributes do. The node has a
                                      // name file here, so the case shows that having one does not
                                      // exclude it.
                                      t.setSysfsName("video1", "fe400000.dwc3\n");
                                  },
                                  videoEvent("add", "video1"),
                                  {"added:<dev>/video1"}},
                        EventCase{"MsmNameIsExcluded",
                                  [](HotPlugTest& t) {
                                      // A real UVC gadget node, so the name alone is what keeps it
                                      // from being reported.
                                      t.addUvcNode("video2");
                                      t.setSysfsName("video2", "msm_vidc_enc\n");
                                  },
                                  videoEvent("add", "video2"),
                                  {}},
                        EventCase{"OtherDriverIgnored",
                                  [](HotPlugTest& t) { t.addOtherNode("video3", "vivid"); },
                                  videoEvent("add", "video3"),
                                  {}},
                        EventCase{"UnusableNodeIgnored",
                                  [](HotPlugTest& t) { t.addPlainFile("video4"); },
                                  videoEvent("add", "video4"),
                                  {}},
                        EventCase{"SubDeviceIgnored",
                                  [](HotPlugTest& t) { t.addUvcNode("v4l-subdev0"); },
                                  videoEvent("add", "v4l-subdev0"),
                                  {}},
                        EventCase{"RemoveGivesTheBareName",
                                  nullptr,
                                  videoEvent("remove", "video7"),
                                  {"removed:video7"}},
                        EventCase{"RemoveOfAnyNodeIsReported",
                                  nullptr,
                                  videoEvent("remove", "v4l-subdev3"),
                                  {"removed:v4l-subdev3"}},
                        EventCase{"UsbDisconnected",
                                  nullptr,
                                  usbEvent("DISCONNECTED"),
                                  {"usb-disconnected"}},
                        EventCase{"UsbConfiguredIgnored", nullptr, usbEvent("CONFIGURED"), {}},
                        EventCase{"UsbWithoutStateIgnored",
                                  nullptr,
                                  uevent({"change@/devices/virtual/android_usb/android0",
                                          "ACTION=change", "SUBSYSTEM=android_usb", "SEQNUM=9"}),
                                  {}},
                        EventCase{"OtherSubsystemIgnored",
                                  nullptr,
                                  uevent({"add@/devices/virtual/mem/null", "ACTION=add",
                                          "SUBSYSTEM=mem", "DEVNAME=video0", "SEQNUM=10"}),
                                  {}},
                        EventCase{"WithoutActionIgnored",
                                  nullptr,
                                  uevent({"SUBSYSTEM=video4linux", "DEVNAME=video0", "SEQNUM=11"}),
                                  {}},
                        EventCase{"WithoutSeqnumHandledOnce",
                                  nullptr,
                                  uevent({"remove@/x", "ACTION=remove", "SUBSYSTEM=video4linux",
                                          "DEVNAME=video5"}),
                                  {"removed:video5"}}),
        [](const testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST_F(HotPlugTest, SubDeviceIsIgnoredWithoutALogLine) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    // The node does not exist either, so a monitor that went on to look for it would pause and
    // log.
    monitor.queueMessage(videoEvent("add", "v4l-subdev0"));
    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    EXPECT_THAT(log.messages(kTag), IsEmpty());
}

TEST_F(HotPlugTest, AddAndRemoveAreLogged) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    monitor.queueMessage(videoEvent("add", "video0") + videoEvent("remove", "video0"));
    // Added after the message is queued but before it is handled, which is when the monitor looks
    // for the file.
    addUvcNode("video0");
    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    // The log lines say /dev/ although the node lies in the temporary directory, so they are built
    // from the device name and not from the path given to the listener.
    EXPECT_THAT(log.messages(kTag),
                ElementsAre("v4l2 device added /dev/video0", "v4l2 device remove /dev/video0"));
}

// ---- Waiting for the node file ----

TEST_F(HotPlugTest, NodeFileAppearingLateIsFoundAtTheFourthCheck) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    monitor.onPause = [this](int pause) {
        // Each failed check is followed by a pause. Checks 1 to 3 miss the file, the third pause
        // creates it, and check 4 finds it.
        if (pause == 3) addUvcNode("video0");
    };
    monitor.queueMessage(videoEvent("add", "video0"));

    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    EXPECT_EQ(monitor.pauses, 3);
    EXPECT_THAT(listener.calls, ElementsAre("added:" + node("video0")));
}

TEST_F(HotPlugTest, NodeFileNeverAppearingFailsAfterTwentyOneChecks) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    // The remove in the same message is not handled once the add has failed.
    monitor.queueMessage(videoEvent("add", "video0") + videoEvent("remove", "video9"));

    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), -EIO);
    // The last failed check is followed by a pause too, so 21 checks make 21 pauses and not 20.
    EXPECT_EQ(monitor.pauses, 21);
    EXPECT_THAT(listener.calls, IsEmpty());
    // Looks for the timeout among the lines, so other messages may stand beside it.
    EXPECT_THAT(log.messages(kTag), testing::Contains("timedout: dev file not appear"));
}

// ---- Receiving ----

TEST_F(HotPlugTest, EventsOfOneMessageAreHandledInOrder) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    // Two events from different subsystems in one receive: the parser must go on after the first
    // SEQNUM.
    monitor.queueMessage(videoEvent("remove", "video1") + usbEvent("DISCONNECTED"));
    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    EXPECT_THAT(listener.calls, ElementsAre("removed:video1", "usb-disconnected"));
}

TEST_F(HotPlugTest, ListenerFailureEndsTheMessageAndIsReturned) {
    // The listener gives this answer to each call, so the first event already fails and the
    // disconnect behind it must stay unreported. The monitor hands the code back unchanged.
    listener.result = -ENOMEM;
    ScriptedHotPlugCtrl monitor(&listener, paths);
    monitor.queueMessage(videoEvent("remove", "video1") + usbEvent("DISCONNECTED"));
    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), -ENOMEM);
    EXPECT_THAT(listener.calls, ElementsAre("removed:video1"));
}

TEST_F(HotPlugTest, NothingReceivedIsAnError) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    // An empty receive counts as a failure, not as an idle wake-up: the result is -EINVAL, and the
    // log carries the errno that the script set.
    monitor.receives.push_back({"", 0});
    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), -EINVAL);
    EXPECT_THAT(log.messages(kTag), ElementsAre("no msg received " + std::to_string(EAGAIN)));
}

TEST_F(HotPlugTest, OversizeMessageIsDiscardedAndTheSocketDrained) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    // More than 2000 bytes, beyond kMaxMessageSize. The remove event at the front is complete, so
    // it would be reported if the monitor handled the part that fitted.
    const std::string big = videoEvent("remove", "video1") + std::string(2000, 'x');
    monitor.receives.push_back({big, static_cast<ssize_t>(big.size())});
    monitor.queueMessage(videoEvent("remove", "video2"));  // drained unhandled
    // Ends the drain. The three receives are the big message, video2 and this failure; without it
    // the drain would also swallow video3.
    monitor.receives.push_back({"", -1});
    monitor.queueMessage(videoEvent("remove", "video3"));  // the next readiness

    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    EXPECT_EQ(monitor.receiveCalls, 3);
    EXPECT_THAT(listener.calls, IsEmpty());
    EXPECT_THAT(log.messages(kTag), ElementsAre("overflow message, discard."));

    // The discard leaves no lasting state: the next call handles its message as usual.
    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    EXPECT_THAT(listener.calls, ElementsAre("removed:video3"));
}

TEST_F(HotPlugTest, MessageFillingTheWholeBufferWithoutTerminatorsStaysInside) {
    ScriptedHotPlugCtrl monitor(&listener, paths);
    std::string message = uevent({"ACTION=remove", "SUBSYSTEM=video4linux"}) + "DEVNAME=video";
    // Fills the message up to the limit exactly: the two terminated fields take 14 + 22 bytes and
    // "DEVNAME=video" 13, so 1024 - 49 leaves 975 for the tail.
    const size_t nameTail = HotPlugCtrl::kMaxMessageSize - message.size();
    message += std::string(nameTail, 'z');  // 1024 bytes, the last field unterminated
    ASSERT_EQ(message.size(), HotPlugCtrl::kMaxMessageSize);
    monitor.queueMessage(message);

    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    // The full 980-character name must arrive, neither cut nor run on into memory behind the
    // buffer.
    EXPECT_THAT(listener.calls, ElementsAre("removed:video" + std::string(nameTail, 'z')));
}

TEST_F(HotPlugTest, WithoutListenerMessagesAreDropped) {
    // A missing listener is not an error: the message is received, one line is logged, and the
    // result is 0.
    ScriptedHotPlugCtrl monitor(nullptr, paths);
    monitor.queueMessage(usbEvent("DISCONNECTED"));
    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    EXPECT_THAT(log.messages(kTag), ElementsAre("no listener"));
}

// ---- Parsing ----

TEST(HotPlugParseTest, FieldsPointAfterTheirKeysAndTheNextEventFollowsSeqnum) {
    // Parsing makes no listener call, so none is given.
    HotPlugCtrl monitor(nullptr);
    // The extra NUL forms an empty field, which marks the end of the message. The parsed fields
    // point into this string, so it has to outlive them.
    const std::string message = videoEvent("add", "video0") + usbEvent("CONFIGURED") + '\0';
    HotPlugCtrl::UEventObj first;
    const char* next = monitor.parseUEvent(message.c_str(), &first);
    EXPECT_STREQ(first.action, "add");
    EXPECT_STREQ(first.subsystem, "video4linux");
    EXPECT_STREQ(first.devName, "video0");
    // A key the event does not contain stays null, which is how callers tell a missing field from
    // an empty one.
    EXPECT_EQ(first.usbState, nullptr);
    // The returned pointer lies just behind SEQNUM's NUL, at the offset where the second event
    // begins.
    ASSERT_EQ(next, message.c_str() + videoEvent("add", "video0").size());

    HotPlugCtrl::UEventObj second;
    const char* end = monitor.parseUEvent(next, &second);
    EXPECT_STREQ(second.subsystem, "android_usb");
    EXPECT_STREQ(second.usbState, "CONFIGURED");
    // The last index holds the added NUL, so the parser stops on it and does not step over it.
    EXPECT_EQ(end, message.c_str() + message.size() - 1);  // at the empty field
    HotPlugCtrl::UEventObj none;
    // Starting at the empty field yields null, the signal that ends a loop over the events.
    EXPECT_EQ(monitor.parseUEvent(end, &none), nullptr);
}

TEST(HotPlugParseTest, BoundedParseReadsNothingPastTheEnd) {
    HotPlugCtrl monitor(nullptr);
    // The last field is unterminated before the end; the bytes after the end's NUL would name a
    // subsystem if they were read, as the unbounded parse does.
    const std::string inside = std::string("ACTION=add") + '\0' + "DEVNAME=video0";
    std::string bytes = inside + '\0' + "SUBSYSTEM=video4linux" + '\0' + '\0';
    HotPlugCtrl::UEventObj bounded;
    // The end pointer is at offset 25, on the NUL after "DEVNAME=video0". Without a SEQNUM before
    // the end there is no next event, so the result is null, yet the fields found so far are
    // filled in.
    EXPECT_EQ(monitor.parseUEvent(bytes.data(), bytes.data() + inside.size(), &bounded), nullptr);
    EXPECT_STREQ(bounded.action, "add");
    EXPECT_STREQ(bounded.devName, "video0");
    EXPECT_EQ(bounded.subsystem, nullptr);

    HotPlugCtrl::UEventObj unbounded;
    // The same bytes without a limit run on to the empty field and pick up the subsystem. This
    // shows that the limit, and not the data, stopped the first parse.
    monitor.parseUEvent(bytes.data(), &unbounded);
    EXPECT_STREQ(unbounded.subsystem, "video4linux");
}

// ---- Start-up scan ----

TEST_F(HotPlugTest, StartUpScanReportsUvcNodesUpToTheFirstMissingOne) {
    // The scan reports video0, passes over video1 by name and video2 by driver, reports video3 and
    // ends at the missing video4, so video5 goes unreported.
    addUvcNode("video0");
    setSysfsName("video1", "msm_camera");  // excluded: its missing node does not end the scan
    addOtherNode("video2", "vivid");
    addUvcNode("video3");
    addUvcNode("video5");  // after the gap at video4
    ScriptedHotPlugCtrl monitor(&listener, paths);

    EXPECT_EQ(monitor.initCheck(), 0);
    EXPECT_THAT(listener.calls, ElementsAre("added:" + node("video0"), "added:" + node("video3")));
}

TEST_F(HotPlugTest, StartUpScanSkipsExcludedNodesWithoutOpeningThem) {
    addUvcNode("video0");
    // Both nodes are genuine UVC gadget nodes, so the sysfs name is the one thing that sets them
    // apart.
    setSysfsName("video0", "msm_vidc");
    addUvcNode("video1");
    ScriptedHotPlugCtrl monitor(&listener, paths);

    EXPECT_EQ(monitor.initCheck(), 0);
    EXPECT_THAT(listener.calls, ElementsAre("added:" + node("video1")));
    EXPECT_EQ(EmulatedKernel::instance().counters(node("video0")).openDescriptors, 0);
}

TEST_F(HotPlugTest, StartUpScanStopsAtAListenerFailure) {
    addUvcNode("video0");
    addUvcNode("video1");
    // The first report fails, so the scan must end before video1 and return the listener's code.
    listener.result = -ENOMEM;
    ScriptedHotPlugCtrl monitor(&listener, paths);
    EXPECT_EQ(monitor.initCheck(), -ENOMEM);
    EXPECT_THAT(listener.calls, ElementsAre("added:" + node("video0")));
}

TEST_F(HotPlugTest, StartUpScanWithoutListenerDoesNothing) {
    addUvcNode("video0");
    // With nobody to report to, the scan succeeds at once, even though a matching node exists.
    ScriptedHotPlugCtrl monitor(nullptr, paths);
    EXPECT_EQ(monitor.initCheck(), 0);
    EXPECT_EQ(EmulatedKernel::instance().counters(node("video0")).openDescriptors, 0);
}

// ---- Device tests ----

TEST_F(HotPlugTest, NodeTypeTellsTheGadgetNodeAndLogsUnusableOnes) {
    addUvcNode("video0");
    addOtherNode("video1", "g_uvc2");  // only the exact driver name counts
    addPlainFile("video2");
    // The plain class is enough, because this test neither receives messages nor waits for a node.
    HotPlugCtrl monitor(&listener, paths);

    EXPECT_EQ(monitor.getVideoDevType(node("video0").c_str()), 1);
    EXPECT_EQ(monitor.getVideoDevType(node("video1").c_str()), 0);
    EXPECT_EQ(monitor.getVideoDevType(node("video2").c_str()), 0);
    EXPECT_EQ(monitor.getVideoDevType(node("video3").c_str()), 0);
    // Two lines for four queries: the plain file opens but fails the ioctl, and video3 cannot be
    // opened at all. A usable node of another driver is no error and logs nothing. The strings
    // must match the monitor's text letter for letter, spelling included.
    EXPECT_THAT(
            log.messages(kTag),
            ElementsAre("falied VIDIOC_QUERYCAP errno " + std::to_string(ENOTTY),
                        "failed to open " + node("video3") + ", errno " + std::to_string(ENOENT)));
    // The query opens the node for itself and must close it again, or each hot-plug event would
    // cost a descriptor.
    EXPECT_EQ(EmulatedKernel::instance().counters(node("video0")).openDescriptors, 0);
}

struct TextFileCase {
    const char* name;
    std::string content;
    bool exists;
    std::string expected;
};

class ReadTextFileTest : public testing::TestWithParam<TextFileCase> {};

TEST_P(ReadTextFileTest, ReadsOneLineOfAtMost511Bytes) {
    const TextFileCase& c = GetParam();
    TempDir dir;
    if (c.exists) dir.write("name", c.content);
    HotPlugCtrl monitor(nullptr);
    // Starts with old text, so the empty and missing cases fail unless the method clears the
    // string.
    std::string out = "stale";
    // The result tells whether any text remains: a file with just a newline gives "" and false,
    // the same as a missing file.
    EXPECT_EQ(monitor.readTextFile(dir.file("name").c_str(), out), !c.expected.empty());
    EXPECT_EQ(out, c.expected);
}

// Only one newline is stripped, so "g_uvc\n\n" keeps its first. The 600-byte file shows that a
// long line is cut and still counts as read.
INSTANTIATE_TEST_SUITE_P(Files, ReadTextFileTest,
                         testing::Values(TextFileCase{"OneTrailingNewlineRemoved", "g_uvc\n\n",
                                                      true, "g_uvc\n"},
                                         TextFileCase{"NoNewline", "msm", true, "msm"},
                                         TextFileCase{"Empty", "", true, ""},
                                         TextFileCase{"OnlyNewline", "\n", true, ""},
                                         TextFileCase{"Missing", "", false, ""},
                                         TextFileCase{"CutAt511", std::string(600, 'n'), true,
                                                      std::string(511, 'n')}),
                         [](const testing::TestParamInfo<TextFileCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HotPlugTest, LongConfiguredDirectoryKeepsTheNameRoomOfTheDefault) {
    // The default node path buffer of 32 bytes leaves 26 bytes for the name after "/dev/".
    const std::string longName = "video" + std::string(30, 'q');
    // From 32 bytes, "/dev/" takes 5 and the final NUL 1, which leaves 26. The 35-character name
    // is cut to "video" and 21 of its 30 q's.
    const std::string cutName = longName.substr(0, 26);
    // The directory must be longer than "/dev", or the test would not show that the room for the
    // name is independent of it.
    ASSERT_GT(paths.devDir.size(), 4u);
    // Only the cut name exists, so a monitor that kept the full name would wait for a file that
    // does not appear.
    addUvcNode(cutName);
    ScriptedHotPlugCtrl monitor(&listener, paths);
    monitor.queueMessage(videoEvent("add", longName));

    EXPECT_EQ(monitor.handlePendingData(PollableDev::PENDING_READ), 0);
    EXPECT_THAT(listener.calls, ElementsAre("added:" + node(cutName)));
}

// ---- The real socket ----

TEST(HotPlugSocketTest, OpenGivesANonBlockingUeventSocket) {
    RecordingHotPlugListener listener;
    HotPlugCtrl monitor(&listener);
    ASSERT_EQ(monitor.open(), 0);
    ASSERT_GE(monitor.fd, 0);
    // Draining after an oversize message goes on until a receive fails, so a blocking socket would
    // hang the thread there.
    EXPECT_TRUE(fcntl(monitor.fd, F_GETFL) & O_NONBLOCK);
    // Close-on-exec is a descriptor flag, read with F_GETFD, while O_NONBLOCK belongs to the file
    // status flags.
    EXPECT_TRUE(fcntl(monitor.fd, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace uvctest
