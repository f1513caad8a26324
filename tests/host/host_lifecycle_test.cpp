// A host that knows nothing but the exported functions: it links libTavroClient.so, starts and
// stops the library twice and finds the error log of each start.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TavroClient.h"
#include "host/host_fixture.h"
#include "support/wait_until.h"

namespace {

std::vector<std::string> ListDir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(HostLifecycle, StartsTwiceAndFindsTheErrorLogOfEachStart) {
    const tavro_host_test::HostHome home;
    ASSERT_FALSE(home.Path().empty());

    const std::string banner = "--------------------->Kelpa Error Info Start<----------------------\r\n";
    for (int round = 0; round < 2; ++round) {
        int token = 0;
        ASSERT_EQ(Tavro_Client_Init(nullptr, &tavro_host_test::IgnoreEvents, &token, TavroClientType_Kelpa), 0);
        ASSERT_EQ(Tavro_Client_UnInit(), 0);
        // The error log is named by the second of its start: the next start waits for a new second.
        const time_t ended = time(nullptr);
        if (round == 0) {
            ASSERT_TRUE(tavro_test::WaitUntil([&] { return time(nullptr) > ended; }));
        }
    }

    std::string dir = home.Path() + "/ErrorLog";
    auto names = ListDir(dir);
    ASSERT_EQ(names.size(), 2u);
    for (const std::string &name : names) {
        // Kelpa_Error_Log_yyyy_MM_dd_hh_mm_ss.txt
        ASSERT_EQ(name.size(), std::string("Kelpa_Error_Log_2026_01_01_00_00_00.txt").size()) << name;
        EXPECT_EQ(name.rfind("Kelpa_Error_Log_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".txt");
        std::string text = ReadFile(dir + "/" + name);
        EXPECT_EQ(text.rfind(banner, 0), 0u) << name;
        EXPECT_EQ(Count(text, banner), 1u) << name;
    }
}
