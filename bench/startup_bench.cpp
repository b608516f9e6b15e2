// Start-up on an existing home: everything between the command line and the wait loop that
// runs in-process (config read, merge, name check, key load, logger start), and its parts.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "daemon/startup.h"
#include "proto/names.h"
#include "server/config.h"

namespace {

using namespace mirantel;

std::string make_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirantel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
}

void BM_StartServerExistingHome(benchmark::State& state) {
    const std::string home = make_home();
    daemon::CommandLineOptions options;
    options.advertise_lan = AdvertiseMode::off;
    daemon::DataHome data_home{home, false};
    {
        auto first = daemon::start_server(options, data_home);   // creates config.json and the key
        if (!first) state.SkipWithError(first.error().text.c_str());
        else logging::stop_logger(*first->logger.writer);
    }
    for (auto _ : state) {
        auto server = daemon::start_server(options, data_home);
        state.PauseTiming();
        if (!server) {
            state.SkipWithError(server.error().text.c_str());
            break;
        }
        logging::stop_logger(*server->logger.writer);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_StartServerExistingHome)->Unit(benchmark::kMicrosecond);

void BM_ParseDefaultConfig(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_config(default_config_text));
}
BENCHMARK(BM_ParseDefaultConfig);

void BM_ValidateName(benchmark::State& state) {
    const std::string name = "  Base\xE3\x80\x80 Camp \xEF\xBC\xA1  ";
    for (auto _ : state) benchmark::DoNotOptimize(validate_name(name));
}
BENCHMARK(BM_ValidateName);

}  // namespace
