// The names the library gives its threads: "tavro-" and the role, cut to what the kernel keeps,
// and given to the OS thread of a QThread named before its start and of a plain thread that names
// itself.
#include "common/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <QThread>
#include <string>
#include <thread>

#include "common/thread_util.h"

namespace {

std::string CurrentName() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class NameProbe : public QThread {
public:
    std::string seen;

protected:
    void run() override {
        seen = CurrentName();
        tavro::ThreadRunEnds(this);
    }
};

}  // namespace

TEST(ThreadName, IsThePrefixAndTheRoleCutToFifteenBytes) {
    const struct {
        const char *role;
        const char *name;
    } cases[] = {
        {"dispatch", "tavro-dispatch"},
        {"search-63", "tavro-search-63"},
        {"alarmloop", "tavro-alarmloop"},
        {"a-role-too-long-to-keep", "tavro-a-role-to"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.role);
        EXPECT_EQ(tavro::LibraryThreadName(c.role), c.name);
        EXPECT_LE(tavro::LibraryThreadName(c.role).size(), tavro::kThreadNameMax);
    }
}

TEST(ThreadName, ReachesTheOsThreadOfAQThreadNamedBeforeItsStartAndOfAPlainThread) {
    NameProbe probe;
    tavro::NameThread(&probe, "a-role-too-long-to-keep");
    probe.start();
    ASSERT_TRUE(tavro::WaitThread(&probe, 10000));
    EXPECT_EQ(probe.seen, "tavro-a-role-to");
    // A later start of the same object carries the name again.
    probe.start();
    ASSERT_TRUE(tavro::WaitThread(&probe, 10000));
    EXPECT_EQ(probe.seen, "tavro-a-role-to");

    std::string plain;
    std::thread thread([&] {
        tavro::NameThisThread("gl-447");
        plain = CurrentName();
    });
    thread.join();
    EXPECT_EQ(plain, "tavro-gl-447");
}
