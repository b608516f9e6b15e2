#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/config.h"
#include "testkit/process_runner.h"
#include "testkit/temp_dir.h"

namespace mirantel {
namespace {

namespace fs = std::filesystem;

const std::string shutdown_line = "Shutting down MIRANTEL server...\n";

// Loopback only, no discovery, no probe, no TCP: nothing reaches a real network.
std::vector<std::string> quiet_args(const std::string& home) {
    // Port 0 lets the system pick a free UDP port, so a run does not depend on a fixed port being
    // unused. Tests append their own options to this list.
    return {"--home", home, "--advertise-lan", "off", "--listen-udp", "127.0.0.1:0", "--listen-tcp", "off",
            "--health-bind", "off"};
}

// Standard output of a run that started and stopped: the banner, then the shutdown line.
void expect_banner_then_shutdown(const std::string& out) {
    // Position 0 pins the rule of 60 equals signs to the very start of the output.
    EXPECT_EQ(out.rfind(std::string(60, '=') + "\n", 0), 0u) << out;
    // The two lines are searched as one string, so nothing may be printed between the Ctrl+C hint
    // and the shutdown line.
    EXPECT_NE(out.find("  Press Ctrl+C to stop gracefully.\n" + shutdown_line), std::string::npos) << out;
}

// Starts the server, waits until its console reports SERVER_START (by then `ready_file` must
// exist), sends the signals and collects the result.
test::RunResult run_and_stop(const std::vector<std::string>& args, const std::string& ready_file,
                             std::vector<int> signals, const test::RunOptions& options = {}) {
    test::Child child(args, options);
    // EXPECT is used because ASSERT needs a function returning void. After a failure the signals
    // are still sent and the child is still collected.
    EXPECT_TRUE(child.wait_for_err("SERVER_START")) << child.err_so_far();
    EXPECT_TRUE(fs::exists(ready_file)) << child.err_so_far();
    // Signals go out back to back, without waiting for the server to react to the previous one.
    for (int sig : signals) child.signal(sig);
    return child.finish();
}

// The extra options are added after the quiet ones. json_console tells whether standard error must
// begin with an opening brace.
struct StopCase {
    const char* label;
    int signal;
    std::vector<std::string> extra;
    bool json_console;
};

// The padded upper-case value " JSON " must be accepted as the JSON format. The log file is JSON
// in all three cases, whatever the console format is.
TEST(Lifecycle, StopSignalShutsDownGracefullyAndLogsServerStop) {
    const std::vector<StopCase> cases = {
        {"SIGTERM", SIGTERM, {}, false},
        {"SIGINT with a JSON console", SIGINT, {"--log-format", " JSON "}, true},
        {"SIGHUP", SIGHUP, {}, false},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        auto args = quiet_args(dir.file("home"));
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run_and_stop(args, dir.file("home/logs/server.jsonl"), {c.signal});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        expect_banner_then_shutdown(r.out);
        const std::string log = dir.read("home/logs/server.jsonl");
        EXPECT_NE(log.find("\"code\":\"SERVER_STOP\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"msg\":\"graceful\""), std::string::npos) << log;
        // A final newline shows that the last record was written out to its end before the process
        // exited.
        EXPECT_EQ(log.back(), '\n');
        EXPECT_NE(r.err.find("SERVER_STOP"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.front() == '{', c.json_console) << r.err;
    }
}

// Two SIGINTs may merge into one while the first is pending; SIGTERM is a different signal and
// stays pending separately.
TEST(Lifecycle, SecondSignalDoesNotStartASecondShutdown) {
    test::TempDir dir;
    auto r = run_and_stop(quiet_args(dir.file("home")), dir.file("home/logs/server.jsonl"), {SIGINT, SIGINT, SIGTERM});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_banner_then_shutdown(r.out);
    const std::string log = dir.read("home/logs/server.jsonl");
    // The first and the last match must be at the same position, so a second stop entry would fail
    // here.
    EXPECT_EQ(log.find("SERVER_STOP"), log.rfind("SERVER_STOP"));
}

TEST(Lifecycle, FirstRunCreatesConfigAndKeyAndLaterRunsKeepThem) {
    test::TempDir dir;
    test::RunOptions options;
    options.cwd = dir.path();
    // A relative home is relative to the working directory.
    auto first = run_and_stop(quiet_args("rel/home"), dir.file("rel/home/logs/server.jsonl"), {SIGTERM}, options);
    ASSERT_EQ(first.exit_status, 0) << first.err;
    EXPECT_EQ(dir.read("rel/home/config.json"), std::string(default_config_text));
    struct stat st{};
    ASSERT_EQ(stat(dir.file("rel/home/miranteld.key").c_str(), &st), 0);
    // The mask keeps only the permission bits: the key must be readable and writable by its owner
    // and closed to everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);
    const std::string key = dir.read("rel/home/miranteld.key");

    // Without this the log of the first run would satisfy the ready-file check, and the second run
    // would not have to create its own.
    fs::remove_all(dir.file("rel/home/logs"));
    auto second = run_and_stop(quiet_args("rel/home"), dir.file("rel/home/logs/server.jsonl"), {SIGTERM}, options);
    ASSERT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(dir.read("rel/home/miranteld.key"), key);
    EXPECT_EQ(dir.read("rel/home/config.json"), std::string(default_config_text));
}

// Key writes go through temporary files with a random-looking suffix. A start may delete such a
// file only when it is old enough, judged by its file times.
TEST(Lifecycle, StartRemovesOnlyOldLeftoverKeyCopies) {
    test::TempDir dir;
    const std::string stale = "home/.miranteld.key.tmp.00112233445566aa";
    const std::string fresh = "home/.miranteld.key.tmp.00112233445566bb";
    dir.write(stale, std::string(64, '\x11'));
    dir.write(fresh, std::string(64, '\x22'));
    // The two entries are the access time and the modification time; both move back 120 seconds.
    // The other file keeps its current time and so counts as young.
    const timespec two_minutes_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
    // The test stops here on failure, since the stale file would otherwise look as young as the
    // fresh one.
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file(stale).c_str(), two_minutes_ago, 0), 0);

    auto r = run_and_stop(quiet_args(dir.file("home")), dir.file("home/logs/server.jsonl"), {SIGTERM});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir.file(stale)));
    EXPECT_EQ(dir.read(fresh), std::string(64, '\x22')) << "a younger file may be another start's write in flight";
}

TEST(Lifecycle, NoLogFileAndExplicitConfigKeepTheKeyInTheHome) {
    test::TempDir dir;
    dir.write("elsewhere/settings.json", "{\"log_level\": \"debug\"}");
    auto args = quiet_args(dir.file("home"));
    args.insert(args.end(), {"--config", dir.file("elsewhere/settings.json"), "--no-log-file"});
    // With --no-log-file there is no server.jsonl to wait for, so the key file serves as the ready
    // file.
    auto r = run_and_stop(args, dir.file("home/miranteld.key"), {SIGTERM});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    expect_banner_then_shutdown(r.out);
    EXPECT_NE(r.err.find("SERVER_STOP"), std::string::npos) << r.err;   // the console still logs
    EXPECT_FALSE(fs::exists(dir.file("home/logs")));
    EXPECT_FALSE(fs::exists(dir.file("home/config.json")));   // the explicit file replaces it
    EXPECT_FALSE(fs::exists(dir.file("elsewhere/miranteld.key")));
}

// One failing start: prepare sets up the directory before the launch, and extra is appended to the
// quiet options. The lambdas in the table capture nothing, which is what lets them convert to a
// plain function pointer.
struct FatalCase {
    const char* label;
    void (*prepare)(const test::TempDir& dir);
    std::vector<std::string> extra;
    std::string err;   // with {home} standing for the home path; prefix match when it ends in "..."
};

// A bad name is reported differently by origin: from the command line as an invalid server name,
// from the file as an invalid config with its path. The 26-letter name breaks the limit of 24. In
// the file case the JSON escape comes back as its three UTF-8 bytes, and the literal is split
// before b because b would otherwise be read as another hex digit.
TEST(Lifecycle, StartUpErrorsTakeTheFatalPath) {
    const std::vector<FatalCase> cases = {
        {"key is a directory", [](const test::TempDir& d) { fs::create_directories(d.file("home/miranteld.key")); }, {},
         "FATAL: key storage error: refusing to read symlink/reparse point or non-regular key file\n"},
        {"key is too short", [](const test::TempDir& d) { d.write("home/miranteld.key", "short"); }, {},
         "FATAL: key storage error: corrupt miranteld.key (expected 64 bytes)\n"},
        {"blank name on the command line", [](const test::TempDir&) {}, {"--name", "   "},
         "FATAL: invalid server name: InvalidName(\"name must not be empty\")\n"},
        {"name too long after NFKC", [](const test::TempDir&) {}, {"--name", "abcdefghijklmnopqrstuvwxyz"},
         "FATAL: invalid server name: InvalidName(\"name exceeds 24 characters\")\n"},
        {"bad name in the file", [](const test::TempDir& d) { d.write("home/config.json", "{\"name\": \"a\\u200bb\"}"); }, {},
         "FATAL: invalid config {home}/config.json: invalid name \"a\xE2\x80\x8B" "b\": InvalidName(\"name contains forbidden control, zero-width, or bidi characters\")\n"},
        {"home is a file", [](const test::TempDir& d) { d.write("home", "x"); }, {},
         "FATAL: failed to create config directory {home}: ..."},
        {"logs is a file", [](const test::TempDir& d) { d.write("home/logs", "x"); }, {},
         "FATAL: failed to initialize logger: ..."},
    };
    for (const FatalCase& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        c.prepare(dir);
        auto args = quiet_args(dir.file("home"));
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // No signal is sent here: the process has to end by itself.
        auto r = test::run_miranteld(args);
        EXPECT_EQ(r.exit_status, 1);
        // Empty standard output shows that the failure came before the banner.
        EXPECT_EQ(r.out, "");
        std::string expected = c.err;
        // The home path differs per run, so the six characters of {home} are replaced by the real
        // path at run time.
        if (auto at = expected.find("{home}"); at != std::string::npos) expected.replace(at, 6, dir.file("home"));
        if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
            // Dropping the three dots leaves the fixed prefix; what follows it in the real message
            // is not compared.
            expected.resize(expected.size() - 3);
            EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
            // The first newline must be the last character, so the message is exactly one line
            // even where its ending is unknown.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        } else {
            EXPECT_EQ(r.err, expected);
        }
    }
}

// Reads `fd` into `text` until it holds `marker` or the writer closes (at most 20 s).
void read_until(int fd, std::string& text, std::string_view marker) {
    // The whole text is searched on each turn, so a marker split across two reads is still found.
    // The limit is 400 turns of at most 50 ms, or 20 seconds; a turn that brings data also uses
    // one up.
    for (int i = 0; i < 400 && text.find(marker) == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
}

// Reads `fd` into `text` until the writer closes it (true) or 20 s have passed (false). The child
// alone holds the write end, so end of file means it has exited.
bool read_to_end(int fd, std::string& text) {
    for (int i = 0; i < 400; ++i) {
        pollfd p{fd, POLLIN, 0};
        // poll also reports a closed pipe, so the read then returns 0 and the function ends
        // without using up the remaining turns.
        if (poll(&p, 1, 50) > 0) {
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return true;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    return false;
}

// Started in a terminal window of its own (session leader, terminal on standard input), a fatal
// error waits for Enter so the message can be read before the window closes.
TEST(Lifecycle, FatalErrorInOwnConsoleWaitsForEnter) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
    // itself.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a buffer that later calls may overwrite, so the name is copied, and this is
    // done before the fork.
    std::string slave_name = ptsname(master);
    int err_pipe[2];
    // Close-on-exec removes both original pipe ends from the started server. The copy that dup2
    // puts on descriptor 2 does not inherit the flag, so standard error is the server's only write
    // end.
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    // The array is built before the fork, so the child only has to make system calls. execv needs
    // the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(MIRANTELD_PATH), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        // The new session has no controlling terminal yet, which is why the open that follows can
        // provide one. This order matters.
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);   // becomes the controlling terminal
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(err_pipe[1], 2);
        execv(MIRANTELD_PATH, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffers copied from the
        // test process, and 127 cannot pass for the expected status 1.
        _exit(127);
    }
    // While the parent kept this end open, the pipe would never report end of file and read_to_end
    // would run into its time limit.
    close(err_pipe[1]);

    std::string err;
    const std::string prompt = "\nPress Enter to close...\n";
    read_until(err_pipe[0], err, prompt);
    EXPECT_EQ(err, "FATAL: invalid --port: 0 (expected 1..=65535)\n" + prompt);
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still running, so it really is waiting
    // after the prompt.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "exited without waiting for Enter";

    // Bytes written to the master side arrive as keyboard input on the slave side, so this is the
    // Enter key.
    ASSERT_EQ(write(master, "\n", 1), 1);
    bool exited = read_to_end(err_pipe[0], err);
    // A hung child is killed first, because the blocking waitpid below would otherwise never
    // return.
    if (!exited) kill(pid, SIGKILL);
    EXPECT_TRUE(exited) << "still running after Enter";
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(err, "FATAL: invalid --port: 0 (expected 1..=65535)\n" + prompt);   // nothing more after Enter
    close(err_pipe[0]);
    close(master);
}

// Under a service manager the process leads its own session, but standard input is /dev/null:
// a fatal error neither prompts nor waits, so the unit fails (and restarts) instead of hanging.
TEST(Lifecycle, FatalErrorAsAServiceReturnsAtOnce) {
    int err_pipe[2];
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    std::vector<char*> argv{const_cast<char*>(MIRANTELD_PATH), const_cast<char*>("--port"), const_cast<char*>("0"), nullptr};

    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        // /dev/null is not a terminal, and this is the condition that must suppress the wait.
        dup2(null, 0);
        dup2(null, 1);
        dup2(err_pipe[1], 2);
        execv(MIRANTELD_PATH, argv.data());
        _exit(127);
    }
    close(err_pipe[1]);

    std::string err;
    // Reads up to end of file without sending any input, so a process that waits for Enter would
    // show up as a timeout.
    bool exited = read_to_end(err_pipe[0], err);
    if (!exited) kill(pid, SIGKILL);
    EXPECT_TRUE(exited) << "still running after the fatal error";
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(err, "FATAL: invalid --port: 0 (expected 1..=65535)\n");
    close(err_pipe[0]);
}

TEST(Lifecycle, FatalErrorFromAScriptReturnsAtOnce) {
    // Standard input is not a terminal here: no prompt, no wait.
    auto r = test::run_miranteld({"--port", "0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "FATAL: invalid --port: 0 (expected 1..=65535)\n");
}

}  // namespace
}  // namespace mirantel
