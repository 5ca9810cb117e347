#pragma once

// A host's link that notes, for each frame taken, the V4L2 timestamp the daemon queued it with
// and the CLOCK_MONOTONIC time at which the host received it. The hosts keep neither.

#include <cstdint>
#include <memory>
#include <mutex>

#include <uvcemu/GadgetLink.h>

namespace uvcsim {

struct FrameTimes {
    bool valid = false;
    uint32_t sequence = 0;   // the driver's
    int64_t queuedUs = 0;    // the buffer's timestamp: the frame's time, the camera's tick
    int64_t receivedUs = 0;  // CLOCK_MONOTONIC when the frame arrived
};

int64_t monotonicUs();

class RecordingLink : public uvcemu::GadgetLink {
public:
    explicit RecordingLink(std::shared_ptr<uvcemu::GadgetLink> link) : mLink(std::move(link)) {}

    // The times of the last frame taken.
    FrameTimes lastFrame() const;

    uvcemu::LinkDescription describe() const override { return mLink->describe(); }
    uvcemu::LinkStatus connect(std::chrono::milliseconds timeout) override {
        return mLink->connect(timeout);
    }
    void disconnect() override { mLink->disconnect(); }
    uvcemu::ControlReply controlRequest(const usb_ctrlrequest& setup,
                                        const std::vector<uint8_t>& data,
                                        std::chrono::milliseconds timeout) override {
        return mLink->controlRequest(setup, data, timeout);
    }
    uvcemu::LinkStatus setInterface(uint8_t interface, uint8_t altSetting,
                                    std::chrono::milliseconds timeout) override {
        return mLink->setInterface(interface, altSetting, timeout);
    }
    uvcemu::LinkFrame takeFrame(std::chrono::milliseconds timeout) override;

private:
    const std::shared_ptr<uvcemu::GadgetLink> mLink;
    mutable std::mutex mLock;  // guards mLast
    FrameTimes mLast;
};

}  // namespace uvcsim
