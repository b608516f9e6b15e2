// The rolling log files, driven line by line with a small size limit.
#include "server/log_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "testkit/temp_dir.h"

namespace mirantel::logging {
namespace {

namespace fs = std::filesystem;

// The limit is inclusive: a file of exactly 100 bytes stays as it is, and the next line is what
// makes it roll over.
constexpr std::uint64_t small_cap = 100;

// A 25-byte line carrying a tag, so four fill a file of 100 bytes exactly.
std::string line(char tag, int n) {
    std::string s = "{\"tag\":\"" + std::string(1, tag) + "\",\"n\":" + std::to_string(n) + "}";
    // For tag A and n 0 the text has 17 characters and gets 7 spaces. resize would also cut a
    // longer text, so n may have eight digits at most.
    s.resize(24, ' ');
    return s + "\n";
}

// Every test gets its own directory and its own list of warnings. The warning callback is handed
// over with each write_line call, so the list holds exactly what the sink reported for those
// lines.
class FileSinkTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::vector<std::string> warnings;
    WarningSink warn = [this](const std::string& w) { warnings.push_back(w); };

    FileSink open_sink(std::uint64_t count = log_file_count) {
        auto sink = FileSink::open(dir.path(), "server", small_cap, count);
        EXPECT_TRUE(sink) << (sink ? "" : sink.error().text);
        return std::move(*sink);
    }
    std::string read(const std::string& name) { return dir.read(name); }
    // symlink_status looks at the entry itself, so a dangling link counts as existing, where a
    // plain fs::exists on the path would follow it and say no.
    bool exists(const std::string& name) { return fs::exists(fs::symlink_status(dir.file(name))); }
    static std::string four(char tag) { return line(tag, 0) + line(tag, 1) + line(tag, 2) + line(tag, 3); }
    // On an empty or an exactly full file this ends with a full file again: a full one rolls over
    // at the first of the four lines, and the other three fit behind it.
    void fill(FileSink& sink, char tag) {
        for (int i = 0; i < 4; ++i) sink.write_line(line(tag, i), warn);
    }
};

TEST_F(FileSinkTest, RollsIntoNumberedFilesAndDropsTheOldest) {
    FileSink sink = open_sink();
    fill(sink, 'A');
    EXPECT_EQ(sink.size(), 100u);
    EXPECT_FALSE(exists("server.1.jsonl"));

    const char tags[] = {'B', 'C', 'D'};
    // B pushes A to server.1, C pushes A on to server.2, and D needs that place for B, so A is
    // gone: the default count covers three files, the active one included.
    for (char tag : tags) fill(sink, tag);   // each first line of a new tag rolls over once

    EXPECT_EQ(read("server.jsonl"), four('D'));
    EXPECT_EQ(read("server.1.jsonl"), four('C'));
    EXPECT_EQ(read("server.2.jsonl"), four('B'));
    EXPECT_FALSE(exists("server.3.jsonl"));
    EXPECT_FALSE(exists("server.rotating.jsonl"));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(sink.state(), SinkState::open);
}

TEST_F(FileSinkTest, DefaultLimitIsTwoMebibytesExactly) {
    auto opened = FileSink::open(dir.path());
    ASSERT_TRUE(opened);
    FileSink sink = std::move(*opened);
    const std::string kib = std::string(1023, 'k') + "\n";
    for (int i = 0; i < 2048; ++i) sink.write_line(kib, warn);   // 2,097,152 bytes: still fits
    EXPECT_EQ(sink.size(), log_max_bytes);
    EXPECT_FALSE(exists("server.1.jsonl"));
    // Two more bytes no longer fit, so the full file moves away first and the new one holds just
    // this line.
    sink.write_line("x\n", warn);
    EXPECT_EQ(fs::file_size(dir.file("server.1.jsonl")), log_max_bytes);
    EXPECT_EQ(read("server.jsonl"), "x\n");
}

TEST_F(FileSinkTest, FirstRollOverKeepsOldContentAndStartsWithTheNewLine) {
    dir.write("server.jsonl", std::string(90, 'x') + "\n");   // left by an earlier run
    FileSink sink = open_sink();
    // Opening counts the bytes already in the file. Starting from zero would let the next line be
    // appended, although 91 + 25 = 116 is over the limit.
    EXPECT_EQ(sink.size(), 91u);
    sink.write_line(line('N', 0), warn);
    EXPECT_EQ(read("server.1.jsonl"), std::string(90, 'x') + "\n");
    EXPECT_EQ(read("server.jsonl"), line('N', 0));
    EXPECT_EQ(sink.size(), 25u);
}

TEST_F(FileSinkTest, OverlongLineGoesIntoAnEmptyFileWhole) {
    FileSink sink = open_sink();
    const std::string big(250, 'L');
    // Rolling over an empty file would gain no room and only leave an empty server.1 behind, so
    // the line is written at once although it is over the limit by itself.
    sink.write_line(big, warn);
    EXPECT_EQ(read("server.jsonl"), big);
    EXPECT_FALSE(exists("server.1.jsonl"));
    sink.write_line(line('A', 0), warn);
    EXPECT_EQ(read("server.1.jsonl"), big);
    EXPECT_EQ(read("server.jsonl"), line('A', 0));
}

TEST_F(FileSinkTest, LeftOverStagingFileIsMovedInsteadOfTheActiveFile) {
    FileSink sink = open_sink();
    fill(sink, 'A');
    dir.write("server.rotating.jsonl", "interrupted\n");
    // A roll-over is due here, but finishing the interrupted one takes its place. The active file
    // thus passes the limit once, to 125 bytes, and the next line rolls it over.
    sink.write_line(line('B', 0), warn);
    EXPECT_EQ(read("server.1.jsonl"), "interrupted\n");
    EXPECT_EQ(read("server.jsonl"), four('A') + line('B', 0));   // not renamed, still appended to
    EXPECT_FALSE(exists("server.rotating.jsonl"));

    sink.write_line(line('C', 0), warn);   // now the active file moves, the older one shifts up
    EXPECT_EQ(read("server.2.jsonl"), "interrupted\n");
    EXPECT_EQ(read("server.1.jsonl"), four('A') + line('B', 0));
    EXPECT_EQ(read("server.jsonl"), line('C', 0));
}

TEST_F(FileSinkTest, StagingDirectoryPausesGrowthWithOneWarningUntilRemoved) {
    FileSink sink = open_sink();
    fill(sink, 'A');
    fs::create_directory(dir.file("server.rotating.jsonl"));

    // These five lines are lost for the file, not kept for later: after the recovery below, the
    // new file starts with B. Each write tries the roll-over again, but only the first failure is
    // reported.
    for (int i = 0; i < 5; ++i) sink.write_line(line('X', i), warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "WARN: log rotation failed (pausing file growth at cap): "
                           "refusing symlink/reparse log staging file\n");
    EXPECT_EQ(read("server.jsonl"), four('A'));
    EXPECT_EQ(sink.state(), SinkState::closed);
    EXPECT_TRUE(sink.warned());

    fs::remove(dir.file("server.rotating.jsonl"));
    // No reopening call is needed: the write itself retries, rolls over, opens the new file and
    // clears the warned flag.
    sink.write_line(line('B', 0), warn);
    EXPECT_EQ(sink.state(), SinkState::open);
    EXPECT_FALSE(sink.warned());
    EXPECT_EQ(read("server.1.jsonl"), four('A'));
    EXPECT_EQ(read("server.jsonl"), line('B', 0));

    // Re-armed: the next failure warns again, once.
    for (int i = 1; i < 4; ++i) sink.write_line(line('B', i), warn);
    // The B lines have filled the file to 100 bytes again, so the next write needs a roll-over and
    // meets the new obstacle.
    fs::create_directory(dir.file("server.rotating.jsonl"));
    sink.write_line(line('Y', 0), warn);
    sink.write_line(line('Y', 1), warn);
    EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(FileSinkTest, InterruptedRollOverIsFinishedOnTheNextLine) {
    FileSink sink = open_sink();
    fill(sink, 'A');
    fill(sink, 'B');   // server.1 = A
    // A non-empty directory where the oldest file goes makes the roll-over stop half-way,
    // after the active file became the staging file.
    fs::create_directories(dir.file("server.2.jsonl/keep"));
    sink.write_line(line('C', 0), warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("WARN: log rotation failed (pausing file growth at cap): ", 0), 0u);
    EXPECT_EQ(read("server.rotating.jsonl"), four('B'));
    // There is no active file at this point; B's lines exist only in the staging file, which the
    // retry must therefore move on and not overwrite.
    EXPECT_FALSE(exists("server.jsonl"));

    sink.write_line(line('C', 1), warn);   // retried, fails again: no second warning
    EXPECT_EQ(warnings.size(), 1u);

    fs::remove_all(dir.file("server.2.jsonl"));
    // The retry picks up where the first attempt stopped: A moves to server.2, B goes from staging
    // to server.1, and a new active file is opened. It holds only this line, as the two written
    // during the failure were dropped.
    sink.write_line(line('C', 2), warn);
    EXPECT_EQ(sink.state(), SinkState::open);
    EXPECT_FALSE(sink.warned());
    EXPECT_EQ(read("server.2.jsonl"), four('A'));
    EXPECT_EQ(read("server.1.jsonl"), four('B'));
    EXPECT_EQ(read("server.jsonl"), line('C', 2));
    EXPECT_FALSE(exists("server.rotating.jsonl"));
}

TEST_F(FileSinkTest, SingleFileIsTruncatedByDeletion) {
    // With a count of one there is no numbered file to shift into, so the full file's content is
    // given up when the next line needs room.
    FileSink sink = open_sink(1);
    fill(sink, 'A');
    sink.write_line(line('B', 0), warn);
    EXPECT_EQ(read("server.jsonl"), line('B', 0));
    EXPECT_FALSE(exists("server.1.jsonl"));
    EXPECT_FALSE(exists("server.rotating.jsonl"));
}

TEST_F(FileSinkTest, RefusesLinksAndNonRegularActiveFiles) {
    struct Case {
        const char* name;
        // A plain function pointer, which lambdas convert to only without captures; that is why
        // both paths come in as arguments.
        void (*make)(const std::string& path, const std::string& dir);
    };
    const Case cases[] = {
        {"symlink to a file", [](const std::string& p, const std::string& d) {
             std::ofstream(d + "/target") << "x";
             fs::create_symlink(d + "/target", p);
         }},
        {"dangling symlink", [](const std::string& p, const std::string& d) {
             fs::create_symlink(d + "/nowhere", p);
         }},
        {"directory", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
        {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        // A new directory for each case, because they all put their entry under the same name.
        test::TempDir d;
        c.make(d.file("server.jsonl"), d.path());
        auto sink = FileSink::open(d.path());
        ASSERT_FALSE(sink) << c.name;
        EXPECT_EQ(sink.error().text, refuse_log_file_text) << c.name;
        EXPECT_EQ(sink.error().code, EACCES) << c.name;
        // Opening a dangling link for creation would follow it and create the target, so the
        // missing target shows that the refusal came first.
        EXPECT_FALSE(fs::exists(d.file("nowhere"))) << c.name;
    }
}

TEST_F(FileSinkTest, SymlinkedStagingFileIsRefusedNotFollowed) {
    FileSink sink = open_sink();
    fill(sink, 'A');
    dir.write("elsewhere", "precious\n");
    fs::create_symlink(dir.file("elsewhere"), dir.file("server.rotating.jsonl"));
    // Simply renaming the staging entry would turn the link into server.1.jsonl, so the checks
    // below cover that name as well as the link's target.
    sink.write_line(line('B', 0), warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("refusing symlink/reparse log staging file"), std::string::npos);
    EXPECT_EQ(read("elsewhere"), "precious\n");
    EXPECT_FALSE(exists("server.1.jsonl"));
}

}  // namespace
}  // namespace mirantel::logging
