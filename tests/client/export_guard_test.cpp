// The boundary every export crosses: the gate, the calls it counts, and what an exception becomes.
#include "client/export_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/lifecycle.h"
#include "common/write_log_thread.h"
#include "support/error_log.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace {

// Each test begins with the life cycle open but the gate still shut, so a test that needs calls
// let in opens the gate itself. The teardown first drains the gate, then ends the log thread, then
// closes the life cycle. The home directory is a member, so it is removed only after all three.
class ExportGuardTest : public ::testing::Test {
protected:
    void SetUp() override { tavro::Lifecycle::Open(); }
    void TearDown() override {
        tavro::ExportGate::CloseAndDrain();
        CWriteLogThread::UnInstance();
        tavro::Lifecycle::Close();
    }
    tavro_test::TempHome home;
};

TEST_F(ExportGuardTest, AClosedGateRunsNothing) {
    bool ran = false;
    // The comma expression sets the flag and yields 7, so a body that ran would show both in the
    // flag and in the result.
    EXPECT_EQ(tavro::Guarded("Closed", [&]() -> int32_t { return ran = true, 7; }), TAVRO_FAILED);
    EXPECT_FALSE(ran);
    tavro::ExportGate::Open();
    EXPECT_EQ(tavro::Guarded("Open", [&]() -> int32_t { return ran = true, 7; }), 7);
    EXPECT_TRUE(ran);
}

TEST_F(ExportGuardTest, ExceptionsBecomeMinusOneAndOneErrorLogLine) {
    CWriteLogThread::Instance();
    tavro::ExportGate::Open();
    EXPECT_EQ(tavro::Guarded("Tavro_Client_Throws", []() -> int32_t { throw std::runtime_error("store went away"); }),
              TAVRO_FAILED);
    // A thrown int carries no message, so the log line expected below has a fixed text where the
    // runtime_error's own text stood.
    EXPECT_EQ(tavro::Guarded("Tavro_Client_ThrowsAnything", []() -> int32_t { throw 42; }), TAVRO_FAILED);
    CWriteLogThread::UnInstance();  // writes what is queued
    const QByteArray log = tavro_test::ReadErrorLog(home);
    EXPECT_TRUE(log.contains("Tavro_Client_Throws failed: store went away")) << log.constData();
    EXPECT_TRUE(log.contains("Tavro_Client_ThrowsAnything failed: unknown exception")) << log.constData();
}

TEST_F(ExportGuardTest, TheStopWaitsForTheCallsInsideAndKnowsItsOwnThread) {
    tavro::ExportGate::Open();
    EXPECT_FALSE(tavro::ExportGate::CallerInside());
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::thread call([&] {
        tavro::Guarded("Slow", [&]() -> int32_t {
            EXPECT_TRUE(tavro::ExportGate::CallerInside());
            // A call from within a call is let in as well.
            EXPECT_EQ(tavro::Guarded("Nested", []() -> int32_t { return 1; }), 1);
            // Set only after the nested call has returned, so the main thread goes on while
            // exactly the outer call is inside.
            inside.store(true);
            while (!release.load()) std::this_thread::yield();
            return 1;
        });
    });
    ASSERT_TRUE(tavro_test::WaitUntil([&] { return inside.load(); }));
    std::atomic<bool> drained{false};
    std::thread stop([&] {
        tavro::ExportGate::CloseAndDrain();
        drained.store(true);
    });
    // The closed gate turns new calls away while the stop still waits for the one inside.
    ASSERT_TRUE(tavro_test::WaitUntil([] { return tavro::Guarded("Late", []() -> int32_t { return 1; }) == -1; }));
    // This cannot race: the slow call spins until release is set on the next line, so a drain that
    // had ended by now would not have waited for it.
    EXPECT_FALSE(drained.load());
    release.store(true);
    call.join();
    stop.join();
    EXPECT_TRUE(drained.load());
}

}  // namespace
