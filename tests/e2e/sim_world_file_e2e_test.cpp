// A simulated-world file (TAVRO_SIM_WORLD) that cannot be used, met where a host meets it: inside
// Tavro_Client_Init, which makes the world. Each start runs in a child process of its own (the world
// is made once per process); the child tells by its exit code whether the library started and the
// default world stands in, and its standard error must name the file and the reason.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdlib>
#include <string>

#include "TavroClient.h"
#include "sim/world.h"
#include "support/temp_home.h"

namespace {

int32_t TAVRO_CALL IgnoreEvents(int32_t, int32_t, int32_t, int32_t, int32_t, intptr_t, intptr_t, int32_t, void *) {
    return 0;
}

// Starts the library with the world file, checks that the default world's recorder is there, stops
// the library and exits: 0 when all went well.
[[noreturn]] void StartWithWorldFile(const std::string &path) {
    setenv("TAVRO_SIM_WORLD", path.c_str(), 1);
    const int32_t init = Tavro_Client_Init(nullptr, &IgnoreEvents, nullptr, TavroClientType_Kelpa);
    const bool defaultWorld = tavro_sim::World::Instance().Device("recorder").has_value();
    const int32_t uninit = Tavro_Client_UnInit();
    std::exit(init == 0 && uninit == 0 && defaultWorld ? 0 : 1);
}

std::string Nested(int depth) {
    return "{\"devices\": [" + std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']') + "]}";
}

}  // namespace

TEST(WorldFileAtInit, UnusableFileIsRefusedOnStandardErrorAndTheDefaultWorldStandsIn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tavro_test::TempHome home;
    const struct {
        const char *what;
        std::string text;
        const char *reason;  // expected in the line, a regular expression
    } cases[] = {
        {"cut short", R"({"devices": [{"id": "cam", "address": "127.0.0.5")", "Line 1, Column [0-9]+"},
        {"nested 1100 levels", Nested(1100), "nested deeper than 64 levels"},
        {"text after the world", R"({"devices": []} })", "Extra non-whitespace"},
        {"a value of another type", R"({"devices": [{"address": "127.0.0.5", "timeline": {"at": 1}}]})", "timeline"},
        {"no devices", R"({"lan": []})", "no \"devices\" array"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = home.File(QStringLiteral("world-%1.json").arg(++n));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(c.text.data(), static_cast<qint64>(c.text.size())),
                      static_cast<qint64>(c.text.size()));
        }
        // One line that names the file and says why, then that the default world is used. (The child
        // makes its own temporary folder: the file's folder differs, its name does not.)
        const std::string line = "tavro_sim: the world file [^ \n]*/world-" + std::to_string(n) +
                                 "\\.json is refused \\([^\n]*" + c.reason + "[^\n]*\\); using the default world\n";
        EXPECT_EXIT(StartWithWorldFile(path.toStdString()), ::testing::ExitedWithCode(0), line);
    }
}
