// The monitor-scheme store: what a load keeps of each kind of file and the error text it leaves,
// task ids that are never handed out twice, the windows' play cursor, the removal of a task with
// its runs, and the file as xmllint reads it and as the golden file has it.

#include "data/xml_monitor_scheme.h"

#include <gtest/gtest.h>

#include <QDir>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "data/xml_store.h"
#include "support/temp_home.h"
#include "xml_test_files.h"

namespace {

using namespace tavro::xml;
using xml_test::PathIn;
using xml_test::WriteFile;
using xml_test::XPath;

// idCreator|each task as id'name'count[window:channel ids...]|each project as 'name'(id,begin,end)
std::string Describe(const XMLMonitorScheme &store) {
    std::ostringstream out;
    out << store.GetIdCreator() << '|';
    for (const auto &task : store.Tasks()) {
        out << task->GetId() << '\'' << task->GetName() << '\'' << task->GetWindowCount() << '[';
        // Walks the slots up to kMaxWindows instead of GetWindowCount(), because the count may be
        // 70 or -3 on a task that has no window objects. The printed index starts at 0 while wndNO
        // starts at 1, so wndNO="2" shows as "1:".
        for (int32_t i = 0; i < XMLTask::kMaxWindows; ++i) {
            const XMLWindow *window = task->GetWindow(i);
            // A null slot prints nothing, which keeps "[]" (no window created) apart from "[0:;]"
            // (one window without channels).
            if (window == nullptr) continue;
            out << i << ':';
            for (const auto &c : window->Channels())
                out << c->id << '/' << c->no << '/' << c->subStream << '/' << c->timeSpan << '/' << c->presetPos << ' ';
            out << ';';
        }
        out << "] ";
    }
    out << '|';
    for (const auto &project : store.Projects()) {
        out << '\'' << project->GetName() << '\'';
        for (const auto &item : project->Items())
            out << '(' << item->id << ',' << item->beginTime << ',' << item->endTime << ')';
        out << ' ';
    }
    return out.str();
}

std::string Scheme(const std::string &body) { return "<MonitorScheme>" + body + "</MonitorScheme>"; }

// Describe prints this channel as "3/1/1/20/-1 ", the piece to look for in the expected strings
// below.
const char kChannel[] = R"(<Channel id="3" no="1" subStream="1" timeSpan="20" presetPos="-1"/>)";

// A failed load is not rolled back: the store keeps what was read before the fault and drops the
// element that caused it. With a second Task that lacks windows, the result is "4|1'a'1[0:;] |":
// the counter and the first task stay, the second task is gone.
TEST(XmlMonitorSchemeLoad, EachFileGivesItsResultItsTextAndWhatItKeeps) {
    // ExpectEachLoad reads what, file, result and held by name, so those fields must keep their
    // names; error is extra and is read by the lambda below. Numbers keep their low 32 bits:
    // wndNO="4294967297" is 2^32 + 1, so it becomes 1 and its channel lands in window index 0. The
    // same rule turns a beginTime of 4294967295 into -1.
    const struct {
        const char *what;
        std::string file;  // "" for no file
        int32_t result;
        const char *error;  // the error text afterwards
        std::string held;
    } cases[] = {
        {"no file", "", kFileFailed, "Load File Failed", "0||"},
        {"another root", "<Other/>", kNoRoot, "Not Found Root Node", "0||"},
        {"empty", Scheme(""), kOk, "", "0||"},
        {"Tasks without idCreator", Scheme("<Tasks/>"), kAttributeMissing, "Not Found Attribute=[idCreator]", "0||"},
        {"a Task without windows",
         Scheme(R"(<Tasks idCreator="4"><Task id="1" name="a" windows="1"/><Task id="2" name="b"/></Tasks>)"),
         kAttributeMissing, "Not Found Attribute=[windows]", "4|1'a'1[0:;] |"},
        {"a Task without name", Scheme(R"(<Tasks idCreator="4"><Task id="1" windows="1"/></Tasks>)"), kAttributeMissing,
         "Not Found Attribute=[name]", "4||"},
        {"a window beyond the count is skipped with its channels",
         Scheme(R"(<Tasks idCreator="1"><Task id="1" name="a" windows="4"><Window wndNO="6"><Channel/></Window>)"
                R"(<Window wndNO="2">)" +
                std::string(kChannel) + "</Window></Task></Tasks>"),
         kOk, "", "1|1'a'4[0:;1:3/1/1/20/-1 ;2:;3:;] |"},
        {"windows 70, -3: no windows at all",
         Scheme(R"(<Tasks idCreator="2"><Task id="1" name="a" windows="70"><Window wndNO="1">)" +
                std::string(kChannel) +
                R"(</Window></Task><Task id="2" name="b" windows="-3"><Window wndNO="1"/></Task></Tasks>)"),
         kOk, "", "2|1'a'70[] 2'b'-3[] |"},
        {"window numbers outside 1-64",
         Scheme(R"(<Tasks idCreator="1"><Task id="1" name="a" windows="1"><Window wndNO="0"/>)"
                R"(<Window wndNO="-2147483648"/><Window wndNO="4294967297">)" +
                std::string(kChannel) + "</Window></Task></Tasks>"),
         kOk, "", "1|1'a'1[0:3/1/1/20/-1 ;] |"},
        {"a Channel without presetPos",
         Scheme(R"(<Tasks idCreator="1"><Task id="1" name="a" windows="1"><Window wndNO="1">)" + std::string(kChannel) +
                R"(<Channel id="4" no="2" subStream="0" timeSpan="5"/></Window></Task></Tasks>)"),
         kAttributeMissing, "Not Found Attribute=[presetPos]", "1|1'a'1[0:3/1/1/20/-1 ;] |"},
        {"an ITask without endTime",
         Scheme(R"(<Projects><Project name="day"><ITask id="1" beginTime="4294967295"/></Project></Projects>)"), kOk,
         "", "0||'day'(1,-1,0) "},
        {"an ITask without beginTime",
         Scheme(R"(<Projects><Project name="day"><ITask id="1" beginTime="2"/><ITask id="2"/></Project></Projects>)"),
         kAttributeMissing, "Not Found Attribute=[beginTime]", "0||'day'(1,2,0) "},
        {"a Project without name", Scheme(R"(<Projects><Project name="a"/><Project/></Projects>)"), kAttributeMissing,
         "Not Found Attribute=[name]", "0||'a' "},
        {"names beyond 63 bytes are cut",
         Scheme(R"(<Tasks idCreator="1"><Task id="1" windows="0" name=")" + std::string(70, 't') +
                R"("/></Tasks><Projects><Project name=")" + std::string(70, 'p') + R"("/></Projects>)"),
         kOk, "", "1|1'" + std::string(63, 't') + "'0[] |'" + std::string(63, 'p') + "' "},
    };
    tavro_test::TempHome home;
    // The base file fills the counter, the tasks and the projects, so anything a second load fails
    // to clear would show in held. Even a missing file must leave "0||". Its name differs from
    // case.xml, which is removed and rewritten for each case.
    const std::string base = WriteFile(
        PathIn(home, "base.xml"),
        Scheme(
            R"(<Tasks idCreator="5"><Task id="5" name="old" windows="1"/></Tasks><Projects><Project name="p"/></Projects>)"));
    xml_test::ExpectEachLoad<XMLMonitorScheme>(
        home, base, "5|5'old'1[0:;] |'p' ", Describe, cases,
        [](const XMLMonitorScheme &store, const auto &c, const std::string &path) {
            // The text is compared after successful loads too, where it must be empty.
            EXPECT_EQ(store.GetErrorText(), c.error);
            // The path is kept even when the load fails, and it is where a later Save() writes.
            EXPECT_EQ(store.GetPath(), path);
        });
    XMLMonitorScheme store;
    EXPECT_EQ(store.Load(nullptr), kBadPath);
    EXPECT_EQ(store.GetErrorText(), "Invalid Param");
    // Save() takes no path of its own, so a store that has not been given a usable one reports
    // kBadPath.
    EXPECT_EQ(store.Save(), kBadPath);
}

TEST(XmlMonitorScheme, TaskIdsGoAboveTheCounterAndEveryHeldId) {
    tavro_test::TempHome home;
    // The new id is one above the larger of the counter and the highest held id, and at least 1:
    // counter 2 with tasks 7 and 1 gives 8, counter -5 gives 1. If either already stands at
    // 2147483647 there is no higher int32_t, and creation is refused instead of wrapping.
    const struct {
        const char *tasks;
        int32_t firstId;  // 0: none is handed out
    } cases[] = {
        {R"(<Tasks idCreator="9"><Task id="3" name="a" windows="0"/></Tasks>)", 10},
        // A counter that lags the file's tasks.
        {R"(<Tasks idCreator="2"><Task id="7" name="a" windows="0"/><Task id="1" name="b" windows="0"/></Tasks>)", 8},
        {R"(<Tasks idCreator="-5"/>)", 1},
        {"", 1},
        {R"(<Tasks idCreator="2147483647"/>)", 0},
        {R"(<Tasks idCreator="1"><Task id="2147483647" name="a" windows="0"/></Tasks>)", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tasks);
        const std::string path = WriteFile(PathIn(home, "scheme.xml"), Scheme(c.tasks));
        XMLMonitorScheme store;
        ASSERT_EQ(store.Load(path.c_str()), kOk);
        const size_t before = store.Tasks().size();
        XMLTask *task = store.CreateTask("new", 4);
        if (c.firstId == 0) {
            EXPECT_EQ(task, nullptr);
            // A refused creation must not leave a half-made task in the list.
            EXPECT_EQ(store.Tasks().size(), before);
            continue;
        }
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->GetId(), c.firstId);
        // The counter moves up to the id just given, so the second task below gets the next
        // number.
        EXPECT_EQ(store.GetIdCreator(), c.firstId);
        EXPECT_EQ(task->GetWindowCount(), 4);
        EXPECT_EQ(task->GetWindow(0), nullptr);  // no window objects yet
        ASSERT_NE(store.CreateTask("next", 1), nullptr);
        EXPECT_EQ(store.Tasks().back()->GetId(), c.firstId + 1);
    }
    XMLMonitorScheme store;
    EXPECT_EQ(store.CreateTask(nullptr, 1), nullptr);
}

// The limit applies to creating window objects. A loaded task with windows="70" still reports 70,
// but GetWindow gives null for its slots.
TEST(XmlMonitorScheme, WindowCountsOutsideZeroTo64AreRefused) {
    XMLTask task(1, "t", 0);
    // The lowest int32_t is written as -2147483647 - 1 because 2147483648 does not fit an int
    // before the minus is applied.
    for (int32_t count : {-1, -2147483647 - 1, 65, 2147483647}) {
        EXPECT_EQ(task.InitWindows(count), -1) << count;
        EXPECT_EQ(task.GetWindowCount(), 0) << count;
    }
    EXPECT_EQ(task.InitWindows(64), 0);
    EXPECT_EQ(task.GetWindowCount(), 64);
    EXPECT_NE(task.GetWindow(63), nullptr);
    EXPECT_EQ(task.GetWindow(64), nullptr);
    EXPECT_EQ(task.GetWindow(-1), nullptr);
    EXPECT_EQ(task.GetWindow(63)->GetIndex(), 63);
}

TEST(XmlMonitorScheme, PlayChannelCyclesThroughTheWindowsChannels) {
    XMLWindow window(0);
    // A window without channels gives null for both arguments, so a result may be dereferenced
    // only once a channel has been added.
    EXPECT_EQ(window.GetPlayChannel(0), nullptr);
    EXPECT_EQ(window.GetPlayChannel(1), nullptr);
    for (int32_t id = 1; id <= 3; ++id) window.AddChannel(id, 0, 0, 10, -1);
    std::vector<int32_t> played;
    // An argument of 0 goes back to the first channel instead of repeating the current one: the
    // fifth call gives 2, the sixth, with 0, gives 1, and the seventh moves on to 2. An advance
    // past channel 3 wraps to 1.
    for (int32_t advance : {0, 1, 1, 1, 1, 0, 1}) played.push_back(window.GetPlayChannel(advance)->id);
    EXPECT_EQ(played, (std::vector<int32_t>{1, 2, 3, 1, 2, 1, 2}));
    // From its start position an advance begins with the first channel.
    XMLWindow fresh(1);
    fresh.AddChannel(7, 0, 0, 0, 0);
    fresh.AddChannel(8, 0, 0, 0, 0);
    // No call with 0 came first here. After one, the cursor would already stand on 7 and this
    // advance would give 8.
    EXPECT_EQ(fresh.GetPlayChannel(1)->id, 7);
    EXPECT_EQ(fresh.GetPlayChannel(1)->id, 8);
}

TEST(XmlMonitorScheme, RemovingATaskRemovesItsRunsFromEveryProject) {
    tavro_test::TempHome home;
    const std::string path = WriteFile(
        PathIn(home, "scheme.xml"),
        Scheme(R"(<Tasks idCreator="2"><Task id="1" name="front" windows="0"/><Task id="2" name="back" windows="0"/>)"
               R"(</Tasks><Projects><Project name="a"><ITask id="1" beginTime="0"/><ITask id="2" beginTime="1"/>)"
               R"(<ITask id="1" beginTime="2"/></Project><Project name="b"><ITask id="1" beginTime="3"/></Project>)"
               R"(</Projects>)"));
    XMLMonitorScheme store;
    ASSERT_EQ(store.Load(path.c_str()), kOk);
    // A null name counts as nothing to do and returns 0, while an unknown name returns -1. Names
    // are compared with case, so "Front" does not find "front".
    EXPECT_EQ(store.RemoveTask(nullptr), 0);
    EXPECT_EQ(store.RemoveTask("Front"), -1);
    EXPECT_EQ(Describe(store), "2|1'front'0[] 2'back'0[] |'a'(1,0,0)(2,1,0)(1,2,0) 'b'(1,3,0) ");
    EXPECT_EQ(store.RemoveTask("front"), 0);
    // Runs are matched by the removed task's id, 1, including both of them in project "a". Project
    // "b" stays although it is now empty, and the counter stays at 2.
    EXPECT_EQ(Describe(store), "2|2'back'0[] |'a'(2,1,0) 'b' ");
    EXPECT_EQ(store.RemoveTask("front"), -1);
    // A long name matches the task whose name was cut from it.
    ASSERT_NE(store.CreateTask(std::string(80, 'x').c_str(), 0), nullptr);
    // Both names are cut to 63 bytes, so 80 and 70 letters end up equal.
    EXPECT_EQ(store.RemoveTask(std::string(70, 'x').c_str()), 0);
    EXPECT_EQ(store.Tasks().size(), 1u);
}

TEST(XmlMonitorSchemeSave, WritesTasksWindowsAndProjects) {
    tavro_test::TempHome home;
    const std::string path = WriteFile(
        PathIn(home, "scheme.xml"),
        Scheme(R"(<Tasks idCreator="3"><Task id="3" name="Lobby &amp; hall" windows="4"><Window wndNO="3">)"
               R"(<Channel id="10" no="0" subStream="1" timeSpan="15" presetPos="-1"/>)"
               R"(<Channel id="2" no="3" subStream="0" timeSpan="30" presetPos="4"/></Window><Window wndNO="1"/>)"
               R"(</Task><Task id="1" name="wide" windows="70"/></Tasks><Projects><Project name="week">)"
               R"(<ITask id="3" beginTime="3600" endTime="4294967295"/><ITask id="1" beginTime="0"/></Project>)"
               R"(</Projects>)"));
    XMLMonitorScheme store;
    ASSERT_EQ(store.Load(path.c_str()), kOk);
    ASSERT_EQ(store.Save(), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(path));
    EXPECT_TRUE(xml_test::MatchesGolden(path, "monitorScheme.xml"));
    // These queries do not depend on the golden file, so they still catch a wrong save when that
    // file has just been rewritten from it.
    EXPECT_EQ(XPath(path, "string(/MonitorScheme/Tasks/@idCreator)"), "3");
    // Every created window is written, in index order, numbered from 1.
    EXPECT_EQ(XPath(path, "count(/MonitorScheme/Tasks/Task[1]/Window)"), "4");
    EXPECT_EQ(XPath(path, "string(/MonitorScheme/Tasks/Task[1]/Window[3]/@wndNO)"), "3");
    EXPECT_EQ(XPath(path, "string(/MonitorScheme/Tasks/Task[1]/Window[3]/Channel[2]/@presetPos)"), "4");
    EXPECT_EQ(XPath(path, "count(/MonitorScheme/Tasks/Task[2]/Window)"), "0");
    // The count is written as it was read, even though no windows stand behind it.
    EXPECT_EQ(XPath(path, "string(/MonitorScheme/Tasks/Task[2]/@windows)"), "70");
    EXPECT_EQ(XPath(path, "string(//ITask[1]/@endTime)"), "4294967295");
    // A missing endTime is written out as 0; were the attribute left out, string() would give an
    // empty text.
    EXPECT_EQ(XPath(path, "string(//ITask[2]/@endTime)"), "0");

    xml_test::ExpectSaveLoadSaveSame<XMLMonitorScheme>(path, Describe, Describe(store));

    // Without tasks and projects only the root is written.
    const std::string empty = WriteFile(PathIn(home, "empty.xml"), Scheme(""));
    // The load is needed even for an empty scheme, since it gives Save() its path.
    XMLMonitorScheme none;
    ASSERT_EQ(none.Load(empty.c_str()), kOk);
    ASSERT_EQ(none.Save(), kOk);
    EXPECT_TRUE(xml_test::XmllintAccepts(empty));
    EXPECT_EQ(XPath(empty, "count(/MonitorScheme/*)"), "0");

    // A write that fails leaves its text.
    ASSERT_TRUE(QDir(home.Path()).mkdir(QStringLiteral("taken.xml")));
    // A folder of that name makes both reading and writing fail. The failed load still moves the
    // store's path here, so the save below goes to taken.xml and not to empty.xml.
    EXPECT_EQ(none.Load(PathIn(home, "taken.xml").c_str()), kFileFailed);
    EXPECT_EQ(none.Save(), kFileFailed);
    // The save's text replaces the "Load File Failed" left by the load before it.
    EXPECT_EQ(none.GetErrorText(), "Save File Failed");
}

}  // namespace
