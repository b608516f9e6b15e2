// daemon/main.cpp -- the miranteld process entry point.
#include <string>
#include <vector>

#include "daemon/startup.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
    return mirantel::daemon::run_process(args);
}
