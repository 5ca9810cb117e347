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
    {
        uvcbridge::MutexLocker locker(mLock);
        mPending.reserve(16);
    }
    mThread = std::thread(&ControlEventSender::run, this);
}

ControlEventSender::~ControlEventSender() {
    stop();
}

void ControlEventSender::setService(const sp<ICameraDesktop>& service) {
    uvcbridge::MutexLocker locker(mLock);
    mService = service;
    mWake.notifyOne();
}

void ControlEventSender::post(const char* name, int32_t value) {
    uvcbridge::MutexLocker locker(mLock);
    auto same = [name](const Pending& pending) { return strcmp(pending.name, name) == 0; };
    auto waiting = std::find_if(mPending.begin(), mPending.end(), same);
    if (waiting != mPending.end()) {
        waiting->value = value;
        return;
    }
    mPending.push_back({name, value});
    mWake.notifyOne();
}

void ControlEventSender::stop() {
    {
        uvcbridge::MutexLocker locker(mLock);
        mStopping = true;
        mWake.notifyOne();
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
    uvcbridge::MutexLocker locker(mLock);
    while (true) {
        mWake.wait(locker, [this]() REQUIRES(mLock) {
            return mStopping || (mService != nullptr && !mPending.empty());
        });
        if (mStopping) return;
        const Pending next = mPending.front();
        mPending.erase(mPending.begin());
        const sp<ICameraDesktop> service = mService;
        locker.unlock();

        // The camera's answer tells nothing: the value stands whether or not it took it.
        Return<void> status = service->sendCommand(protocol::kStreamEventSlot,
                                                   hidl_string(eventText(next.name, next.value)),
                                                   [](const hidl_string&) {});
        if (!status.isOk()) {
            ALOGE("%s: Failed during binder call, isDead %d", "set-control",
                  status.isDeadObject() ? 1 : 0);
        }
        locker.lock();
    }
}

}  // namespace android
