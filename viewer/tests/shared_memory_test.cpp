// The shared-memory path between this client and pbview: taken when both
// sides may, and TCP otherwise (pbview --no-shared-memory, or
// DG_CLIENT_NO_SHARED_MEMORY in the host), with the same calls arriving
// either way; a client gone before it answers the offer has ended, one
// that breaks the ring is cut off alone, and names left by viewers killed
// while offering are swept. The killed
// and stopped viewers of client_test.cpp and delivery_test.cpp run on the
// ring, and again over TCP (the viewer_tcp test).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/dg_client.h"
#include "platform/shared_memory.h"
#include "platform/socket.h"
#include "testing/viewer_process.h"
#include "wire/protocol.h"
#include "wire/ring.h"

namespace {

using nlohmann::json;

// Sets an environment variable for the scope, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        const char *was = std::getenv(name);
        had_ = was != nullptr;
        was_ = had_ ? was : "";
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (had_) {
            ::setenv(name_, was_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
    bool had_ = false;
    std::string was_;
};

TEST(SharedMemory, CallsTakeTheRingUnlessEitherSideSaysNot)
{
    const struct {
        const char *what;
        std::vector<std::string> flags;
        const char *client_env;
        bool ring;
    } cases[] = {
        {"both may", {}, nullptr, true},
        {"the viewer says not", {"--no-shared-memory"}, nullptr, false},
        {"the host says not", {}, "1", false},
        {"the host's 0 says nothing", {}, "0", true},
    };
    // Past the ring's size, so that it wraps, and a raster larger than it.
    constexpr int lines = 400000;
    const std::vector<uint8_t> pixels(size_t{3000} * 4000, 0x5A);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv env("DG_CLIENT_NO_SHARED_MEMORY", c.client_env);
        ViewerProcess viewer(c.flags);
        ASSERT_TRUE(viewer.running());
        int32_t e = 0;
        ASSERT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), "paths", &e), 0);
        for (int i = 0; i < lines; ++i) {
            ASSERT_EQ(DrawLine(e, i % 640, 1, 2, 3, 0, 255u), 0);
        }
        ASSERT_EQ(DrawMemImage(e, 2, 0, 0, 3000, 4000, 96.0f, 96.0f, pixels.data(),
                               static_cast<int32_t>(pixels.size())),
                  0);
        ASSERT_EQ(DestroyEngine(e), 0);
        const json status = viewer.wait_for([](const json &s) {
            return s["sessions"].size() == 1 && !s["sessions"][0]["open"];
        });
        const json &session = status["sessions"][0];
        EXPECT_EQ(session["shared_memory"], c.ring);
        EXPECT_EQ(session["shapes"], lines);
        EXPECT_EQ(session["pictures"], 1);
        EXPECT_EQ(status["rejected_streams"], 0);
    }
}

// A viewer killed while it offered leaves its region's name behind: the next
// viewer takes away the names of processes gone, and no others.
TEST(SharedMemory, AViewerSweepsTheNamesViewersGoneLeftBehind)
{
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string left = "/pbview-" + std::to_string(gone) + "-0-sweep-test";
    const std::string alive = "/pbview-" + std::to_string(::getpid()) + "-0-sweep-test";
    for (const std::string &name : {left, alive}) {
        const int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    {
        ViewerProcess viewer; // swept before its start line
        ASSERT_TRUE(viewer.running());
    }
    const int swept = ::shm_open(left.c_str(), O_RDWR, 0);
    EXPECT_LT(swept, 0);
    if (swept >= 0) {
        ::close(swept);
        ::shm_unlink(left.c_str());
    }
    const int kept = ::shm_open(alive.c_str(), O_RDWR, 0);
    EXPECT_GE(kept, 0);
    if (kept >= 0) {
        ::close(kept);
    }
    ::shm_unlink(alive.c_str());
}

// A raw client of this version: its hello, the welcome, and the name the
// offer gives (empty on failure).
std::string offered_ring(int fd, const char *name)
{
    const uint32_t hello[] = {wire::protocol_version, 0, 0, 0, 0};
    std::vector<uint8_t> bytes;
    uint8_t welcome[wire::length_size + wire::welcome_body_size];
    uint8_t offer[256];
    uint32_t body = 0;
    wire::Message m;
    if (!wire::encode(wire::Kind::CreateDotGazerEngine, hello, 5, name, 0, bytes) ||
        !platform::send_all(fd, bytes.data(), bytes.size(), 5000) ||
        !platform::receive_all(fd, welcome, sizeof welcome, 5000) ||
        !platform::receive_all(fd, offer, wire::length_size, 5000) ||
        !wire::read_length(offer, body) || body > sizeof offer - wire::length_size ||
        !platform::receive_all(fd, offer + wire::length_size, body, 5000) ||
        wire::decode(offer + wire::length_size, body, m) != nullptr ||
        m.kind != wire::Kind::offer) {
        return "";
    }
    return std::string(m.text);
}

// A client of this version that closes instead of answering the offer has
// ended, as one that closes after its welcome: nothing refused.
TEST(SharedMemory, AClientGoneBeforeItsAnswerEndsItsSession)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int fd = connect_to(viewer.port());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(offered_ring(fd, "gone").empty());
    ::close(fd);
    const json status = viewer.wait_for([](const json &s) {
        return s["sessions"].size() == 1 && !s["sessions"][0]["open"];
    });
    ASSERT_EQ(status["sessions"].size(), 1u);
    EXPECT_FALSE(status["sessions"][0]["open"]);
    EXPECT_EQ(status["rejected_streams"], 0);
}

// A client of this version that takes the ring, then says more was written
// than the ring holds: its stream is refused, the viewer serves on.
TEST(SharedMemory, AClientThatBreaksTheRingIsCutOffAlone)
{
    ViewerProcess viewer;
    ASSERT_TRUE(viewer.running());
    const int fd = connect_to(viewer.port());
    ASSERT_GE(fd, 0);
    const std::string name = offered_ring(fd, "breaker");
    ASSERT_FALSE(name.empty());
    platform::SharedMemory ring;
    ASSERT_TRUE(ring.open(name.c_str(), wire::ring_region_size));
    wire::RingHeader *header = wire::ring_at(ring.data(), ring.size());
    ASSERT_NE(header, nullptr);
    const auto taken = wire::scalar_message(wire::Kind::ring_taken, uint32_t{1});
    ASSERT_TRUE(platform::send_all(fd, taken.words, sizeof taken.words, 5000));

    header->written.store(wire::ring_capacity + 1);
    const uint8_t bell = 0;
    ASSERT_TRUE(platform::send_all(fd, &bell, 1, 5000));
    EXPECT_TRUE(closed_by_peer(fd, std::chrono::seconds(5)));
    ::close(fd);
    const json status = viewer.wait_for([](const json &s) { return s["rejected_streams"] == 1; });
    EXPECT_EQ(status["rejected_streams"], 1);

    int32_t e = 0;
    ASSERT_EQ(CreateDotGazerEngine("127.0.0.1", viewer.port(), "after", &e), 0);
    ASSERT_EQ(DrawLine(e, 1, 2, 3, 4, 0, 255u), 0);
    ASSERT_EQ(DestroyEngine(e), 0);
    const json later = viewer.wait_for([](const json &s) {
        return s["sessions"].size() == 2 && s["sessions"][1]["shapes"] == 1;
    });
    EXPECT_EQ(later["sessions"][1]["shapes"], 1);
}

} // namespace
