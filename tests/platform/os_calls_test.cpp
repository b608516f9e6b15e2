// The OS calls every platform form must answer alike: files, clocks and waits, address waits,
// loopback sockets. Runs on Linux and, cross-built, under Wine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "testkit/temp_dir.h"

namespace mirantel::platform {
namespace {

// Returns a view, not a copy, so the string must outlive the span. A temporary, as in
// bytes_of("secret"), lives until the end of the full call expression, which is long enough for a
// span used only within that call.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Turns a failure into its error text in angle brackets, so a comparison with the expected content
// fails and prints the cause. Callers therefore need no separate check for an open or read error.
std::string read_all(const std::string& path) {
    auto f = open_read(path);
    if (!f) return "<" + f.error().text + ">";
    auto got = f->read_up_to(1 << 20);
    if (!got) return "<" + got.error().text + ">";
    return std::string(got->begin(), got->end());
}

// This test program run as a child, asked for its own list of these tests: the arguments reach
// it (the filter holds spaces, which the Windows command line must quote), its output comes back
// whole through the pipe, and its exit status is told.
TEST(OsChild, RunsAProgramAndCollectsItsOutputAndStatus) {
    auto self = platform::executable_path();
    ASSERT_TRUE(self);
    platform::ChildOptions options;
    options.stdin_pipe = true;
    // With --gtest_list_tests the child prints the matching names and exits without running them,
    // so this test does not start itself again and again. The colon separates two filter patterns;
    // the second matches no test and is there for its spaces.
    platform::ChildProcess child(*self, {"--gtest_list_tests", "--gtest_filter=OsChild.*:no such test"}, options);
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(child.write_input("ignored\n"));
    child.close_input();
    std::string out, err;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Output is drained before wait is called, because a child blocked on a full pipe would never
    // exit. The loop ends when both streams have closed, or after 60 seconds, so a stuck child
    // fails the next check rather than looping forever.
    while ((child.out_open() || child.err_open()) && std::chrono::steady_clock::now() < until) {
        child.read_output(100, out, err);
    }
    EXPECT_FALSE(child.out_open());
    EXPECT_EQ(child.wait(), 0) << err;
    EXPECT_NE(out.find("RunsAProgramAndCollectsItsOutputAndStatus"), std::string::npos) << out;
    // This binary also holds OsFiles tests, so their absence from the list shows that the filter
    // argument arrived intact.
    EXPECT_EQ(out.find("OsFiles"), std::string::npos) << out;
}

TEST(OsFiles, CreateWriteReadAppendAndRefuseAnExistingName) {
    test::TempDir dir;
    const std::string path = join_path(dir.path(), "a.txt");
    {
        // The block ends the life of this handle before the same name is tried again and then
        // opened for appending.
        auto f = create_new(path, 0600);
        ASSERT_TRUE(f) << f.error().text;
        ASSERT_TRUE(f->write_all(std::string("hello")));
        ASSERT_TRUE(f->sync());
        auto size = f->size();
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, 5u);
    }
    auto again = create_new(path, 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_already_exists(again.error())) << again.error().code << " " << again.error().text;
    {
        // Appending must leave the five bytes already there, giving "hello world" and not "
        // world".
        auto f = open_append(path);
        ASSERT_TRUE(f) << f.error().text;
        ASSERT_TRUE(f->write_all(std::string(" world")));
    }
    EXPECT_EQ(read_all(path), "hello world");
    auto f = open_read(path);
    ASSERT_TRUE(f);
    // The array size is the limit of the read: of the 11 bytes in the file, the first four arrive.
    std::uint8_t four[4];
    auto n = f->read_into(four);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 4u);
    EXPECT_EQ(std::string(four, four + 4), "hell");
}

TEST(OsFiles, MissingFilesAndFoldersAreTold) {
    test::TempDir dir;
    auto missing = open_read(join_path(dir.path(), "none"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error())) << missing.error().code;
    auto folder = open_read(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_TRUE(is_not_regular(folder.error())) << folder.error().code << " " << folder.error().text;
    // The same missing name is an error for open_read but a successful answer for path_kind, so
    // the result is checked for success first and then for its value.
    auto kind = path_kind(join_path(dir.path(), "none"));
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, PathKind::missing);
    kind = path_kind(dir.path());
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, PathKind::directory);
}

// Follows the contents through three renames. With a="A" and b="B", moving a to b without
// replacing is refused and both stay. Then a moves to the free name c, and c replaces b, so b ends
// up holding "A".
TEST(OsFiles, RenamesKeepOrReplaceTheTargetAsAsked) {
    test::TempDir dir;
    const std::string a = join_path(dir.path(), "a"), b = join_path(dir.path(), "b"), c = join_path(dir.path(), "c");
    for (const auto& [path, text] : {std::pair{a, "A"}, std::pair{b, "B"}}) {
        auto f = create_new(path, 0644);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(std::string(text)));
    }
    Status kept = rename_no_replace(a, b);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(is_already_exists(kept.error())) << kept.error().code << " " << kept.error().text;
    EXPECT_EQ(read_all(a), "A");
    EXPECT_EQ(read_all(b), "B");
    ASSERT_TRUE(rename_no_replace(a, c));
    EXPECT_EQ(read_all(c), "A");
    ASSERT_TRUE(rename_replace(c, b));
    EXPECT_EQ(read_all(b), "A");
    auto names = list_directory(dir.path());
    ASSERT_TRUE(names);
    // Comparing the whole list also proves that a and c are gone and that the "." and ".." entries
    // are not reported.
    EXPECT_EQ(*names, std::vector<std::string>{"b"});
    ASSERT_TRUE(wipe_and_remove(b));
    auto kind = path_kind(b);
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, PathKind::missing);
}

TEST(OsFiles, FoldersAtomicFilesAndTimes) {
    test::TempDir dir;
    const std::string deep = join_path(join_path(dir.path(), "x"), "y");
    ASSERT_TRUE(make_directories(deep));
    ASSERT_TRUE(make_directories(deep));
    const std::string key = join_path(deep, "k.key");
    ASSERT_TRUE(create_file_atomically(key, bytes_of("secret"), 0600));
    EXPECT_EQ(read_all(key), "secret");
    // The second call has different content, so reading "secret" afterwards shows that the refused
    // call did not touch the existing file.
    Status twice = create_file_atomically(key, bytes_of("other"), 0600);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(is_already_exists(twice.error()));
    EXPECT_EQ(read_all(key), "secret");
    auto names = list_directory(deep);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u) << "no temporary file is left behind";
    auto modified = modified_time_us(key);
    ASSERT_TRUE(modified);
    EXPECT_LT(std::abs(*modified - wall_clock_us()), 600'000'000) << "within ten minutes of the wall clock";
    auto fs = file_system_kind(deep);
    // Only success is checked, since the kind depends on the file system that holds the temporary
    // folder.
    ASSERT_TRUE(fs);
}

TEST(OsPaths, ParentOfAJoinedPathIsTheFolder) {
    for (const std::string dir : {"a", "a/b", "/tmp"}) {
        auto parent = parent_directory(join_path(dir, "name"));
        ASSERT_TRUE(parent) << dir;
        EXPECT_EQ(*parent, dir);
    }
    // A bare name has an empty parent, and joining an empty folder gives the bare name back. A
    // separator added in front would turn it into a path from the root.
    EXPECT_EQ(parent_directory("name"), std::string());
    EXPECT_EQ(join_path("", "name"), "name");
}

// ---- clocks and waits ----------------------------------------------------------------------

TEST(OsClock, SleepsLastAtLeastTheirTimeAndClocksAgree) {
    // Short waits are the I/O loop's; a wait that returns early would spin it.
    // Measured on the C++ steady clock: the runtime's clock may tick in whole milliseconds.
    for (std::int64_t wait : {200, 2000, 25000}) {
        const auto start = std::chrono::steady_clock::now();
        sleep_us(wait);
        const auto slept = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        // The bound is half the requested time: a wait of 25000 must last at least 12500
        // microseconds.
        EXPECT_GE(slept.count(), wait / 2) << wait;
    }
    const auto system_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // Both values count microseconds since the system clock's epoch; the one second allowed covers
    // the time between the two readings.
    EXPECT_LT(std::abs(wall_clock_us() - system_us), 1'000'000);
    EXPECT_GT(monotonic_ns(), 0u);
    EXPECT_GE(process_cpu_us(), 0);
}

TEST(OsThread, AWakeAfterTheValueChangedIsNeverLost) {
    std::atomic<std::uint32_t> word{0};
    // A changed value returns at once.
    const std::int64_t start = monotonic_us();
    // The word holds 0 and the wait is for as long as it equals 1, so it must return immediately.
    // The time-out is 10 seconds and the bound below is 5, so a wait that ran to its time-out
    // would be caught.
    wait_while_equal(word, 1, 10'000'000);
    EXPECT_LT(monotonic_us() - start, 5'000'000);
    for (int round = 0; round < 20; ++round) {
        // Each pass starts with word equal to round, because the pass before stored round + 1. The
        // flag is declared outside the thread and the thread is joined before the pass ends, so
        // the captured references stay valid.
        std::atomic<bool> seen{false};
        std::thread waiter([&] {
            while (word.load() == static_cast<std::uint32_t>(round)) wait_while_equal(word, static_cast<std::uint32_t>(round), 10'000'000);
            seen = true;
        });
        // The store must come before the wake. A waiter woken first could still read the old value
        // and go back to waiting with no further wake to come. No delay is added, so the change
        // may land before, during or after the waiter's own check.
        word.store(static_cast<std::uint32_t>(round + 1));
        wake_one(word);
        waiter.join();
        EXPECT_TRUE(seen);
    }
}

// ---- loopback sockets ----------------------------------------------------------------------

const IpAddress loopback = IpAddress::v4(127, 0, 0, 1);

TEST(OsSockets, UdpBatchesOverLoopbackMarkCutDatagrams) {
    // Port 0 asks the system for a free port, so the real one has to be read back through
    // local_address before anything can be sent to it.
    auto server = UdpSocket::open_bound(SocketAddress{loopback, 0});
    ASSERT_TRUE(server) << server.error().text;
    auto client = UdpSocket::open_bound(SocketAddress{loopback, 0});
    ASSERT_TRUE(client);
    const SocketAddress to = *server->local_address();
    ASSERT_NE(to.port, 0);
    // The port is ours alone.
    EXPECT_FALSE(UdpSocket::open_bound(to));

    // The sizes are chosen against the 150-byte receive buffers below: 100 and 64 bytes fit, 200
    // does not. The distinct sizes also show the order of arrival.
    const std::vector<std::uint8_t> small(100, 1), exact(64, 2), big(200, 3);
    UdpSendBatch out(4);
    ASSERT_TRUE(out.add(small, to));
    ASSERT_TRUE(out.add(exact, to));
    ASSERT_TRUE(out.add(big, to));
    EXPECT_EQ(client->send_batch(out), 3u);

    const UdpSocket* all[] = {&*server};
    ASSERT_TRUE(UdpSocket::wait_any(all, 5'000'000));
    UdpReceiveBatch in(8, 150);
    std::size_t got = 0;
    std::vector<std::pair<std::size_t, bool>> seen;
    // One call may deliver fewer than three datagrams, so the loop adds them up. The limit of 50
    // tries keeps a lost datagram from blocking the test forever.
    for (int tries = 0; got < 3 && tries < 50; ++tries) {
        auto r = server->receive_batch(in, 8);
        if (r.status == IoStatus::would_block) {
            UdpSocket::wait_any(all, 100'000);
            continue;
        }
        ASSERT_EQ(r.status, IoStatus::ok);
        // For a batch, r.bytes counts datagrams, not bytes. Size and cut mark are copied out here
        // because the next call receives into the same batch object.
        for (std::size_t i = 0; i < r.bytes; ++i) {
            seen.emplace_back(in.bytes(i).size(), in.truncated(i));
            EXPECT_EQ(in.from(i), *client->local_address());
        }
        got += r.bytes;
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::size_t{100}, false));
    EXPECT_EQ(seen[1], std::make_pair(std::size_t{64}, false));
    EXPECT_TRUE(seen[2].second) << "a datagram longer than its buffer is marked cut";
    // With the three datagrams taken, an empty socket must report would_block at once instead of
    // waiting.
    EXPECT_EQ(server->receive_batch(in, 8).status, IoStatus::would_block);
}

TEST(OsSockets, TcpAcceptGivesABlockingStreamBothWays) {
    auto listener = TcpListener::open_bound(SocketAddress{loopback, 0});
    ASSERT_TRUE(listener) << listener.error().text;
    const SocketAddress at = *listener->local_address();
    AcceptedStream none;
    // Nobody has connected yet, so this shows that accept on the listener does not wait. That is
    // why the later accepts poll.
    EXPECT_EQ(listener->accept(none).status, IoStatus::would_block);
    auto client = TcpStream::connect(at);
    ASSERT_TRUE(client) << client.error().text;
    AcceptedStream accepted;
    IoResult r{};
    // Polls up to 500 times with a 2 ms sleep between tries, about a second in all. Any status
    // other than would_block, including an error, ends the loop and is judged by the check after
    // it.
    for (int tries = 0; tries < 500; ++tries) {
        r = listener->accept(accepted);
        if (r.status != IoStatus::would_block) break;
        sleep_us(2000);
    }
    ASSERT_EQ(r.status, IoStatus::ok);
    // A byte that never arrives then ends the receive below after five seconds instead of hanging
    // the test.
    ASSERT_TRUE(accepted.stream.set_timeouts(5'000'000, 5'000'000));
    const std::string a = "abc", b = "defg";
    // The spans refer to a and b, which are named variables because the array outlives this
    // statement. The parts are 3 and 4 bytes long, so a full send reports 7.
    const std::span<const std::uint8_t> parts[] = {bytes_of(a), bytes_of(b)};
    EXPECT_EQ(client->send_vectored(parts).bytes, 7u);
    std::string received;
    std::uint8_t buf[16];
    // TCP keeps no message boundaries, so the seven bytes may come in several pieces and are
    // collected until all are there.
    while (received.size() < 7) {
        auto got = accepted.stream.receive(buf);
        ASSERT_EQ(got.status, IoStatus::ok);
        received.append(buf, buf + got.bytes);
    }
    EXPECT_EQ(received, "abcdefg");
    // Ends only the client's sending direction. The accepted side then reads the end of the
    // stream, while the client can still receive, which the next check relies on.
    client->shutdown_write();
    EXPECT_EQ(accepted.stream.receive(buf).status, IoStatus::closed);
    // A blocking receive with a time-out reports would_block when nothing comes.
    ASSERT_TRUE(client->set_timeouts(20'000, 20'000));
    EXPECT_EQ(client->receive(buf).status, IoStatus::would_block);

    // A chosen source address is the peer the listener sees.
    const IpAddress source = IpAddress::v4(127, 0, 0, 5);
    auto from = TcpStream::connect_from(SocketAddress{source, 0}, at);
    ASSERT_TRUE(from) << from.error().text;
    AcceptedStream second;
    for (int tries = 0; tries < 500; ++tries) {
        r = listener->accept(second);
        if (r.status != IoStatus::would_block) break;
        sleep_us(2000);
    }
    ASSERT_EQ(r.status, IoStatus::ok);
    EXPECT_EQ(second.peer.ip, source);
    // The source port was given as 0, so the port the system picked is read from the client socket
    // and compared with what the listener saw.
    EXPECT_EQ(second.peer.port, from->local_address()->port);
}

}  // namespace
}  // namespace mirantel::platform
