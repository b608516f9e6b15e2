/*
 * Runs a thread that turns queued events into console and log-file lines. start_logger opens the
 * file, builds the logger and starts the thread, which sleeps on the queue, writes what has
 * gathered as one batch and adds a line for newly lost events. A stop request, or the release of
 * the last logger handle outside the thread, ends that loop; the queue is then closed and drained
 * before the file closes.
 */
#include "server/logging.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "proto/diag_format.h"
#include "proto/diag_queue.h"
#include "server/log_wait.h"

namespace mirantel::logging {

struct LogWriter::Shared {
    std::atomic<std::uint8_t> stop{0};
    // Holds the queue and not the logger: another logger reference here would keep run() from
    // seeing a use count of 1.
    std::shared_ptr<diag::EventQueue> queue;   // to wake the writer when the stop comes
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool paused = false;

    void wait_while_paused() {
        std::unique_lock<std::mutex> lock(gate_mutex);
        gate.wait(lock, [this] { return !paused; });
    }
};

namespace {

// The longest the writer sleeps when no event comes. A stop request wakes it; this only bounds
// how late it notices one that came just before it went to sleep.
constexpr std::chrono::microseconds writer_wait{1'000'000};
constexpr std::string_view writer_thread_name = "miranteld-log";

// The writer thread's state: it alone owns the file sink and the line buffers.
class Writer {
public:
    Writer(diag::LoggerHandle logger, std::shared_ptr<LogWriter::Shared> shared, FileSink sink,
           LogFormat console_format, WriterHooks hooks)
        : logger_(std::move(logger)), queue_(logger_->queue), shared_(std::move(shared)),
          sink_(std::move(sink)), console_format_(console_format), hooks_(std::move(hooks)) {
        json_.reserve(diag::json_buffer_initial);
        text_.reserve(diag::text_buffer_initial);
        warn_ = [this](const std::string& line) { console(line); };
    }

    // The stop flag is tested after a wait, so a stop set early still allows one batch. Nothing
    // here wakes the thread when the last outside handle goes; it finds out when its wait ends.
    void run() {
        shared_->wait_while_paused();
        diag::DiagEvent event;
        do {
            if (wait_pop(*queue_, event, writer_wait)) write_batch(event);
            // Only the writer's own reference left: nobody can emit any more.
            if (logger_.use_count() == 1) break;
        } while (shared_->stop.load() == 0);

        // Closing comes first because the drain ends only when the queue is empty with no claims
        // pending, which needs new events shut out.
        queue_->close();
        bool first = true;
        std::uint64_t first_ts = 0;
        drain_after_close(*queue_, [&](const diag::DiagEvent& ev) {
            if (first) first_ts = ev.ts_us;
            first = false;
            write_event(ev);
        });
        report_drops(first_ts);
        sink_.close();
    }

private:
    void write_batch(const diag::DiagEvent& first) {
        write_event(first);
        diag::DiagEvent event;
        while (queue_->try_pop(event)) write_event(event);
        report_drops(first.ts_us);
    }

    // Lost events are reported directly, past the queue and the level filter.
    void report_drops(std::uint64_t batch_ts) {
        // `dropped` is a running total. With 5 already reported and 12 now, the event carries 7
        // new losses and the total 12, and the next report counts from 12.
        const std::uint64_t total = logger_->dropped.load();
        if (total <= reported_drops_) return;
        diag::DiagEvent ev = diag::make_event(0, LogLevel::warn, diag::Domain::srv,
                                              diag::EventCode::LOG_DROPPED, 0,
                                              total - reported_drops_, total, "queue_full");
        ev.ts_us = batch_ts;
        // This event skips the queue, so it draws its own number from the shared counter;
        // fetch_add returns the old value, so 41 gives 42.
        ev.seq = logger_->seq_counter.fetch_add(1) + 1;
        reported_drops_ = total;
        write_event(ev);
    }

    void write_event(const diag::DiagEvent& ev) {
        const std::int64_t wall = hooks_.wall_clock ? hooks_.wall_clock() : platform::wall_clock_us();
        // A closed sink still gets its lines, since write_line is where a failed roll-over is
        // tried again; only `none` means no file.
        const bool to_file = sink_.state() != SinkState::none;
        const bool json_console = console_format_ == LogFormat::json;
        if (to_file || json_console) diag::format_json_line(ev, wall, json_);
        if (!json_console) diag::format_text_line(ev, wall, text_);
        if (to_file) sink_.write_line(json_, warn_);
        console(json_console ? json_ : text_);
    }

    void console(const std::string& line) {
        if (hooks_.console) {
            hooks_.console(line);
        } else {
            write_stderr_locked(line);
        }
    }

    // Must stay declared before queue_, whose initializer reads logger_->queue.
    diag::LoggerHandle logger_;
    std::shared_ptr<diag::EventQueue> queue_;
    std::shared_ptr<LogWriter::Shared> shared_;
    FileSink sink_;
    LogFormat console_format_;
    WriterHooks hooks_;
    // Captures `this`, so a Writer must stay at one address; start_logger keeps it in a
    // shared_ptr.
    WarningSink warn_;
    std::string json_;
    std::string text_;
    std::uint64_t reported_drops_ = 0;
};

platform::Result<FileSink> open_log_dir(const std::string& dir, std::uint64_t max_bytes) {
    if (auto st = platform::make_directories(dir); !st) {
        return platform::Error{st.error().code, dir + ": " + st.error().text};
    }
    return FileSink::open(dir, std::string(log_base_name), max_bytes, log_file_count);
}

}  // namespace

LogWriter::LogWriter(std::shared_ptr<Shared> shared, std::thread thread) noexcept
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

// Destroying a std::thread that is still joinable would terminate the process, so the join must
// happen here. After stop_logger both calls are harmless.
LogWriter::~LogWriter() {
    request_stop();
    join();
}

void LogWriter::request_stop() noexcept {
    // The flag is set before the wake, so the woken writer finds it when it tests the loop
    // condition.
    shared_->stop.store(1);
    if (shared_->queue) shared_->queue->wake_consumer();
}

void LogWriter::resume() noexcept {
    {
        // Changing `paused` under the mutex keeps the writer from missing the notify between its
        // test and its sleep.
        std::lock_guard<std::mutex> lock(shared_->gate_mutex);
        shared_->paused = false;
    }
    shared_->gate.notify_all();
}

void LogWriter::join() noexcept {
    // A writer still held at its start gate could never see the stop flag.
    resume();
    if (thread_.joinable()) thread_.join();
}

platform::Result<StartedLogger> start_logger(LogLevel max_level, LogFormat console_format,
                                             std::optional<std::string> log_dir,
                                             const diag::DigestSalt& digest_salt,
                                             WriterHooks hooks) {
    FileSink sink;
    if (log_dir) {
        // The file is opened before any thread exists, so a failure here has nothing to stop.
        // hooks.max_bytes is read before hooks is moved into the Writer.
        auto opened = open_log_dir(*log_dir, hooks.max_bytes);
        if (!opened) return opened.error();
        sink = std::move(*opened);
    }
    diag::LoggerHandle logger = diag::make_logger(max_level, digest_salt);
    auto shared = std::make_shared<LogWriter::Shared>();
    shared->paused = hooks.start_paused;
    shared->queue = logger->queue;
    auto writer = std::make_shared<Writer>(logger, shared, std::move(sink), console_format,
                                           std::move(hooks));
    std::thread thread;
    try {
        // The lambda's copy of `writer` keeps the Writer alive until the thread ends, independent
        // of LogWriter.
        thread = platform::start_named_thread(std::string(writer_thread_name),
                                              [writer] { writer->run(); });
    } catch (const std::system_error& e) {
        return platform::Error{e.code().value(), std::string("cannot start the log writer: ") + e.what()};
    }
    return StartedLogger{std::move(logger), std::make_unique<LogWriter>(shared, std::move(thread))};
}

void stop_logger(LogWriter& writer) noexcept {
    writer.request_stop();
    writer.join();
}

}  // namespace mirantel::logging
