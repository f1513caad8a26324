// What the host programs share: a fresh application folder (TAVRO_HOME) for one test, and a fixture
// that starts the library in one and stops it at the test's end. Plain C++ and the C exports only,
// as a host has them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "TavroClient.h"

namespace tavro_host_test {

inline int32_t TAVRO_CALL IgnoreEvents(int32_t, int32_t, int32_t, int32_t, int32_t, intptr_t, intptr_t, int32_t,
                                       void *) {
    return 0;
}

inline void TAVRO_CALL IgnoreFrames(int32_t, void *, uintptr_t, int32_t, int32_t, int32_t, int32_t, void *) {}

// A new folder under the temporary folder, made TAVRO_HOME; with `configIni`, its config.ini holds
// that text. The folder and everything in it go, and TAVRO_HOME is unset, with the object.
class HostHome {
public:
    explicit HostHome(const std::string &configIni = {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavro-host-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) {
            ADD_FAILURE() << "cannot make a folder like " << pattern;
            return;
        }
        m_path = pattern;
        setenv("TAVRO_HOME", m_path.c_str(), 1);
        if (!configIni.empty()) std::ofstream(m_path + "/config.ini") << configIni;
    }
    ~HostHome() {
        unsetenv("TAVRO_HOME");
        if (m_path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
        if (ec) ADD_FAILURE() << "cannot remove " << m_path << ": " << ec.message();
    }
    HostHome(const HostHome &) = delete;
    HostHome &operator=(const HostHome &) = delete;

    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

// A test that runs with the library started (a Kelpa client, no events wanted) in a fresh home.
class StartedLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Tavro_Client_Init(nullptr, &IgnoreEvents, nullptr, TavroClientType_Kelpa), 0); }
    void TearDown() override { EXPECT_EQ(Tavro_Client_UnInit(), 0); }

    HostHome home;
};

}  // namespace tavro_host_test
