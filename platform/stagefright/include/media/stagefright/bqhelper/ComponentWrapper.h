#pragma once

// The component a buffer source feeds: it takes frames for its codec buffer
// ids and hands the ids back when it is done with them.

#include <cstdint>

#include <ui/GraphicBuffer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

struct ComponentWrapper : public RefBase {
    // Takes the frame for codec buffer `bufferId`; `timestamp` is in
    // microseconds. The component owns `fenceFd` (or -1) from the call on,
    // whatever it returns. OK means it will hand `bufferId` back later.
    virtual status_t submitBuffer(int32_t bufferId, const sp<GraphicBuffer>& buffer,
                                  int64_t timestamp, int fenceFd) = 0;
    virtual status_t submitEos(int32_t bufferId) = 0;
    virtual void dispatchDataSpaceChanged(int32_t dataSpace, int32_t aspects,
                                          int32_t pixelFormat) = 0;

protected:
    ~ComponentWrapper() override = default;
};

}  // namespace android
