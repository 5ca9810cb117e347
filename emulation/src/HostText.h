#pragma once

// Readable names of control requests for the hosts' failure texts.

#include <linux/usb/ch9.h>

#include <string>

#include <uvcemu/UsbHost.h>

namespace uvcemu {

std::string requestName(uint8_t request);
// "GET_CUR(probe)", "SET_CUR(commit)", "GET_INFO(entity 2, selector 2)" and the like.
std::string describeRequest(const usb_ctrlrequest& setup);
// A host's result for a transfer that ended so: `what` and how it failed.
HostResult fromLink(LinkStatus status, const std::string& what);

}  // namespace uvcemu
