/*
 * Takes the process from its arguments to its exit status. run_process settles the options and
 * home directory, start_server turns them into a RunningServer holding configuration, identity and
 * logger, and the runtime is then started from these and moved into the same object. The main
 * thread waits on the platform's stop flag, after which graceful_shutdown takes the object apart.
 * Start-up errors travel back as results and end in fatal, which supplies exit status 1.
 */
#include "daemon/startup.h"

#include "proto/crypto.h"

#include "daemon/banner.h"
#include "daemon/command_line.h"
#include "daemon/firewall.h"
#include "daemon/usage.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "proto/crypto.h"
#include "proto/diag.h"
#include "server/config.h"
#include "server/key_file.h"
#include "server/log_console.h"
#include "server/log_file.h"

namespace mirantel::daemon {
namespace {

constexpr std::string_view log_dir_name = "logs";

platform::Error failure(std::string text) { return platform::Error{0, std::move(text)}; }

platform::Result<FileConfig> read_configuration(const CommandLineOptions& command_line, const DataHome& home) {
    // An explicit --config file is never created; a missing one is an error.
    if (command_line.config_path) return load_config(*command_line.config_path);
    return load_or_create_config(home.path);
}

// Makes the home directory itself, because an explicit --config file bypasses
// load_or_create_config and the directory may not exist yet. An empty path skips that step and is
// cleaned as ".", the working directory. The clean-up result is ignored, so failing to remove old
// files does not stop the start.
platform::Result<LoadedKey> read_key(const DataHome& home) {
    if (!home.path.empty()) {
        if (platform::Status made = platform::make_directories(home.path); !made) return made.error();
    }
    // A first start killed between writing and renaming leaves a whole private key in a
    // temporary file; nothing else ever removes it.
    static constexpr std::string_view ours[] = {key_file_name, config_file_name};
    (void)platform::remove_stale_temporaries(home.path.empty() ? "." : home.path, ours, platform::wall_clock_us());
    return load_or_create_key(home.path);
}

// An absent log_dir is how file logging is switched off. The random salt is needed in either case,
// so a failing random source ends start-up even with --no-log-file.
platform::Result<logging::StartedLogger> start_log(const MergedOptions& options, const DataHome& home) {
    std::optional<std::string> log_dir;
    if (options.log_file) log_dir = platform::join_path(home.path, log_dir_name);
    diag::DigestSalt salt{};
    if (!platform::os_random(salt)) return failure("CSPRNG failed");
    auto started = logging::start_logger(options.log_level, options.log_format, log_dir, salt);
    // Runs before the result is looked at, so the local salt is erased whether or not the logger
    // started.
    crypto::wipe(salt);
    return started;
}

// Needs server.runtime to be set, as it is dereferenced unchecked. The local addresses are asked
// of the runtime and not copied from the options, which hold only what was requested.
BannerInputs banner_inputs(const RunningServer& server, const CommandLineOptions& command_line) {
    const Runtime& rt = *server.runtime;
    BannerInputs in;
    in.name = server.options.server.name;
    in.ed25519_public = rt.ed25519_public();
    in.x25519_public = rt.x25519_public();
    in.udp_local = rt.udp_local();
    in.tcp_local = rt.tcp_local();
    in.health_local = rt.health_local();
    in.lan_interfaces = rt.lan_interfaces();
    in.discovery = rt.discovery();
    in.public_address = server.options.public_address;
    in.home = server.home.path;
    in.portable = server.home.portable;
    in.config_path = command_line.config_path ? *command_line.config_path
                                              : platform::join_path(server.home.path, config_file_name);
    in.log_level = server.options.log_level;
    if (server.options.log_file) {
        // Has to name the same directory that start_log builds, or the banner would point to the
        // wrong place.
        in.log_file = platform::join_path(platform::join_path(server.home.path, log_dir_name),
                                          std::string(logging::log_base_name) + ".jsonl");
    }
    return in;
}

// The flag decides, not the wait's return, so a wait that ends early or times out after a second
// just goes round again.
void wait_for_stop() {
    while (platform::stop_requested().load() == 0) platform::wait_for_stop_request(wait_poll_us);
}

void pause_if_own_console() {
    if (!platform::is_only_console_process()) return;
    logging::write_stderr_locked(std::string(press_enter_prompt));
    platform::wait_for_enter();
}

}  // namespace

// The steps depend on each other: the merge needs the file, and the logger needs the merged level,
// format and file choice. The name is checked before read_key, so a bad name fails without a key
// being created. The runtime is left null for run_process to fill in.
platform::Result<RunningServer> start_server(const CommandLineOptions& command_line, const DataHome& home) {
    RunningServer server;
    server.home = home;

    auto file = read_configuration(command_line, home);
    if (!file) return file.error();

    server.options = merge_options(*file, command_line, system_name_sources());
    if (platform::Status named = finalize_server_name(server.options.server); !named) return named.error();

    auto key = read_key(home);
    if (!key) return failure("key storage error: " + key.error().text);
    // Goes straight to standard error because the logger does not exist yet.
    if (key->warning) logging::write_stderr_locked("\tWARNING: " + *key->warning + "\n");
    server.identity = key->identity;

    auto logger = start_log(server.options, home);
    if (!logger) return failure("failed to initialize logger: " + logger.error().text);
    server.logger = std::move(*logger);
    return server;
}

// Writes without the logger, so it works at any stage of start-up. Returning the status lets
// callers write "return fatal(...)".
int fatal(const std::string& message) {
    logging::write_stderr_locked("FATAL: " + message + "\n");
    pause_if_own_console();
    return 1;
}

void graceful_shutdown(RunningServer& server) {
    platform::write_stdout(std::string(shutdown_line));
    // The runtime's threads are joined before SERVER_STOP so that it is the last event logged.
    if (server.runtime) {
        server.runtime->shutdown();
        server.runtime.reset();
    }
    // Has to come before stop_logger, since the writer is what carries queued events to the log.
    diag::emit(server.logger.logger, platform::monotonic_us(), LogLevel::info, diag::Domain::srv,
               diag::EventCode::SERVER_STOP, 0, 0, 0, "graceful");
    if (server.logger.writer) logging::stop_logger(*server.logger.writer);
    // Set last, so that code watching this flag sees it only after the runtime and log writer have
    // stopped.
    platform::shutdown_complete().store(1);
}

int run_process(std::span<const std::string> args) {
    // Cleared before the handler is installed; clearing it afterwards could erase a stop request
    // that had just arrived.
    platform::stop_requested().store(0);
    platform::prepare_console();
    // Without the handler a stop signal still ends the process, only less gracefully.
    (void)platform::install_stop_handler();
    platform::keep_system_awake();
    // Picks the fastest primitive forms for this processor and checks the digests exist.
    if (!crypto::crypto_init()) return fatal("failed to initialize the cryptographic libraries");

    auto parsed = parse_command_line(args);
    if (!parsed) return fatal(parsed.error().text);
    // Answered before the home directory is resolved, so --help works even where --portable would
    // fail.
    if (parsed->help) {
        platform::write_stdout(std::string(usage_text));
        return 0;
    }
    // Refers into parsed, which must therefore live until the function returns.
    const CommandLineOptions& command_line = parsed->options;

    auto home = resolve_data_home(command_line, system_home_environment());
    if (!home) return fatal(home.error().text);

    if (command_line.print_firewall_cmd) {
        auto text = firewall_output(command_line, *home, system_name_sources());
        if (!text) return fatal(text.error().text);
        platform::write_stdout(*text);
        return 0;
    }

    auto server = start_server(command_line, *home);
    if (!server) return fatal(server.error().text);

    auto runtime = Runtime::start(server->options.server, server->identity, server->logger.logger);
    if (!runtime) return fatal("failed to start server: " + runtime.error().text);
    server->runtime = std::move(*runtime);
    // A stop that came while starting is handed on at once; the wait below then ends too.
    if (platform::stop_requested().load() != 0) server->runtime->request_stop();
    // Built only now because banner_inputs reads the bound addresses and public keys from the
    // running runtime.
    platform::write_stdout(banner_text(banner_inputs(*server, command_line)));

    wait_for_stop();
    graceful_shutdown(*server);
    return 0;
}

}  // namespace mirantel::daemon
