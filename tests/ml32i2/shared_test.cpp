// SPDX-License-Identifier: BSD-3-Clause
// shared_test.cpp: long lists of reals as shared memory on a launched program's link, and their
// fallback to bytes: the same bits either way, a view of the sender's sealed memory file that goes
// with MLDisownRealList, and peers that send descriptors which are missing, unsealed or too short.
#include "tests/sanitized.h"
#include "raw_peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using testlink::Bytes;
using testlink::RawPeer;

namespace {

constexpr int bigCount = 1 << 18;  // 2 MiB of reals: above the size that goes as shared memory (1 MiB here)
constexpr int smallCount = 1000;   // 8 kB: always bytes
constexpr int waitMs = 60000;

double patternAt(std::uint64_t i) {  // the reals that test_child sends (lists mode)
    const std::uint64_t bits = (i * 0x9e3779b97f4a7c15ull) ^ (i << 7);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

bool samePattern(const double *data, int count, bool firstNegated = false) {
    for (int i = 0; i < count; ++i) {
        double want = patternAt(static_cast<std::uint64_t>(i));
        if (i == 0 && firstNegated) want = -want;
        if (std::memcmp(&data[i], &want, sizeof want) != 0) return false;
    }
    return true;
}

// The name of the mapping that holds address p, from /proc/self/maps ("" for anonymous memory).
std::string mappingOf(const void *p) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    while (std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2 || at < from || at >= to) continue;
        const std::size_t slash = line.find('/');
        return slash == std::string::npos ? std::string() : line.substr(slash);
    }
    return "(unmapped)";
}

bool isSharedView(const void *p) { return mappingOf(p).find("memfd:ml32i2-list") != std::string::npos; }

int openDescriptorCount() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// test_child in lists mode, launched on a socket pair.
struct ListServer {
    MLEnvironment env = MLInitialize(nullptr);
    MLLink link = nullptr;
    long pid = 0;
    ListServer() {
        // The child shares lists from 1 MiB on, whatever this machine's huge pages for memory files.
        setenv("ML32I2_SHARED_LIST_BYTES", "1048576", 1);
        // These tests are of the sealed memory files; the other forms have tests of their own.
        setenv("ML32I2_SHARED_LISTS", "sealed", 1);
        char program[] = TEST_CHILD;
        char mode[] = "lists";
        char *argv[] = {program, mode, nullptr};
        int error = 0;
        link = MLLaunch(env, argv, &pid, &error);
        if (link == nullptr || !MLConnect(link)) ADD_FAILURE() << "launch failed";
    }
    ~ListServer() {
        request(-1, 0, false);
        int exitValue = -1;
        EXPECT_TRUE(MLWaitProcess(pid, waitMs, &exitValue));
        EXPECT_EQ(exitValue, 0);
        MLClose(link);
        MLDeinitialize(env);
    }
    // Asks for `times` puts of one list of `count` reals; the reply's List of that length is opened.
    bool request(int count, int times, bool change) {
        MLPutPacket(link, ML_PACKET_EVALUATE);
        MLPutFunction(link, "List", 3);
        MLPutInteger(link, count);
        MLPutInteger(link, times);
        MLPutInteger(link, change ? 1 : 0);
        if (!MLEndPacket(link) || count < 0) return false;
        int n = -1;
        return MLNextPacket(link) == ML_PACKET_REPLY && MLCheckFunction(link, "List", &n) && n == times;
    }
};

TEST(Shared, LongListsArriveAsViewsOfTheSendersMemoryFile) {
    ListServer s;
    struct Case {
        int count;
        bool shared;
    };
    // The first request shows that the offer made at connect is in place before anything is read.
    for (const Case c : {Case{bigCount, true}, Case{smallCount, false}, Case{1 << 17, true}, Case{0, false}}) {
        ASSERT_TRUE(s.request(c.count, 1, false)) << c.count;
        double *data = nullptr;
        int n = -1;
        ASSERT_TRUE(MLGetRealList(s.link, &data, &n)) << MLErrorMessage(s.link);
        ASSERT_EQ(n, c.count);
        EXPECT_TRUE(samePattern(data, n)) << c.count;
        EXPECT_EQ(isSharedView(data), c.shared) << c.count << ": " << mappingOf(data);
        if (c.shared) {
            data[1] = 1.5;  // the view is copy-on-write, like any list the library hands out
            EXPECT_EQ(data[1], 1.5);
        }
        MLDisownRealList(s.link, data, n);
        if (c.shared) {
            EXPECT_EQ(mappingOf(data), "(unmapped)");
        }
        ASSERT_TRUE(MLNewPacket(s.link));
    }
}

// A block sent once is frozen for the peer: what the program writes afterwards stays its own, and
// a second put of the block sends those values as bytes.
TEST(Shared, WritesAfterThePutDoNotReachTheSentList) {
    ListServer s;
    ASSERT_TRUE(s.request(bigCount, 2, true));
    double *first = nullptr, *second = nullptr;
    int n1 = 0, n2 = 0;
    ASSERT_TRUE(MLGetRealList(s.link, &first, &n1));
    ASSERT_TRUE(MLGetRealList(s.link, &second, &n2));
    EXPECT_TRUE(isSharedView(first));
    EXPECT_FALSE(isSharedView(second));
    EXPECT_TRUE(samePattern(first, n1));
    EXPECT_TRUE(samePattern(second, n2, true));
    MLDisownRealList(s.link, first, n1);
    MLDisownRealList(s.link, second, n2);
    ASSERT_TRUE(MLNewPacket(s.link));
}

// Read as List[...] element by element, or skipped unread: the view and the descriptor go, and the
// link stays in step.
TEST(Shared, ElementReadsAndSkipsLeaveNothingBehind) {
    ListServer s;
    ASSERT_TRUE(s.request(bigCount, 1, false));  // settles the first lists' one-off descriptors
    ASSERT_TRUE(MLNewPacket(s.link));
    const int before = openDescriptorCount();
    ASSERT_TRUE(s.request(bigCount, 1, false));
    int n = 0;
    ASSERT_TRUE(MLCheckFunction(s.link, "List", &n));
    ASSERT_EQ(n, bigCount);
    bool same = true;
    for (int i = 0; i < n; ++i) {
        double v = 0;
        ASSERT_TRUE(MLGetDouble(s.link, &v));
        const double want = patternAt(static_cast<std::uint64_t>(i));
        same = same && std::memcmp(&v, &want, sizeof v) == 0;
    }
    EXPECT_TRUE(same);
    ASSERT_TRUE(MLNewPacket(s.link));
    for (int skip = 0; skip < 3; ++skip) {
        ASSERT_TRUE(s.request(bigCount, 2, false));
        if (skip == 1) {
            ASSERT_TRUE(MLCheckFunction(s.link, "List", &n));  // half-read, then skipped
        }
        ASSERT_TRUE(MLNewPacket(s.link));
    }
    ASSERT_TRUE(s.request(smallCount, 1, false));
    double *data = nullptr;
    ASSERT_TRUE(MLGetRealList(s.link, &data, &n));
    EXPECT_TRUE(samePattern(data, n));
    MLDisownRealList(s.link, data, n);
    ASSERT_TRUE(MLNewPacket(s.link));
    EXPECT_EQ(openDescriptorCount(), before);
}

// Where descriptors cannot pass (TCP) or the peer made no offer (two inherited ends), the blocks of
// MLAllocateRealList go as bytes, with the same bits.
TEST(Shared, OtherLinksSendTheBytes) {
    for (const auto t : {testlink::Transport::tcp, testlink::Transport::socketpair}) {
        testlink::Pair p(t);
        double *list = MLAllocateRealList(p.a, bigCount);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list[bigCount - 1], 0.0);  // zero-filled
        for (int i = 0; i < bigCount; ++i) list[i] = patternAt(static_cast<std::uint64_t>(i));
        std::thread writer([&] {
            MLPutRealList(p.a, list, bigCount);
            MLEndPacket(p.a);
        });
        double *data = nullptr;
        int n = 0;
        ASSERT_TRUE(MLGetRealList(p.b, &data, &n)) << MLErrorMessage(p.b);
        writer.join();
        EXPECT_FALSE(isSharedView(data));
        EXPECT_TRUE(samePattern(data, n));
        MLDisownRealList(p.b, data, n);
        MLReleaseRealList(p.a, list);
    }
    EXPECT_EQ(MLAllocateRealList(nullptr, 10), nullptr);
    testlink::Pair p;
    EXPECT_EQ(MLAllocateRealList(p.a, -1), nullptr);
    MLReleaseRealList(p.a, nullptr);  // nothing to release: no effect
}

// A field of /proc/self/status in bytes.
std::size_t ownStatusBytes(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0 && line[length] == ':')
            return std::stoull(line.substr(length + 1)) * 1024;
    return 0;
}

// Over bytes the list grows as it arrives without two blocks at once: the spare that the last list
// left is given back before a longer list's block grows, so the peak stays near one copy.
TEST(Shared, BytesGrowWithoutHoldingTwoBlocks) {
    if (addressSanitized) GTEST_SKIP() << "peak memory says nothing under the address sanitizer";
    constexpr int first = 4 << 20;   // 32 MiB of reals
    constexpr int second = 8 << 20;  // 64 MiB
    testlink::Pair p(testlink::Transport::tcp);
    std::vector<double> values(second, 0.25);
    auto receive = [&](int count) {
        std::thread writer([&] {
            MLPutRealList(p.a, values.data(), count);
            MLEndPacket(p.a);
        });
        double *data = nullptr;
        int n = 0;
        const bool ok = MLGetRealList(p.b, &data, &n) && n == count && data[count - 1] == 0.25;
        if (!ok) {
            ADD_FAILURE() << MLErrorMessage(p.b);
            MLClose(p.b);  // the writer then fails instead of waiting
            p.b = nullptr;
        }
        writer.join();
        MLDisownRealList(p.b, data, n);
        return ok && MLNewPacket(p.b);
    };
    ASSERT_TRUE(receive(first));  // leaves a spare of 32 MiB
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);  // the high-water mark starts again from here
        std::fclose(f);
    }
    const std::size_t start = ownStatusBytes("VmRSS");
    ASSERT_TRUE(receive(second));
    const std::size_t peak = ownStatusBytes("VmHWM");
    // One block of 64 MiB, less the spare given back, plus buffers: well below the 64 MiB more that
    // keeping the spare would cost.
    EXPECT_LT(peak, start + (48u << 20)) << "start " << start << ", peak " << peak;
}

// ---- A raw peer that offers shared lists, then sends them right or wrong ----------------------

constexpr std::uint32_t offerCode = 0x6d6c0001;

bool sendWithDescriptor(int socket, const Bytes &bytes, int fd) {
    iovec iov{const_cast<unsigned char *>(bytes.data()), bytes.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

Bytes sharedToken(std::uint32_t count) {
    Bytes t = {0x48};
    testlink::append32(t, count);
    return testlink::dataFrame(t);
}

// A memory file of `bytes` bytes holding the pattern, with the given seals.
int memoryFile(std::size_t bytes, int seals) {
    const int fd = memfd_create("peer-list", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) return -1;
    for (std::size_t i = 0; i * 8 < bytes; ++i) {
        const double v = patternAt(i);
        if (pwrite(fd, &v, sizeof v, static_cast<off_t>(i * 8)) != 8) return -1;
    }
    if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
    return fd;
}

TEST(Shared, DescriptorsFromThePeerAreCheckedBeforeTheyAreMapped) {
    constexpr int sealed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
    constexpr std::uint32_t count = 4096;
    struct Case {
        const char *what;
        bool offer;
        int fileBytes;  // -1: no descriptor; -2: a pipe
        int seals;
        const char *error;  // null: the list is read
    };
    const Case cases[] = {
        {"sealed and long enough", true, count * 8, sealed, nullptr},
        {"no offer made", false, count * 8, sealed, "did not offer"},
        {"no descriptor", true, -1, 0, "without its descriptor"},
        {"not a memory file", true, -2, 0, "no memory file"},
        {"unsealed", true, count * 8, 0, "not sealed"},
        {"sealed against writes only", true, count * 8, F_SEAL_WRITE, "not sealed"},
        {"shorter than the list", true, count * 8 - 4096, sealed, "shorter"},
    };
    for (const Case &c : cases) {
        RawPeer p;
        ASSERT_TRUE(p.greet());
        int fd = -1, pipeEnds[2] = {-1, -1};
        if (c.fileBytes >= 0) fd = memoryFile(static_cast<std::size_t>(c.fileBytes), c.seals);
        if (c.fileBytes == -2 && pipe(pipeEnds) == 0) fd = pipeEnds[0];
        if (c.offer) {
            const int probe = memoryFile(0, 0);
            ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::messageFrame(offerCode, 0), probe));
            close(probe);
        }
        ASSERT_TRUE(sendWithDescriptor(p.fd, sharedToken(count), fd));
        double *data = nullptr;
        int n = 0;
        const bool read = MLGetRealList(p.link, &data, &n) != 0;
        EXPECT_EQ(read, c.error == nullptr) << c.what;
        if (read) {
            EXPECT_EQ(n, static_cast<int>(count));
            EXPECT_TRUE(samePattern(data, n)) << c.what;
            MLDisownRealList(p.link, data, n);
        } else {
            EXPECT_EQ(MLError(p.link), ML_E_PROTOCOL) << c.what;
            EXPECT_NE(std::string(MLErrorMessage(p.link)).find(c.error), std::string::npos)
                << c.what << ": " << MLErrorMessage(p.link);
        }
        if (fd >= 0) close(fd);
        if (pipeEnds[1] >= 0) close(pipeEnds[1]);
    }
}

// Two descriptors on one write, for the peer that sends more than one at a time.
bool sendWithTwoDescriptors(int socket, const Bytes &bytes, int fd1, int fd2) {
    iovec iov{const_cast<unsigned char *>(bytes.data()), bytes.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {fd1, fd2};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

Bytes integerToken(std::int32_t v) {
    Bytes t = {0x49};
    testlink::append32(t, static_cast<std::uint32_t>(v));
    return t;
}

// A descriptor is taken only with the frame that ends in its shared-list token's header; one that
// comes with anything else is closed and the link fails, before any list is read from it.
TEST(Shared, StrayDescriptorsFailTheLink) {
    constexpr int sealed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
    constexpr std::uint32_t count = 4096;
    Bytes withList = integerToken(7);  // an integer, then the list, in one frame: what a sender writes
    const Bytes list = sharedToken(count);
    withList.insert(withList.end(), list.begin() + 8, list.end());
    Bytes listFirst(list.begin() + 8, list.end());  // the list's header, then an integer, in one frame
    const Bytes seven = integerToken(7);
    listFirst.insert(listFirst.end(), seven.begin(), seven.end());
    Bytes sevenThenRead = integerToken(7);  // an integer, then a list left in the sender's memory
    sevenThenRead.push_back(0x56);
    testlink::append32(sevenThenRead, count);
    for (int word = 0; word < 6; ++word) testlink::append32(sevenThenRead, 0);  // address, sequence, word
    enum class Stray { none, withBytes, withMessage, withControl, twoAtOnce, listNotLast, withReadList };
    struct Case {
        const char *what;
        Stray stray;
        bool listOwnDescriptor;  // the shared list then comes with a descriptor of its own
        const char *error;       // null: the integer and the list are read
    } cases[] = {
        {"an integer and a list in one frame, the descriptor with it", Stray::none, true, nullptr},
        {"a descriptor with ordinary bytes, then a list with its own", Stray::withBytes, true, "not with the token"},
        {"a descriptor with ordinary bytes, then a list without one", Stray::withBytes, false, "not with the token"},
        {"a descriptor with an ordinary message", Stray::withMessage, true, "arrived with a message"},
        {"a descriptor with a control message other than the offer", Stray::withControl, true,
         "arrived with a message"},
        {"a descriptor with a list that carries none", Stray::withReadList, false, "a list that carries none"},
        {"two descriptors at once", Stray::twoAtOnce, false, "arrived with others at once"},
        {"a descriptor with a frame that its list does not end", Stray::listNotLast, false, "not with the token"},
    };
    for (const Case &c : cases) {
        RawPeer p;
        ASSERT_TRUE(p.greet());
        const int before = openDescriptorCount();
        const int probe = memoryFile(0, 0);
        ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::messageFrame(offerCode, 0), probe));
        close(probe);
        const int stray = memoryFile(count * 8, sealed), good = memoryFile(count * 8, sealed);
        ASSERT_GE(stray, 0);
        ASSERT_GE(good, 0);
        bool listSent = false;
        switch (c.stray) {
        case Stray::none:
            ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::dataFrame(withList), good));
            listSent = true;
            break;
        case Stray::withBytes: ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::dataFrame(seven), stray)); break;
        case Stray::withMessage: ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::messageFrame(2, 0), stray)); break;
        case Stray::withControl:  // "block 1 is yours again"
            ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::messageFrame(offerCode + 2, 1), stray));
            break;
        case Stray::withReadList:
            ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::dataFrame(sevenThenRead), stray));
            listSent = true;
            break;
        case Stray::twoAtOnce:
            ASSERT_TRUE(sendWithTwoDescriptors(p.fd, testlink::dataFrame(withList), good, stray));
            listSent = true;
            break;
        case Stray::listNotLast:
            ASSERT_TRUE(sendWithDescriptor(p.fd, testlink::dataFrame(listFirst), good));
            listSent = true;
            break;
        }
        if (!listSent && (c.stray == Stray::withMessage || c.stray == Stray::withControl)) {
            ASSERT_TRUE(p.send(testlink::dataFrame(seven)));
        }
        if (!listSent) {
            ASSERT_TRUE(sendWithDescriptor(p.fd, list, c.listOwnDescriptor ? good : -1));
        }
        close(stray);
        close(good);
        int value = 0;
        double *data = nullptr;
        int n = 0;
        bool read = false;
        if (c.stray == Stray::listNotLast)
            read = MLGetRealList(p.link, &data, &n) != 0 && MLGetInteger(p.link, &value) != 0;
        else
            read = MLGetInteger(p.link, &value) != 0 && MLGetRealList(p.link, &data, &n) != 0;
        EXPECT_EQ(read, c.error == nullptr) << c.what << ": " << MLErrorMessage(p.link);
        if (read) {
            EXPECT_EQ(value, 7);
            EXPECT_TRUE(samePattern(data, n)) << c.what;
            MLDisownRealList(p.link, data, n);
        } else {
            EXPECT_EQ(MLError(p.link), ML_E_PROTOCOL) << c.what;
            EXPECT_NE(std::string(MLErrorMessage(p.link)).find(c.error), std::string::npos)
                << c.what << ": " << MLErrorMessage(p.link);
            EXPECT_EQ(openDescriptorCount(), before) << c.what << ": a descriptor was kept";
        }
    }
}

// The library's own message codes never reach a handler, and MLPutMessage refuses them.
TEST(Shared, ControlCodesAreTheLibrarysOwn) {
    testlink::Pair p;
    EXPECT_FALSE(MLPutMessage(p.a, static_cast<int>(offerCode), 0));
    EXPECT_EQ(MLError(p.a), ML_E_BAD_ARGUMENT);
    EXPECT_TRUE(MLClearError(p.a));
}

}  // namespace
