#define LOG_TAG "UVC-ControlEvents"

#include "ControlEventSender.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include <log/log.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <uvcbridge/WebcamProtocol.h>

namespace android {

namespace protocol = ::uvcbridge::protocol;
using ::android::hardware::hidl_string;
using ::android::hardware::Return;

ControlEventSender::ControlEventSender() {
    mPending.reserve(16);
    mThread = std::thread(&ControlEventSender::run, this);
}

ControlEventSender::~ControlEventSender() {
    stop();
}

void ControlEventSender::setService(const sp<ICameraDesktop>& service) {
    std::lock_guard<std::mutex> guard(mLock);
    mService = service;
    mWake.notify_one();
}

void ControlEventSender::post(const char* name, int32_t value) {
    std::lock_guard<std::mutex> guard(mLock);
    auto same = [name](const Pending& pending) { return strcmp(pending.name, name) == 0; };
    auto waiting = std::find_if(mPending.begin(), mPending.end(), same);
    if (waiting != mPending.end()) {
        waiting->value = value;
        return;
    }
    mPending.push_back({name, value});
    mWake.notify_one();
}

void ControlEventSender::stop() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStopping = true;
        mWake.notify_one();
    }
    if (mThread.joinable()) mThread.join();
}

std::string ControlEventSender::eventText(const char* name, int32_t value) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key(protocol::kEventMember);
    writer.String(protocol::kSetControl);
    writer.Key(protocol::kControlMember);
    writer.String(name);
    writer.Key(protocol::kValueMember);
    writer.Int(value);
    writer.EndObject();
    return text.GetString();
}

void ControlEventSender::run() {
    pthread_setname_np(pthread_self(), "ctrl_events");
    std::unique_lock<std::mutex> guard(mLock);
    while (true) {
        mWake.wait(guard,
                   [this] { return mStopping || (mService != nullptr && !mPending.empty()); });
        if (mStopping) return;
        const Pending next = mPending.front();
        mPending.erase(mPending.begin());
        const sp<ICameraDesktop> service = mService;
        guard.unlock();

        // The camera's answer tells nothing: the value stands whether or not it took it.
        Return<void> status = service->sendCommand(protocol::kStreamEventSlot,
                                                   hidl_string(eventText(next.name, next.value)),
                                                   [](const hidl_string&) {});
        if (!status.isOk()) {
            ALOGE("%s: Failed during binder call, isDead %d", "set-control",
                  status.isDeadObject() ? 1 : 0);
        }
        guard.lock();
    }
}

}  // namespace android
