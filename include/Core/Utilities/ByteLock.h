#pragma once

// A lock on one byte of a file shared between processes: an open-file lock, so
// it belongs to the descriptor (not the process) and the system drops it when
// the descriptor's last holder ends.

#include <fcntl.h>
#include <sys/types.h>

namespace Hexlume {

/// Sets (F_RDLCK, F_WRLCK) or clears (F_UNLCK) the lock on `byte` of `fd`
/// without waiting; false when another descriptor holds a conflicting one.
inline bool set_byte_lock(int fd, short type, off_t byte)
{
    struct flock request {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &request) == 0;
}

} // namespace Hexlume
