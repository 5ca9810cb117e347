#pragma once

// Anything the controller's poll loop waits on: one descriptor, and one handler that the loop
// calls with the kind of readiness it saw.

#include <cstdint>

namespace android {

class PollableDev {
public:
    // The readiness the poll loop reports; 0 and 1 carry no meaning.
    enum PENDING_DATA_TYPE {
        PENDING_READ = 2,    // in the read set
        PENDING_WRITE = 3,   // in the write set (a streaming UVC node)
        PENDING_EXCEPT = 4,  // in the exceptional set (V4L2 events pending)
    };

    virtual ~PollableDev() = default;

    // 0 when the data was handled, non-zero (a negative errno value or -1) when that failed.
    virtual int32_t handlePendingData(PENDING_DATA_TYPE type) = 0;

    // The descriptor to poll; -1 while nothing is open. The owner reads it to build its sets.
    int32_t fd = -1;
};

}  // namespace android
