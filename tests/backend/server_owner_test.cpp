// Who listens on the port handed to the local server: the start answers the address only when
// it is our server, and a port that another user took in the gap before our server bound it is
// given up (once for a new one) with a message, never answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/server_owner.hpp"
#include "backend/server_record.hpp"
#include "backend/start.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

using namespace std::chrono_literals;
using platform::TcpListener;
using shell::JsonResult;

// The address field holds sixteen bytes. An IPv4 address fills the first four and leaves the rest
// zero, so { 127, 0, 0, 1 } becomes 127, 0, 0, 1 followed by twelve zeros. The ipv6 flag keeps its
// default, and that flag is what tells the two layouts apart.
TcpListener v4(std::uint64_t socket, std::array<std::uint8_t, 4> address)
{
    TcpListener listener { .socket = socket };
    std::copy(address.begin(), address.end(), listener.address.begin());
    return listener;
}

TcpListener v6(std::uint64_t socket, std::array<std::uint8_t, 16> address)
{
    return TcpListener { .socket = socket, .ipv6 = true, .address = address };
}

// The pause doubles from 5 ms to 10 and 20 ms and then stays there. The look number 4000000000
// proves that a very long wait neither overflows nor shifts out of range: the pause must still be
// 20 ms.
TEST(PortOwner, TheWaitForTheListenerLooksSoonAndThenAboutEveryFrame)
{
    const struct {
        unsigned look;
        int pause_ms;
    } cases[] = { { 0, 5 }, { 1, 10 }, { 2, 20 }, { 3, 20 }, { 4000000000u, 20 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.look);
        EXPECT_EQ(listener_look_pause(c.look), std::chrono::milliseconds(c.pause_ms));
    }
}

TEST(PortOwner, OursOnlyWhenOurServerAloneListensWhereTheLauncherConnects)
{
    const std::array<std::uint8_t, 16> v6_any {};
    const std::array<std::uint8_t, 16> v6_loopback { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    const std::array<std::uint8_t, 16> mapped_loopback { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0,
        1 };
    const std::array<std::uint8_t, 16> mapped_other { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 };
    struct Case {
        const char* name;
        std::vector<TcpListener> listeners;
        PortOwner owner;
    };
    // Sockets 7 and 8 belong to our server throughout the table; 9 stands for a stranger's.
    const std::vector<std::uint64_t> ours { 7, 8 };
    const Case cases[] = {
        { "nobody listens", {}, PortOwner::NotYet },
        { "ours on 127.0.0.1", { v4(7, { 127, 0, 0, 1 }) }, PortOwner::Ours },
        { "ours on 0.0.0.0", { v4(7, { 0, 0, 0, 0 }) }, PortOwner::Ours },
        { "ours on the IPv6 wildcard", { v6(8, v6_any) }, PortOwner::Ours },
        { "ours on IPv4-mapped 127.0.0.1", { v6(8, mapped_loopback) }, PortOwner::Ours },
        { "ours on ::1 only", { v6(8, v6_loopback) }, PortOwner::NotYet },
        { "ours on another address only", { v4(7, { 10, 0, 0, 1 }), v6(8, mapped_other) },
            PortOwner::NotYet },
        { "someone else's on 127.0.0.1", { v4(9, { 127, 0, 0, 1 }) }, PortOwner::Foreign },
        { "someone else's on 0.0.0.0", { v4(9, { 0, 0, 0, 0 }) }, PortOwner::Foreign },
        { "ours and someone else's on ::1", { v4(7, { 127, 0, 0, 1 }), v6(9, v6_loopback) },
            PortOwner::Foreign },
        { "someone else's first, then ours", { v4(9, { 10, 0, 0, 2 }), v4(7, { 127, 0, 0, 1 }) },
            PortOwner::Foreign },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(port_owner(c.listeners, ours), c.owner);
    }
    // The same listener that counts as Ours above turns Foreign when the list of own sockets is
    // empty; an empty list must not be read as "nothing known yet".
    EXPECT_EQ(port_owner(std::vector<TcpListener> { v4(7, { 127, 0, 0, 1 }) }, {}), PortOwner::Foreign)
        << "a server that holds no socket owns none";
}

TEST(PortOwner, TheKernelShowsAListenerAndItsHolder)
{
    const int fd = platform::tcp_socket();
    ASSERT_GE(fd, 0);
    shell::UniqueFd socket(fd);
    // The port stays zero, so bind lets the kernel pick a free one; getsockname below reads back
    // which one it was.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    auto listeners = platform::tcp_listeners(port);
    ASSERT_TRUE(listeners.has_value()) << listeners.error();
    ASSERT_EQ(listeners->size(), 1u);
    EXPECT_EQ(listeners->front().uid, ::getuid());
    EXPECT_FALSE(listeners->front().ipv6);
    // The socket ids come from two separate queries, one by port and one by process. The
    // comparison works only if both report the same id for the same socket.
    auto ours = platform::open_sockets(::getpid());
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(port_owner(*listeners, *ours), PortOwner::Ours);
    EXPECT_EQ(platform::open_sockets(-1).error(), ESRCH);
}

// A listener of user 65534 on `port` that answers every request as a launcher's health check
// wants it; it runs until the object goes.
class Squatter {
public:
    // Returns once the kernel's table shows the port held by user 65534, or when the polling gives
    // up; listening() tells which. The check on the uid matters because a listener of our own on
    // that port would otherwise pass for the squatter.
    explicit Squatter(std::uint16_t port)
    {
        // With -c, the first argument after the code is sys.argv[1], here the port. The reply goes
        // out without the request being read, so it looks healthy to whoever connects; only the
        // owner of the socket gives it away.
        const std::string code = R"py(
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen()
while True:
    peer, _ = server.accept()
    peer.sendall(b"HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 2\r\n\r\nok")
    peer.close()
)py";
        auto child = spawn({ "/usr/bin/setpriv",
            { "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-I", "-c", code,
                std::to_string(port) } });
        EXPECT_TRUE(child.has_value());
        if (child)
            child_.emplace(std::move(*child));
        listening_ = eventually([&] {
            auto listeners = platform::tcp_listeners(port);
            return listeners && listeners->size() == 1 && listeners->front().uid == 65534;
        });
    }
    ~Squatter()
    {
        // The wait after SIGKILL collects the child, so neither a zombie nor a held port outlasts
        // the object. setpriv replaces itself with Python, so the signal reaches the listener
        // itself.
        if (child_) {
            (void)child_->signal(SIGKILL);
            (void)child_->wait();
        }
    }
    bool listening() const { return listening_; }

private:
    std::optional<Child> child_;
    bool listening_ = false;
};

TEST(PortOwner, APortTakenByAnotherUserIsNeverAnswered)
{
    // Only root may switch a child to another uid, which setpriv does for the squatter.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    struct Case {
        const char* name;
        int squatted;  // how many of the ports handed out another user takes first
    };
    const Case cases[] = {
        { "the first port taken: a second one is tried", 1 },
        { "every port taken", 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.install_stand_in("late");
        write_file(box.data / "read.json", R"({"kind":"sqlite"})");

        // Plays the other user: takes each port as the server is handed it, until told to stop.
        std::atomic<bool> done = false;
        // Only the thread below touches these two lists while it runs, and the test reads them
        // after join, so they need no lock. The squatters live until the end of the case and hold
        // their ports during the whole start.
        std::vector<std::uint16_t> handed;
        std::vector<std::unique_ptr<Squatter>> squatters;
        std::thread other([&] {
            while (!done) {
                for (const auto& entry : fs::directory_iterator(box.data)) {
                    const std::string name = entry.path().filename().string();
                    if (!name.starts_with("port-"))
                        continue;
                    const auto port = static_cast<std::uint16_t>(std::stoi(name.substr(5)));
                    // The directory is listed again on each round, so a port already dealt with is
                    // skipped; otherwise it would count twice.
                    if (std::find(handed.begin(), handed.end(), port) != handed.end())
                        continue;
                    handed.push_back(port);
                    // The port is already in the list when it is counted. With squatted at 1, the
                    // first port gives 1 <= 1 and is taken, the second gives 2 <= 1 and stays
                    // free.
                    if (static_cast<int>(handed.size()) <= c.squatted) {
                        squatters.push_back(std::make_unique<Squatter>(port));
                        EXPECT_TRUE(squatters.back()->listening());
                    }
                    // Written last, after the squatter is seen listening, so that the go-ahead for
                    // a port never comes before the port is taken.
                    write_file(box.data / ("go-" + std::to_string(port)), "");
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        auto started = std::async(std::launch::async, [&] { return start(box.app); });
        const bool came_back = started.wait_for(60s) == std::future_status::ready;
        // The thread is stopped and joined before the first ASSERT that may leave the test:
        // destroying a std::thread that is still joinable would end the whole program.
        done = true;
        other.join();
        ASSERT_TRUE(came_back) << "the start did not come back";
        JsonResult answer = started.get();

        // Both cases hand out exactly two ports: a squatted first port leads to one retry, and a
        // squatted second port does not lead to a third.
        ASSERT_EQ(static_cast<int>(handed.size()), 2) << "not tried once more on a new port";
        const std::string log = read_file(box.data / "backend.log");
        EXPECT_NE(log.find("vorblin: auf 127.0.0.1:" + std::to_string(handed[0])
                      + " lauscht ein anderes Programm als der gestartete Server"),
            std::string::npos)
            << log;
        if (c.squatted == 1) {
            ASSERT_TRUE(answer.has_value()) << describe(answer);
            EXPECT_EQ(answer->at("url"), "http://127.0.0.1:" + std::to_string(handed[1]));
        } else {
            ASSERT_FALSE(answer.has_value()) << describe(answer);
            EXPECT_EQ(answer.error(),
                "Der Port des lokalen Servers wurde von einem anderen Programm belegt; der Server wurde "
                "nicht "
                "geöffnet");
            // Giving up has to clean up as well: no child stays in the slot and no note on disk
            // names the server.
            EXPECT_FALSE(box.state().backend.lock()->child.has_value());
            EXPECT_FALSE(fs::exists(server_record_path(box.data))) << "the note names a server that is gone";
        }
    }
}

TEST(PortOwner, AServerThatEndsBeforeItListensIsReported)
{
    Sandbox box;
    box.install_stand_in("crash");
    write_file(box.data / "read.json", R"({"kind":"sqlite"})");
    // Run on its own thread so that a start that goes on waiting for a listener shows up as a
    // timeout here. The server has already ended, so the start must notice the exit and not only
    // look at the port.
    auto started = std::async(std::launch::async, [&] { return start(box.app); });
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    JsonResult answer = started.get();
    ASSERT_FALSE(answer.has_value()) << describe(answer);
    EXPECT_EQ(answer.error(), "Der lokale Server hat sich beim Start beendet (siehe backend.log)");
    EXPECT_FALSE(box.state().backend.lock()->child.has_value());
}

}  // namespace
}  // namespace vorblin::backend::testing
