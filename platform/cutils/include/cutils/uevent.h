#pragma once

// The kernel's uevent netlink socket (NETLINK_KOBJECT_UEVENT).

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// A blocking, close-on-exec socket bound to the kernel's uevent multicast group, with a receive
// buffer of `buf_sz` bytes. With `passcred` the sender's credentials come with every message,
// which uevent_kernel_multicast_recv needs to accept it. Returns the descriptor, or -1 with errno
// set.
int uevent_open_socket(int buf_sz, bool passcred);

// Receives one message into `buffer`, at most `length` bytes of it. Only messages the kernel sent
// are accepted (netlink sender port 0, credentials of uid 0); anything else is read and dropped
// and answered as 0 with errno EIO. Returns the message's full length, which exceeds `length`
// when it was truncated, or -1 with errno set when the receive failed (EAGAIN on a non-blocking
// socket with nothing pending).
ssize_t uevent_kernel_multicast_recv(int socket, void* buffer, size_t length);

#ifdef __cplusplus
}
#endif
