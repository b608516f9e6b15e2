// The log writer thread: console and file lines, drops, start-up refusals, the final drain.
#include "server/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "proto/crypto.h"
#include "testkit/temp_dir.h"

namespace mirantel::logging {
namespace {

namespace fs = std::filesystem;
using diag::Domain;
using diag::EventCode;

constexpr std::int64_t wall_2026 = 1767323045678000;   // 2026-01-02T03:04:05.678Z

// Collects what the writer would print on standard error.
struct ConsoleCapture {
    // The writer thread appends lines while the test thread may read them, so both sides take this
    // lock.
    std::mutex m;
    std::vector<std::string> lines;
    // Returns a copy and leaves the lines in place, so a second call gives the earlier lines
    // again. Call it after stop_logger to be sure of having them all.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m);
        return lines;
    }
};

// The hook keeps a reference, so the console must outlive the writer. The fixed clock makes whole
// lines comparable. A paused writer takes nothing from the queue until resume(), which lets a test
// fill the queue without racing it.
WriterHooks capture_hooks(ConsoleCapture& console, bool paused = false) {
    WriterHooks hooks;
    hooks.console = [&console](const std::string& line) {
        std::lock_guard<std::mutex> lock(console.m);
        console.lines.push_back(line);
    };
    hooks.wall_clock = [] { return wall_2026; };
    hooks.start_paused = paused;
    return hooks;
}

// getline strips the newline, so it is put back to match the lines as written. A file that can't
// be opened gives an empty list, which the callers' size checks then report.
std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l + "\n");
    return out;
}

// The console is a member so that it outlives the writer, which each test holds in a local
// variable. A failed crypto_init in SetUp keeps the test body from running.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(crypto::crypto_init()); }
    test::TempDir home;
    // Neither of the two levels exists at first, so start_logger has to create the whole path.
    std::string logs() const { return home.path() + "/nested/logs"; }
    ConsoleCapture console;
};

TEST_F(LoggingTest, WritesFileAndTextConsoleLines) {
    auto started = start_logger(LogLevel::info, LogFormat::text, logs(), diag::DigestSalt{},
                                capture_hooks(console));
    ASSERT_TRUE(started) << started.error().text;
    auto& logger = started->logger;
    diag::emit(logger, 81234567, LogLevel::info, Domain::srv, EventCode::SERVER_START, 0, 4433, 4433, "online");
    // Below the chosen level, so it appears nowhere and uses up no sequence number: the warning
    // after it gets seq 2, not 3.
    diag::emit(logger, 81234568, LogLevel::debug, Domain::net, EventCode::HS_COOKIE_SENT, 0, 0, 0, "hidden");
    diag::emit(logger, 81234569, LogLevel::warn, Domain::net, EventCode::HS_REPLAY_DROP, 9, 0, 7, "a\"b");
    // Stopping drains the queue and waits for the writer, so the file and the console are complete
    // before they are read. The quote in the last message is escaped in the JSON line but not in
    // the text line, and a cid of 0 is left out of both.
    stop_logger(*started->writer);

    EXPECT_EQ(read_lines(logs() + "/server.jsonl"), (std::vector<std::string>{
        R"({"ts_us":81234567,"wall":"2026-01-02T03:04:05.678Z","lvl":"I","dom":"srv","seq":1,"code":"SERVER_START","a":4433,"b":4433,"msg":"online"})" "\n",
        R"({"ts_us":81234569,"wall":"2026-01-02T03:04:05.678Z","lvl":"W","dom":"net","seq":2,"code":"HS_REPLAY_DROP","cid":9,"a":0,"b":7,"msg":"a\"b"})" "\n"}));
    EXPECT_EQ(console.take(), (std::vector<std::string>{
        "03:04:05.678 [I] srv       SERVER_START           a=4433 b=4433 online\n",
        "03:04:05.678 [W] net       HS_REPLAY_DROP         cid=9 a=0 b=7 a\"b\n"}));
}

TEST_F(LoggingTest, FileAndConsoleLinesOfOneEventShareOneClockReading) {
    // A clock that moves on by a millisecond at every reading: a writer that read it once per
    // line instead of once per event would stamp the two lines differently.
    std::atomic<std::int64_t> clock{wall_2026};
    WriterHooks hooks = capture_hooks(console);
    // Each reading returns the old value and moves the clock on by 1000 microseconds. It is atomic
    // because the writer thread calls it.
    hooks.wall_clock = [&clock] { return clock.fetch_add(1000); };
    auto started = start_logger(LogLevel::info, LogFormat::text, logs(), diag::DigestSalt{}, std::move(hooks));
    ASSERT_TRUE(started);
    for (int i = 0; i < 3; ++i) {
        diag::emit(started->logger, i, LogLevel::info, Domain::srv, EventCode::STATS_SNAPSHOT, 0, 0, 0, "");
    }
    stop_logger(*started->writer);

    const auto file = read_lines(logs() + "/server.jsonl");
    const auto out = console.take();
    ASSERT_EQ(file.size(), 3u);
    ASSERT_EQ(out.size(), 3u);
    std::string previous;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string wall = nlohmann::json::parse(file[i])["wall"];
        // From "2026-01-02T03:04:05.678Z", twelve characters starting at index 11 give
        // "03:04:05.678", which is how a text console line begins.
        EXPECT_EQ(out[i].substr(0, 12), wall.substr(11, 12)) << i;
        EXPECT_NE(wall, previous) << i;   // the clock is read for every event
        previous = wall;
    }
}

TEST_F(LoggingTest, WriterThreadCarriesItsName) {
    std::promise<void> first_line;
    WriterHooks hooks;
    // A promise can be set only once and throws the second time, so the flag lets later lines
    // pass. The lambda owns the flag, hence mutable.
    hooks.console = [&first_line, done = false](const std::string&) mutable {
        if (!done) first_line.set_value();
        done = true;
    };
    auto started = start_logger(LogLevel::info, LogFormat::text, std::nullopt, diag::DigestSalt{},
                                std::move(hooks));
    ASSERT_TRUE(started);
    // Once a line came out, the thread is past its naming.
    diag::emit(started->logger, 1, LogLevel::info, Domain::srv, EventCode::SERVER_START, 0, 0, 0, "");
    first_line.get_future().wait();
    if (platform::running_under_wine() || !fs::is_directory("/proc/self/task")) {
        stop_logger(*started->writer);
        GTEST_SKIP() << "thread names are read from Linux's /proc (under Wine it shows Wine's own names)";
    }
    // Linux cuts thread names to 15 characters, and this one has 13, so it can be compared whole.
    // The count must end at exactly one, which also rules out that the name was given to the
    // calling thread or to several threads.
    int named = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named += name == "miranteld-log";
    }
    // Only now, as the thread's entry under /proc disappears when it ends.
    stop_logger(*started->writer);
    EXPECT_EQ(named, 1);
}

TEST_F(LoggingTest, NoLogFileMeansNoDirectoryAndJsonConsoleStillWorks) {
    auto started = start_logger(LogLevel::trace, LogFormat::json, std::nullopt, diag::DigestSalt{},
                                capture_hooks(console));
    ASSERT_TRUE(started);
    // With cid, a, b and the message all zero or empty, the JSON line leaves those fields out.
    diag::emit(started->logger, 1, LogLevel::trace, Domain::ui, EventCode::CONFIG_LOADED, 0, 0, 0, "");
    stop_logger(*started->writer);
    EXPECT_TRUE(fs::is_empty(home.path()));
    EXPECT_EQ(console.take(), (std::vector<std::string>{
        R"({"ts_us":1,"wall":"2026-01-02T03:04:05.678Z","lvl":"T","dom":"ui","seq":1,"code":"CONFIG_LOADED"})" "\n"}));
}

TEST_F(LoggingTest, OverflowBeforeTheWriterRunsEndsInOneDropLine) {
    auto started = start_logger(LogLevel::info, LogFormat::text, logs(), diag::DigestSalt{},
                                capture_hooks(console, /*paused=*/true));
    ASSERT_TRUE(started);
    // The queue holds 512 events and the paused writer removes none, so 600 - 512 = 88 are
    // dropped.
    for (int i = 0; i < 600; ++i) {
        diag::emit(started->logger, 1000 + i, LogLevel::info, Domain::srv, EventCode::STATS_SNAPSHOT, 0, 0, 0, "");
    }
    EXPECT_EQ(started->logger->dropped.load(), 88u);
    started->writer->resume();
    stop_logger(*started->writer);

    const auto lines = read_lines(logs() + "/server.jsonl");
    // The 512 queued events and one drop line after them.
    ASSERT_EQ(lines.size(), 513u);
    const auto last = nlohmann::json::parse(lines.back());
    EXPECT_EQ(last["code"], "LOG_DROPPED");
    EXPECT_EQ(last["lvl"], "W");
    EXPECT_EQ(last["dom"], "srv");
    EXPECT_EQ(last["a"], 88);
    EXPECT_EQ(last["b"], 88);
    EXPECT_EQ(last["msg"], "queue_full");
    // Dropped events use up sequence numbers too: 1 to 600 went to the emitted events, so the drop
    // line gets 601.
    EXPECT_EQ(last["seq"], 601);
    EXPECT_EQ(last["ts_us"], 1000);   // the first event of the batch
    EXPECT_FALSE(last.contains("cid"));
    // The last event kept is number 512, so a full queue turns away the newest events and keeps
    // the older ones.
    EXPECT_EQ(nlohmann::json::parse(lines[511])["seq"], 512);
}

TEST_F(LoggingTest, DropLineIgnoresTheLevelFilterAndReportsOnlyNewLosses) {
    auto started = start_logger(LogLevel::error, LogFormat::text, logs(), diag::DigestSalt{},
                                capture_hooks(console, /*paused=*/true));
    ASSERT_TRUE(started);
    auto& logger = started->logger;
    // Three more than the queue holds, and all at error level so that the filter lets them
    // through.
    for (int i = 0; i < 515; ++i) {
        diag::emit(logger, 5, LogLevel::error, Domain::srv, EventCode::OVERLOAD_DROP, 0, 0, 0, "");
    }
    started->writer->resume();
    stop_logger(*started->writer);
    const auto lines = read_lines(logs() + "/server.jsonl");
    // A drop line is a warning, which the error level would normally hide. If it went through the
    // filter, the file would end at 512 lines.
    ASSERT_EQ(lines.size(), 513u);
    EXPECT_EQ(nlohmann::json::parse(lines.back())["b"], 3);
}

TEST_F(LoggingTest, EveryEventEmittedBeforeStopReachesTheFile) {
    auto started = start_logger(LogLevel::info, LogFormat::text, logs(), diag::DigestSalt{},
                                capture_hooks(console));
    ASSERT_TRUE(started);
    auto logger = started->logger;
    std::vector<std::thread> threads;
    for (std::uint32_t t = 1; t <= 2; ++t) {
        threads.emplace_back([logger, t] {
            // Both threads together emit 400 events, and the final one makes 401. That is below
            // the 512 the queue holds, so nothing is dropped however late the writer runs.
            for (int i = 0; i < 200; ++i) {
                diag::emit(logger, i, LogLevel::info, Domain::net, EventCode::HS_OK, t, i, 0, "x");
            }
        });
    }
    // Joining first makes SERVER_STOP the last event queued, which the check on the file's last
    // line relies on.
    for (auto& th : threads) th.join();
    diag::emit(logger, 9, LogLevel::info, Domain::srv, EventCode::SERVER_STOP, 0, 0, 0, "graceful");
    stop_logger(*started->writer);

    const auto lines = read_lines(logs() + "/server.jsonl");
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(logger->dropped.load(), 0u);
    EXPECT_NE(lines.back().find(R"("code":"SERVER_STOP","msg":"graceful")"), std::string::npos);
    // One slot per number, with index 0 unused. As there are 401 lines, all in the range 1 to 401
    // and without a repeat, every number occurs exactly once. Rising order is not asked for, since
    // two threads emit at the same time.
    std::vector<bool> seen(402, false);
    for (const auto& l : lines) {
        const int seq = nlohmann::json::parse(l)["seq"];
        ASSERT_GE(seq, 1);
        ASSERT_LE(seq, 401);
        EXPECT_FALSE(seen[seq]) << seq;
        seen[seq] = true;
    }
    // Emitting after the writer has gone neither blocks nor counts.
    diag::emit(logger, 10, LogLevel::info, Domain::srv, EventCode::SERVER_STOP, 0, 0, 0, "late");
    EXPECT_EQ(logger->dropped.load(), 0u);
}

TEST_F(LoggingTest, SymlinkAsActiveFileFailsStart) {
    // The directory is created here and not by start_logger, because the link has to be in place
    // before the log is opened.
    fs::create_directories(logs());
    home.write("elsewhere", "keep\n");
    // The overload with an error code turns a failed link into a skipped test; the other one would
    // throw.
    std::error_code made;
    fs::create_symlink(home.file("elsewhere"), logs() + "/server.jsonl", made);
    // Windows makes links only with a privilege or in developer mode, Wine not at all.
    if (made) GTEST_SKIP() << "this system made no symbolic link: " << made.message();
    auto started = start_logger(LogLevel::info, LogFormat::text, logs(), diag::DigestSalt{},
                                capture_hooks(console));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "refusing to write log to symlink/reparse point or non-regular file");
    EXPECT_EQ(home.read("elsewhere"), "keep\n");
}

TEST_F(LoggingTest, UncreatableLogDirectoryFailsStart) {
    // A regular file in the middle of the path stops the directory from being created whatever
    // rights the test runs with, unlike a directory made read-only.
    home.write("file", "x");
    auto started = start_logger(LogLevel::info, LogFormat::text, home.file("file") + "/logs",
                                diag::DigestSalt{}, capture_hooks(console));
    ASSERT_FALSE(started);
    // The message must name the path, so that the user can see which directory was meant.
    EXPECT_NE(started.error().text.find(home.file("file")), std::string::npos) << started.error().text;
}

TEST_F(LoggingTest, RollOverWarningGoesToTheConsoleOnceAndConsoleLinesContinue) {
    WriterHooks hooks = capture_hooks(console, /*paused=*/true);
    // One of these lines takes 127 bytes in the file, so four fit (508 bytes) and the fifth needs
    // a roll-over.
    hooks.max_bytes = 600;   // a few lines per file
    auto started = start_logger(LogLevel::info, LogFormat::text, logs(), diag::DigestSalt{}, std::move(hooks));
    ASSERT_TRUE(started);
    // Placed after the start, which creates the log directory, and before resume(), so the
    // obstacle is there when the first line is written.
    fs::create_directory(logs() + "/server.rotating.jsonl");
    for (int i = 0; i < 20; ++i) {
        diag::emit(started->logger, i, LogLevel::info, Domain::srv, EventCode::STATS_SNAPSHOT, 0, 1, 2, "filler");
    }
    started->writer->resume();
    stop_logger(*started->writer);

    const auto out = console.take();
    int warnings = 0;
    int events = 0;
    for (const auto& l : out) {
        if (l.rfind("WARN: log rotation failed (pausing file growth at cap): ", 0) == 0) ++warnings;
        if (l.find("STATS_SNAPSHOT") != std::string::npos) ++events;
    }
    // Each of the 16 events from the fifth on fails to roll over, yet only the first failure is
    // reported. The console still gets all 20 events, as its output does not depend on the file.
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(events, 20);
    EXPECT_LE(fs::file_size(logs() + "/server.jsonl"), 600u);
    EXPECT_FALSE(fs::exists(logs() + "/server.1.jsonl"));
}

TEST_F(LoggingTest, WriterEndsByItselfWhenEveryLoggerHandleIsGone) {
    auto started = start_logger(LogLevel::info, LogFormat::text, logs(), diag::DigestSalt{},
                                capture_hooks(console));
    ASSERT_TRUE(started);
    diag::emit(started->logger, 1, LogLevel::info, Domain::srv, EventCode::SERVER_STOP, 0, 0, 0, "last");
    // This must be the last handle: a copy kept anywhere in the test would leave the queue open,
    // and the join below would never return. The event already queued is still written before the
    // writer ends.
    started->logger.reset();
    started->writer->join();   // no stop flag: returns only because the senders are gone
    EXPECT_EQ(read_lines(logs() + "/server.jsonl").size(), 1u);
}

}  // namespace
}  // namespace mirantel::logging
