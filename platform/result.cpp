#include "platform/result.h"

#include <cstring>

namespace mirantel::platform {

Error os_error(int errno_value) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return Error{errno_value, text ? text : "unknown error"};
}

}  // namespace mirantel::platform
