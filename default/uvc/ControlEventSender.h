#pragma once

// Hands the host's control values to the camera client in slot 3 as one-way "set-control"
// events, from a thread of its own: the poll thread that answers the host only records a value
// and goes on, however long the camera takes. Only the newest value of each control waits, so
// a storm of SET_CURs costs one event per control in flight, never a queue.
//
// Threads: post() from any thread (the poll thread for the host's values, the binder thread
// when a camera reports its controls); the sender thread ("ctrl_events") makes the calls, with
// mLock released. mLock is the last lock taken: post() may be called with other locks held.

#include <string>
#include <thread>
#include <vector>

#include <base/Mutex.h>
#include <quorvex/hardware/camera/desktop/2.0/ICameraDesktop.h>
#include <utils/StrongPointer.h>

namespace android {

class ControlEventSender {
public:
    using ICameraDesktop = ::quorvex::hardware::camera::desktop::V2_0::ICameraDesktop;

    ControlEventSender();
    ~ControlEventSender();  // stop()

    ControlEventSender(const ControlEventSender&) = delete;
    ControlEventSender& operator=(const ControlEventSender&) = delete;

    // The service the events go through; values posted before it is known wait for it.
    void setService(const sp<ICameraDesktop>& service);
    // `name` is a control of the table (it outlives the sender); replaces a value of the same
    // control still waiting.
    void post(const char* name, int32_t value);
    // Ends the thread once the call in flight, if any, has returned; what waits is dropped.
    void stop();

    // The event text for one value.
    static std::string eventText(const char* name, int32_t value);

private:
    struct Pending {
        const char* name;
        int32_t value;
    };

    void run();

    uvcbridge::Mutex mLock;
    uvcbridge::ConditionVariable mWake;
    sp<ICameraDesktop> mService GUARDED_BY(mLock);
    std::vector<Pending> mPending GUARDED_BY(mLock);  // in posting order, one per control
    bool mStopping GUARDED_BY(mLock) = false;
    std::thread mThread;
};

}  // namespace android
