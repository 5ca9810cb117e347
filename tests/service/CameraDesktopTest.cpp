// The desktop camera service in-process: its slots, the 1.0 mapping, refusals, death notices and
// failing clients, with fake callbacks and surfaces called directly.

#include <CameraDesktop.h>

#include <android/log.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "InertProducer.h"
#include "LogCapture.h"

namespace {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::IBase;
using ::quorvex::hardware::camera::desktop::implementation::CameraDesktop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ClientType = CameraDesktop::ClientType;
using ClientTypes = CameraDesktop::ClientTypes;
using ISurface = CameraDesktop::ISurface;
using IOutputSurface = CameraDesktop::IOutputSurface;

// Checks a CameraDesktop object through direct method calls: what a client registered in a slot
// receives, what its sender gets back, which surfaces are kept, and what the service logs. The
// fixture gives a test a new service and a log capture; fake clients record the commands and death
// links they are handed, so a test can look at both ends of a call. Expected log lines are
// compared as whole lists, so most tests clear the log after their setup and before the step they
// examine. The last tests let a client call the service from inside its own command, and replace a
// slot from a second thread while it is in use.
constexpr char kTag[] = "CameraDesktopHal";

// A plain cast, so tests can also name slots that do not exist, such as 8 or 255.
ClientType slot(int value) {
    return static_cast<ClientType>(value);
}

// The text liblog makes of a format and its arguments.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
    // A longer text would be cut at 255 characters. Using the C library's own %p keeps the
    // expected lines free of assumptions about how a pointer, null included, is printed.
    char text[256];
    snprintf(text, sizeof(text), fmt, args...);
    return text;
}

// A client: records the commands it gets, answers with its reply, and can die.
class FakeCallback : public CameraDesktop::ICameraDesktopCallback {
public:
    // The status is independent of whether the client answers, so a client can give its reply and
    // still have the call fail.
    explicit FakeCallback(std::string reply = "", Status status = Status::ok(), bool answers = true)
        : mReply(std::move(reply)), mStatus(status), mAnswers(answers) {}

    // The command is recorded first, so a call that fails or goes unanswered still shows up in the
    // list. The reply goes out before the status is returned, which is the order a sender sees
    // when a client answers and the call then fails.
    Return<void> onCommand(const hidl_string& command, onCommand_cb cb) override {
        commands.push_back(command.str());
        if (mAnswers) cb(mReply);
        return mStatus;
    }

    // Keeps what the service passed, so that tests can check the cookie and die() can play it back
    // later.
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        links.push_back({recipient, cookie});
        return true;
    }

    // What the transport does when this client's process goes away.
    void die() {
        // One notice goes out per recorded link, with the cookie unchanged. A recipient that no
        // longer exists fails to promote and is skipped.
        for (const Link& link : links) {
            sp<hidl_death_recipient> recipient = link.recipient.promote();
            if (recipient != nullptr) recipient->serviceDied(link.cookie, wp<IBase>(this));
        }
    }

    struct Link {
        // Weak, because the service holds its callbacks: a strong reference back would form a
        // cycle and keep both alive.
        wp<hidl_death_recipient> recipient;
        uint64_t cookie;
    };
    std::vector<std::string> commands;
    std::vector<Link> links;

private:
    std::string mReply;
    Status mStatus;
    bool mAnswers;
};

// The address the service logs: that of the interface.
const void* callbackAddress(const sp<FakeCallback>& callback) {
    // The cast comes before the conversion to void*, since the interface part of the object need
    // not start at the same address as the FakeCallback itself.
    return static_cast<CameraDesktop::ICameraDesktopCallback*>(callback.get());
}

// The surfaces have no behaviour of their own here; tests compare just their pointers.
struct FakeSurface : public uvctest::InertProducer {};
struct FakeOutputSurface : public IOutputSurface {};

class CameraDesktopTest : public ::testing::Test {
protected:
    // The reply and how many times the sender's result callback ran.
    struct Reply {
        std::string text;
        // Tells an empty reply from a callback that never ran, and shows a callback that ran
        // twice.
        int calls = 0;
    };

    Reply send(int target, const std::string& command) {
        Reply reply;
        // The lambda writes to a local variable by reference, so this relies on the service
        // running it before sendCommand returns.
        service->sendCommand(slot(target), command, [&reply](const hidl_string& text) {
            reply.text = text.str();
            ++reply.calls;
        });
        return reply;
    }

    Reply sendV1(int target, const std::string& command) {
        Reply reply;
        // Same as send(), but through the 1.0 method and its own client type, which the service
        // has to map to a slot.
        service->setCommands(static_cast<ClientTypes>(target), command,
                             [&reply](const hidl_string& text) {
                                 reply.text = text.str();
                                 ++reply.calls;
                             });
        return reply;
    }

    std::vector<std::string> messages() const { return log.messages(kTag); }

    // Filtered by the same tag as messages() and in log order, so that the two lists can be read
    // side by side.
    std::vector<int> priorities() const {
        std::vector<int> result;
        for (const uvctest::LogLine& line : log.lines()) {
            if (line.tag == kTag) result.push_back(line.priority);
        }
        return result;
    }

    // A recipient that is already gone promotes to null and does not match. The service is cast to
    // its recipient base so that two pointers to the same base are compared.
    bool isDeathRecipient(const FakeCallback::Link& link) const {
        return link.recipient.promote().get() == static_cast<hidl_death_recipient*>(service.get());
    }

    // Declared before the service, so it is constructed first and also catches what the service's
    // constructor might log; StartsEmptyAndLogsNothing depends on that.
    uvctest::LogCapture log;
    sp<CameraDesktop> service = new CameraDesktop();
};

TEST_F(CameraDesktopTest, StartsEmptyAndLogsNothing) {
    for (int i = 0; i < 8; ++i) {
        // The getter returns a Return wrapper; the cast takes the surface out of it so that it can
        // be compared with null. Slots 0 to 7 are the valid ones.
        EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(i))), nullptr) << i;
    }
    EXPECT_EQ(static_cast<sp<IOutputSurface>>(service->getOutputSurface()), nullptr);
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(CameraDesktopTest, EachSlotReachesItsOwnCallback) {
    std::vector<sp<FakeCallback>> callbacks;
    // All eight are registered before the first command is sent. If the slots shared storage, slot
    // 0 would answer "reply 7" rather than "reply 0".
    for (int i = 0; i < 8; ++i) {
        callbacks.push_back(new FakeCallback("reply " + std::to_string(i)));
        service->registerCallback(slot(i), callbacks.back());
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        Reply reply = send(i, "command " + std::to_string(i));
        EXPECT_EQ(reply.text, "reply " + std::to_string(i));
        EXPECT_EQ(reply.calls, 1);
        EXPECT_THAT(callbacks[i]->commands, ElementsAre("command " + std::to_string(i)));
        ASSERT_EQ(callbacks[i]->links.size(), 1u);
        EXPECT_TRUE(isDeathRecipient(callbacks[i]->links[0]));
        // The cookie is the slot number; it is all a death notice has to tell the service which
        // slot to clear.
        EXPECT_EQ(callbacks[i]->links[0].cookie, static_cast<uint64_t>(i));
    }
}

TEST_F(CameraDesktopTest, RegistrationIsLoggedWithTheCallbackAddress) {
    sp<FakeCallback> callback = new FakeCallback();
    service->registerCallback(slot(6), callback);
    EXPECT_THAT(messages(), ElementsAre(format("Registering client %d with callback ptr: %p", 6,
                                               callbackAddress(callback))));
    EXPECT_THAT(priorities(), ElementsAre(ANDROID_LOG_INFO));
}

TEST_F(CameraDesktopTest, EmptySlotRepliesEmptyAndLogsNothing) {
    // A client in another slot makes a misdirected command visible as "not me".
    service->registerCallback(slot(2), new FakeCallback("not me"));
    log.clear();
    Reply reply = send(5, "anyone?");
    EXPECT_EQ(reply.text, "");
    // The sender's callback runs even when there is nobody to ask, so a sender always gets its one
    // answer.
    EXPECT_EQ(reply.calls, 1);
    EXPECT_THAT(messages(), IsEmpty());
}

TEST_F(CameraDesktopTest, TheCommandTextPassesUntouched) {
    sp<FakeCallback> callback = new FakeCallback("{\"ok\":true}");
    service->registerCallback(slot(4), callback);
    // The explicit length carries the string past its embedded zero byte; without it the command
    // would end after 13 bytes. The 19 bytes are the 18 written ones and the literal's closing
    // zero.
    const std::string command("{\"a\":\"\xc3\xa9\\n\"}\n\0tail", 19);
    EXPECT_EQ(send(4, command).text, "{\"ok\":true}");
    EXPECT_THAT(callback->commands, ElementsAre(command));
}

TEST_F(CameraDesktopTest, InvalidSlotsAreRefused) {
    sp<FakeCallback> callback = new FakeCallback("never");
    sp<ISurface> surface = new FakeSurface;
    // 8 is the first number past the last slot, 127 and 128 lie on either side of the sign bit of
    // a byte, and 255 is the largest byte. Read as a signed byte, 128 would be logged as -128.
    for (int id : {8, 9, 127, 128, 200, 255}) {
        SCOPED_TRACE(id);
        // Refusals are logged five a second: each case on a service of its own.
        service = new CameraDesktop();
        log.clear();
        service->registerCallback(slot(id), callback);
        Reply reply = send(id, "x");
        service->setSurface(slot(id), surface);
        sp<ISurface> got = service->getSurface(slot(id));

        EXPECT_EQ(reply.text, "");
        EXPECT_EQ(reply.calls, 1);
        EXPECT_EQ(got, nullptr);
        std::string refusal = "Invalid client id: " + std::to_string(id);
        // One line for each of the four calls above, which stays within the five a second that are
        // logged.
        EXPECT_THAT(messages(), ElementsAre(refusal, refusal, refusal, refusal));
        EXPECT_THAT(priorities(), ElementsAre(ANDROID_LOG_ERROR, ANDROID_LOG_ERROR,
                                              ANDROID_LOG_ERROR, ANDROID_LOG_ERROR));
    }
    // The callback is shared by all rounds, so these two checks cover every refused id: it was
    // neither linked nor called.
    EXPECT_THAT(callback->commands, IsEmpty());
    EXPECT_THAT(callback->links, IsEmpty());
    // Looks at the service of the last round, id 255. Had the id been folded onto the eight slots,
    // 255 % 8 = 7 would now hold the client and the surface.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(i))), nullptr) << i;
        EXPECT_EQ(send(i, "x").text, "") << i;
    }
}

TEST_F(CameraDesktopTest, V1TypesZeroToTwoNameTheSameSlots) {
    for (int type = 0; type < 3; ++type) {
        SCOPED_TRACE(type);
        sp<FakeCallback> callback = new FakeCallback("v1 " + std::to_string(type));
        log.clear();
        service->registerSyncCallback(static_cast<ClientTypes>(type), callback);
        EXPECT_THAT(messages(), ElementsAre(format("Registering client %d with callback ptr: %p",
                                                   type, callbackAddress(callback))));
        ASSERT_EQ(callback->links.size(), 1u);
        EXPECT_EQ(callback->links[0].cookie, static_cast<uint64_t>(type));

        // Registered through 1.0 and reached through both versions: the two interfaces work on one
        // set of slots, not on two.
        EXPECT_EQ(send(type, "via 2.0").text, "v1 " + std::to_string(type));
        Reply reply = sendV1(type, "via 1.0");
        EXPECT_EQ(reply.text, "v1 " + std::to_string(type));
        EXPECT_EQ(reply.calls, 1);
        EXPECT_THAT(callback->commands, ElementsAre("via 2.0", "via 1.0"));
    }
}

TEST_F(CameraDesktopTest, OtherV1TypesAreRefusedAsSlotEight) {
    // Occupies slot 3 so that a 1.0 type 3 passed straight through as a slot number would be
    // noticed. Types 3, 4 and 7 are valid slots in 2.0 but are refused when they come through 1.0.
    sp<FakeCallback> inSlot3 = new FakeCallback("slot 3");
    sp<FakeCallback> callback = new FakeCallback("never");
    for (int type : {3, 4, 7, 8, 200, 255}) {
        SCOPED_TRACE(type);
        // Refusals are logged five a second: each case on a service of its own.
        service = new CameraDesktop();
        service->registerCallback(slot(3), inSlot3);
        log.clear();
        service->registerSyncCallback(static_cast<ClientTypes>(type), callback);
        Reply reply = sendV1(type, "x");

        EXPECT_EQ(reply.text, "");
        EXPECT_EQ(reply.calls, 1);
        std::string unknown = "Unknown client type: " + std::to_string(type);
        // Each refused call logs two lines, first the unknown type and then the slot 8 it was
        // turned into. Two calls therefore give four lines.
        EXPECT_THAT(messages(),
                    ElementsAre(unknown, "Invalid client id: 8", unknown, "Invalid client id: 8"));
    }
    EXPECT_THAT(callback->links, IsEmpty());
    EXPECT_THAT(inSlot3->commands, IsEmpty());
    EXPECT_EQ(send(3, "direct").text, "slot 3");
}

TEST_F(CameraDesktopTest, ANullCallbackEmptiesTheSlotWithoutALink) {
    sp<FakeCallback> first = new FakeCallback("first");
    service->registerCallback(slot(4), first);
    log.clear();
    service->registerCallback(slot(4), nullptr);

    EXPECT_THAT(messages(), ElementsAre(format("Registering client %d with callback ptr: %p", 4,
                                               static_cast<void*>(nullptr))));
    EXPECT_EQ(send(4, "x").text, "");
    EXPECT_THAT(first->commands, IsEmpty());
    // The single link dates from the first registration; emptying the slot added none.
    EXPECT_EQ(first->links.size(), 1u);
}

TEST_F(CameraDesktopTest, ALaterCallbackReplacesTheEarlierOne) {
    sp<FakeCallback> first = new FakeCallback("first");
    sp<FakeCallback> second = new FakeCallback("second");
    service->registerCallback(slot(4), first);
    service->registerCallback(slot(4), second);
    EXPECT_EQ(send(4, "x").text, "second");
    EXPECT_THAT(first->commands, IsEmpty());
}

TEST_F(CameraDesktopTest, DeathClearsCallbackAndSurfaceOfThatSlotOnly) {
    sp<FakeCallback> dying = new FakeCallback("3");
    sp<FakeCallback> neighbour = new FakeCallback("2");
    sp<ISurface> dyingSurface = new FakeSurface;
    sp<ISurface> neighbourSurface = new FakeSurface;
    sp<IOutputSurface> output = new FakeOutputSurface;
    service->registerCallback(slot(3), dying);
    service->setSurface(slot(3), dyingSurface);
    service->registerCallback(slot(2), neighbour);
    service->setSurface(slot(2), neighbourSurface);
    service->setOutputSurface(output);
    log.clear();

    // Goes through the link recorded at registration, so the service receives cookie 3 just as it
    // handed it out.
    dying->die();

    // Callback and surface are both cleared, yet one line is logged: the clearing does not pass as
    // a registration of null.
    EXPECT_THAT(messages(), ElementsAre("Service died for 3"));
    EXPECT_THAT(priorities(), ElementsAre(ANDROID_LOG_WARN));
    EXPECT_EQ(send(3, "x").text, "");
    EXPECT_THAT(dying->commands, IsEmpty());
    EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(3))), nullptr);
    EXPECT_EQ(send(2, "x").text, "2");
    EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(2))), neighbourSurface);
    EXPECT_EQ(static_cast<sp<IOutputSurface>>(service->getOutputSurface()), output);
}

TEST_F(CameraDesktopTest, AnEarlierClientsDeathStillClearsItsSlot) {
    sp<FakeCallback> earlier = new FakeCallback("earlier");
    sp<FakeCallback> later = new FakeCallback("later");
    service->registerCallback(slot(4), earlier);
    service->registerCallback(slot(4), later);
    service->setSurface(slot(4), new FakeSurface);

    // The notice carries slot 4 and nothing about which client died. The service clears whatever
    // the slot holds now, which includes the later client and its surface.
    earlier->die();

    EXPECT_EQ(send(4, "x").text, "");
    EXPECT_THAT(later->commands, IsEmpty());
    EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(4))), nullptr);
}

TEST_F(CameraDesktopTest, DeathNoticeCookiesUseTheirLowByte) {
    struct Case {
        uint64_t cookie;
        bool clearsSlot3;
        std::vector<std::string> log;
    };
    // The first line logs the whole cookie, while the slot is its low byte. 0x103 is 259 with low
    // byte 3, so slot 3 is cleared; 0x10A is 266 with low byte 10, which is refused as an invalid
    // slot.
    const Case cases[] = {
            {3, true, {"Service died for 3"}},
            {0x103, true, {"Service died for 259"}},
            {8, false, {"Service died for 8", "Invalid client id: 8"}},
            {0x10A, false, {"Service died for 266", "Invalid client id: 10"}},
            {0xFFFFFFFFFFFFFFFFull,
             false,
             {"Service died for 18446744073709551615", "Invalid client id: 255"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        sp<FakeCallback> callback = new FakeCallback("3");
        service->registerCallback(slot(3), callback);
        log.clear();

        // Called directly, because the links a fake records hold valid slot numbers only. The
        // empty reference shows that the cookie alone decides what is cleared.
        service->serviceDied(c.cookie, wp<IBase>());

        EXPECT_EQ(messages(), c.log);
        EXPECT_EQ(send(3, "x").text, c.clearsSlot3 ? "" : "3");
    }
}

TEST_F(CameraDesktopTest, FailingCallbacksAreLoggedAndKeepTheirSlot) {
    struct Case {
        const char* name;
        Status status;
        bool answers;
        std::string reply;
        std::string log;
    };
    // isDead is 1 for DEAD_OBJECT and 0 for another failure. A client that answered before failing
    // still has its text passed on; otherwise the sender gets an empty reply.
    const Case cases[] = {
            {"dead peer", Status::fromStatusT(::android::DEAD_OBJECT), false, "",
             "sendCommand: Failed during binder call, isDead 1"},
            {"failed transaction", Status::fromStatusT(::android::FAILED_TRANSACTION), false, "",
             "sendCommand: Failed during binder call, isDead 0"},
            {"answered, then failed", Status::fromStatusT(::android::DEAD_OBJECT), true, "late",
             "sendCommand: Failed during binder call, isDead 1"},
    };
    // One service runs through all cases, with two failures in each. The line checked in the third
    // round is thus the fifth failure, the last within the five logged a second; a further case
    // would need a new service.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp<FakeCallback> callback = new FakeCallback("late", c.status, c.answers);
        service->registerCallback(slot(1), callback);
        log.clear();

        Reply reply = send(1, "first");
        EXPECT_EQ(reply.text, c.reply);
        EXPECT_EQ(reply.calls, 1);
        EXPECT_THAT(messages(), ElementsAre(c.log));
        EXPECT_THAT(priorities(), ElementsAre(ANDROID_LOG_ERROR));

        // A failed call, even one from a dead peer, does not empty the slot: the second command
        // still reaches the client. Clearing is left to the death notice.
        send(1, "second");
        EXPECT_THAT(callback->commands, ElementsAre("first", "second"));
    }
}

// An empty reply cannot tell an empty slot from a failed client or an empty answer; the
// delivery that comes with it can.
TEST_F(CameraDesktopTest, DeliverCommandSaysWhetherAClientAnswered) {
    using CommandDelivery = CameraDesktop::CommandDelivery;
    struct Case {
        const char* name;
        sp<FakeCallback> callback;  // in slot 1; null: none
        // The slot the command is sent to. The callback sits in slot 1, so targets 5 and 9 miss
        // it, one as an empty slot and one as an invalid id.
        int target;
        CommandDelivery delivery;
        std::string reply;
        std::vector<std::string> log;
    };
    // The call's status outranks the answer: a client that replied "late" and then timed out
    // counts as CLIENT_FAILED, though its text is still delivered. Each case has its own callback,
    // so the command counts below start at zero.
    const Case cases[] = {
            {"empty slot", nullptr, 1, CommandDelivery::NO_CLIENT, "", {}},
            {"another slot's client",
             new FakeCallback("not me"),
             5,
             CommandDelivery::NO_CLIENT,
             "",
             {}},
            {"no such slot",
             new FakeCallback("not me"),
             9,
             CommandDelivery::NO_CLIENT,
             "",
             {"Invalid client id: 9"}},
            {"an answer", new FakeCallback("yes"), 1, CommandDelivery::ANSWERED, "yes", {}},
            {"an empty answer", new FakeCallback(""), 1, CommandDelivery::ANSWERED, "", {}},
            {"dead peer",
             new FakeCallback("", Status::fromStatusT(::android::DEAD_OBJECT), false),
             1,
             CommandDelivery::CLIENT_FAILED,
             "",
             {"deliverCommand: Failed during binder call, isDead 1"}},
            {"answered, then timed out",
             new FakeCallback("late", Status::fromStatusT(::android::TIMED_OUT), true),
             1,
             CommandDelivery::CLIENT_FAILED,
             "late",
             {"deliverCommand: Failed during binder call, isDead 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refusals and failures are logged five a second: each case on a service of its own.
        service = new CameraDesktop();
        if (c.callback != nullptr) service->registerCallback(slot(1), c.callback);
        log.clear();

        int calls = 0;
        // The zero value may equal an expected delivery, so it proves nothing by itself; the call
        // count and the "unset" text show that the callback really ran.
        CommandDelivery delivery{};
        std::string reply = "unset";
        service->deliverCommand(slot(c.target), "x",
                                [&](CommandDelivery delivered, const hidl_string& text) {
                                    delivery = delivered;
                                    reply = text.str();
                                    ++calls;
                                });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(delivery, c.delivery);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(messages(), c.log);
        if (c.callback != nullptr) {
            // A client that failed has still received the command once; one in a slot that was not
            // addressed has received nothing.
            EXPECT_EQ(c.callback->commands.size(), c.target == 1 ? 1u : 0u);
        }
    }
}

TEST_F(CameraDesktopTest, SurfacesAreKeptPerSlot) {
    std::vector<sp<ISurface>> surfaces;
    for (int i = 0; i < 8; ++i) {
        surfaces.push_back(new FakeSurface);
        log.clear();
        service->setSurface(slot(i), surfaces.back());
        EXPECT_THAT(messages(), ElementsAre(format("Registering surface ptr: %p for client %d",
                                                   static_cast<void*>(surfaces.back().get()), i)));
    }
    // Read back only after all eight are stored, so that a later store overwriting an earlier slot
    // would show.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(i))), surfaces[i]) << i;
    }
    service->setSurface(slot(5), nullptr);
    EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(5))), nullptr);
    EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(6))), surfaces[6]);
}

TEST_F(CameraDesktopTest, OutputSurfaceIsAStoreForClients) {
    sp<IOutputSurface> output = new FakeOutputSurface;
    service->setOutputSurface(output);
    EXPECT_THAT(messages(), ElementsAre(format("Registering output surface ptr: %p",
                                               static_cast<void*>(output.get()))));
    EXPECT_EQ(static_cast<sp<IOutputSurface>>(service->getOutputSurface()), output);
    // There is one output surface for the whole service, with no slot; null takes it away again.
    service->setOutputSurface(nullptr);
    EXPECT_EQ(static_cast<sp<IOutputSurface>>(service->getOutputSurface()), nullptr);
}

// A client that calls back into the service before it answers, as the in-process webcam
// controller does during "create-surface".
class ReentrantCallback : public CameraDesktop::ICameraDesktopCallback {
public:
    // The service is held by a plain pointer, since the service owns this callback and a strong
    // reference would be a cycle. The service must therefore outlive the callback's use, which the
    // fixture sees to.
    ReentrantCallback(CameraDesktop* service, sp<ISurface> surface)
        : mService(service), mSurface(std::move(surface)) {}

    // Runs while the service is still inside sendCommand for this client. If the service held a
    // non-recursive lock on its slots during that call, the first call back into it would hang.
    Return<void> onCommand(const hidl_string&, onCommand_cb cb) override {
        mService->setSurface(static_cast<ClientType>(4), mSurface);
        std::string nested;
        mService->sendCommand(static_cast<ClientType>(5), "nested",
                              [&nested](const hidl_string& text) { nested = text.str(); });
        // Puts the same object into a second slot while it is handling a command from the first.
        mService->registerCallback(static_cast<ClientType>(6), this);
        // The nested reply is built into the answer, which proves that the inner command had
        // finished by then.
        cb("done after " + nested);
        return {};
    }

private:
    CameraDesktop* mService;
    sp<ISurface> mSurface;
};

TEST_F(CameraDesktopTest, ACallbackMayCallTheServiceBeforeAnswering) {
    sp<ISurface> surface = new FakeSurface;
    service->registerCallback(slot(4), new ReentrantCallback(service.get(), surface));
    service->registerCallback(slot(5), new FakeCallback("inner"));

    EXPECT_EQ(send(4, "create-surface").text, "done after inner");
    EXPECT_EQ(static_cast<sp<ISurface>>(service->getSurface(slot(4))), surface);
    // Slot 6 was filled from inside the first command. The reply shows that this registration
    // lasted and that the same nested calls work again from there.
    EXPECT_EQ(send(6, "again").text, "done after inner");
}

// The controller's poll thread and the binder thread reach the same slots at once; every
// reference must be copied and replaced whole.
TEST_F(CameraDesktopTest, SlotsSurviveConcurrentReplacement) {
    constexpr int kRounds = 20000;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Dropping the previous callback may release its last reference in the slot while the
            // other thread is copying it or is still in a call on it.
            service->registerCallback(slot(4), new FakeCallback("w"));
            // Even rounds store null and odd ones a new surface, so the reader meets both an
            // emptied and a refilled slot.
            service->setSurface(slot(4), (i % 2) ? sp<ISurface>(new FakeSurface) : nullptr);
        }
        stop = true;
    });
    // What is read here depends on timing and is not checked; the loop is there to overlap with
    // the writer. Commands are sent from this thread alone, so the fake's unlocked command list is
    // not shared between threads.
    while (!stop) {
        send(4, "r");
        service->getSurface(slot(4));
    }
    writer.join();
    // After the join no write is pending, so the slot must hold the callback of the last round.
    EXPECT_EQ(send(4, "r").text, "w");
}

}  // namespace
