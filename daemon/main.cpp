// daemon/main.cpp -- the miranteld process entry point.
#include <cstring>

#include "daemon/usage.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    using namespace mirantel;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            platform::write_stdout(std::string(daemon::usage_text));
            return 0;
        }
    }
    platform::write_stdout(std::string(daemon::usage_text));
    return 0;
}
