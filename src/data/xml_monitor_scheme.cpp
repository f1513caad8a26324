/*
 * Holds tasks, which own windows and their channels, and projects, whose items point at tasks by
 * id alone. Load resets the scheme, reads the tasks and then the projects, and stops at the first
 * missing required attribute; Save writes the same tree to the path Load stored. Failures in both
 * go through Fail, which keeps the message beside the returned code. CreateTask and RemoveTask
 * edit the tree between the two: one keeps ids unique against the tasks held, the other keeps
 * items from outliving their task.
 */
#include "data/xml_monitor_scheme.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

#include "common/logic_message.h"
#include "data/xml_store.h"

using tinyxml2::XMLElement;
using namespace tavro::xml;

namespace {

const char kInvalidParam[] = "Invalid Param";
const char kLoadFileFailed[] = "Load File Failed";
const char kSaveFileFailed[] = "Save File Failed";
const char kNoRootNode[] = "Not Found Root Node";

}  // namespace

// ---- windows and tasks -------------------------------------------------------------------------

XMLChannel *XMLWindow::AddChannel(int32_t id, int32_t no, int32_t subStream, int32_t timeSpan, int32_t presetPos) {
    // Appending leaves the play cursor alone, so a channel added during a round is reached before
    // the wrap to the first.
    m_channels.push_back(std::make_unique<XMLChannel>(XMLChannel{id, no, subStream, timeSpan, presetPos}));
    return m_channels.back().get();
}

XMLChannel *XMLWindow::GetPlayChannel(int32_t advance) {
    if (m_channels.empty()) return nullptr;
    // With three channels, a fresh window and repeated calls with 1, the positions are 0, 1, 2, 0.
    // The start value kAtEnd fails this test and so leads to position 0, as does the last channel.
    if (advance != 0 && m_playCursor != kAtEnd && m_playCursor + 1 < m_channels.size()) {
        ++m_playCursor;
    } else {
        m_playCursor = 0;
    }
    return m_channels[m_playCursor].get();
}

// The count is stored unchecked and no window is created here; InitWindows does both the range
// check and the creation.
XMLTask::XMLTask(int32_t id, const char *name, int32_t windowCount) : m_windowCount(windowCount), m_id(id) {
    CopyTextField(m_name, name);
}

XMLWindow *XMLTask::GetWindow(int32_t index) {
    return index >= 0 && index < kMaxWindows ? m_windows[static_cast<size_t>(index)].get() : nullptr;
}

// The non-const overload just looks up a slot, so going through the cast changes nothing in the
// task.
const XMLWindow *XMLTask::GetWindow(int32_t index) const { return const_cast<XMLTask *>(this)->GetWindow(index); }

int32_t XMLTask::InitWindows(int32_t count) {
    if (count < 0 || count > kMaxWindows) return -1;
    m_windowCount = count;
    for (int32_t i = 0; i < count; ++i) {
        std::unique_ptr<XMLWindow> &slot = m_windows[static_cast<size_t>(i)];
        // Windows that exist keep their channels. Going from 9 to 4 also leaves slots 4 to 8
        // filled and reachable through GetWindow, but Save then writes the first 4 alone.
        if (slot == nullptr) slot = std::make_unique<XMLWindow>(i);
    }
    return 0;
}

// ---- projects ----------------------------------------------------------------------------------

XMLProject::XMLProject(const char *name) { CopyTextField(m_name, name); }

XMLItemTask *XMLProject::AddItemTask(int32_t id, int32_t beginTime, int32_t endTime) {
    m_items.push_back(std::make_unique<XMLItemTask>(XMLItemTask{id, beginTime, endTime}));
    return m_items.back().get();
}

void XMLProject::RemoveItemTasksOf(int32_t taskId) {
    // The remaining items keep their order; the pointers to the removed ones become invalid.
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(), [&](const auto &item) { return item->id == taskId; }),
                  m_items.end());
}

// ---- the scheme --------------------------------------------------------------------------------

int32_t XMLMonitorScheme::Fail(int32_t result, const std::string &message) {
    // Success does not clear the text, so it describes the latest call only when that call
    // returned a failure.
    m_errorText = message;
    return result;
}

int32_t XMLMonitorScheme::MissingAttribute(const char *name) {
    return Fail(kAttributeMissing, std::string("Not Found Attribute=[") + name + "]");
}

XMLTask *XMLMonitorScheme::CreateTask(const char *name, int32_t windowCount) {
    if (name == nullptr) return nullptr;
    // The first id above the counter and above every held id: a counter read from a file may lag
    // the tasks of that file, and an id must never be handed out twice.
    int64_t last = std::max<int64_t>(m_idCreator, 0);
    // With a counter of 3 and held ids 2 and 7, last ends at 7 and the new task gets 8. A negative
    // counter counts as 0.
    for (const auto &task : m_tasks) last = std::max<int64_t>(last, task->GetId());
    // Tested in 64 bits before the counter is touched: at 2147483647 the next id would not fit,
    // and the scheme stays unchanged.
    if (last >= std::numeric_limits<int32_t>::max()) return nullptr;
    m_idCreator = static_cast<int32_t>(last + 1);
    m_tasks.push_back(std::make_unique<XMLTask>(m_idCreator, name, windowCount));
    return m_tasks.back().get();
}

int32_t XMLMonitorScheme::RemoveTask(const char *name) {
    if (name == nullptr) return 0;
    // The searched name is cut exactly as the stored ones were; otherwise a task created with a
    // 70-byte name could not be found by that same name.
    char kept[XMLTask::kNameSize];
    CopyTextField(kept, name);
    const auto it = std::find_if(m_tasks.begin(), m_tasks.end(),
                                 [&](const auto &task) { return std::strcmp(task->GetName(), kept) == 0; });
    if (it == m_tasks.end()) return -1;
    // Items know the task by its id alone, so the id is read while the task still exists and the
    // items go before it does.
    const int32_t id = (*it)->GetId();
    for (const auto &project : m_projects) project->RemoveItemTasksOf(id);
    m_tasks.erase(it);
    return 0;
}

int32_t XMLMonitorScheme::ReadTasks(const XMLElement &tasks) {
    if (!ReadInt32(tasks, "idCreator", &m_idCreator)) return MissingAttribute("idCreator");
    for (const XMLElement *taskElement : Children(tasks, "Task")) {
        int32_t id = 0;
        int32_t windows = 0;
        if (!ReadInt32(*taskElement, "id", &id)) return MissingAttribute("id");
        if (!ReadInt32(*taskElement, "windows", &windows)) return MissingAttribute("windows");
        const char *name = taskElement->Attribute("name");
        if (name == nullptr) return MissingAttribute("name");
        m_tasks.push_back(std::make_unique<XMLTask>(id, name, windows));
        XMLTask *task = m_tasks.back().get();
        // A count outside 0 to 64 creates no windows: the task stays, with the count as read, and
        // its Window elements are all skipped below.
        task->InitWindows(windows);
        for (const XMLElement *windowElement : Children(*taskElement, "Window")) {
            int32_t wndNo = 0;
            if (!ReadInt32(*windowElement, "wndNO", &wndNo)) return MissingAttribute("wndNO");
            // Numbered from 1 in the file; a number that names no created window is skipped.
            const int64_t index = int64_t{wndNo} - 1;
            // wndNO 1 is slot 0 and 64 is slot 63. The index is computed in 64 bits because
            // subtracting 1 from the lowest int32_t would overflow, and it is narrowed only once
            // it is in range.
            XMLWindow *window =
                index >= 0 && index < XMLTask::kMaxWindows ? task->GetWindow(static_cast<int32_t>(index)) : nullptr;
            if (window == nullptr) continue;
            for (const XMLElement *channel : Children(*windowElement, "Channel")) {
                XMLChannel c;
                // Names and fields are paired by position, so both arrays must change together.
                // All five attributes are required, and the channel is appended only after the
                // last one was read.
                const char *const names[] = {"id", "no", "subStream", "timeSpan", "presetPos"};
                int32_t *const fields[] = {&c.id, &c.no, &c.subStream, &c.timeSpan, &c.presetPos};
                for (size_t i = 0; i < std::size(names); ++i)
                    if (!ReadInt32(*channel, names[i], fields[i])) return MissingAttribute(names[i]);
                window->AddChannel(c.id, c.no, c.subStream, c.timeSpan, c.presetPos);
            }
        }
    }
    return kOk;
}

int32_t XMLMonitorScheme::ReadProjects(const XMLElement &projects) {
    for (const XMLElement *projectElement : Children(projects, "Project")) {
        const char *name = projectElement->Attribute("name");
        if (name == nullptr) return MissingAttribute("name");
        // Appended before its items are read, so a failure further down keeps the project with the
        // items read so far.
        m_projects.push_back(std::make_unique<XMLProject>(name));
        XMLProject *project = m_projects.back().get();
        for (const XMLElement *item : Children(*projectElement, "ITask")) {
            int32_t id = 0;
            int32_t beginTime = 0;
            if (!ReadInt32(*item, "id", &id)) return MissingAttribute("id");
            if (!ReadInt32(*item, "beginTime", &beginTime)) return MissingAttribute("beginTime");
            // Of the three attributes only endTime may be absent, and then reads as 0. The id is
            // not checked against the tasks.
            project->AddItemTask(id, beginTime, Int32Or0(*item, "endTime"));
        }
    }
    return kOk;
}

int32_t XMLMonitorScheme::Load(const char *path) {
    if (path == nullptr) return Fail(kBadPath, kInvalidParam);
    m_projects.clear();
    m_tasks.clear();
    // A file without a Tasks element never sets the counter, so the value of the previous scheme
    // must not linger.
    m_idCreator = 0;
    m_path = path;
    tinyxml2::XMLDocument doc;
    if (LoadDocument(path, &doc) != kOk) return Fail(kFileFailed, kLoadFileFailed);
    const XMLElement *root = doc.FirstChildElement("MonitorScheme");
    if (root == nullptr) return Fail(kNoRoot, kNoRootNode);
    // Both sections are optional; a bare root loads as an empty scheme.
    if (const XMLElement *tasks = root->FirstChildElement("Tasks"))
        if (const int32_t result = ReadTasks(*tasks); result != kOk) return result;
    if (const XMLElement *projects = root->FirstChildElement("Projects"))
        if (const int32_t result = ReadProjects(*projects); result != kOk) return result;
    return kOk;
}

int32_t XMLMonitorScheme::Save() {
    if (m_path.empty()) return Fail(kBadPath, kInvalidParam);
    tinyxml2::XMLDocument doc;
    XMLElement *root = StartDocument(&doc, "MonitorScheme");
    if (!m_tasks.empty()) {
        XMLElement *tasks = root->InsertNewChildElement("Tasks");
        SetSignedAttribute(tasks, "idCreator", m_idCreator);
        for (const auto &task : m_tasks) {
            XMLElement *taskElement = tasks->InsertNewChildElement("Task");
            SetSignedAttribute(taskElement, "id", task->GetId());
            taskElement->SetAttribute("name", task->GetName());
            SetSignedAttribute(taskElement, "windows", task->GetWindowCount());
            // The constructor accepts any count, so the loop is held to the 64 slots. A negative
            // count writes no windows.
            const int32_t count = std::min(task->GetWindowCount(), XMLTask::kMaxWindows);
            for (int32_t index = 0; index < count; ++index) {
                const XMLWindow *window = task->GetWindow(index);
                // A task from CreateTask has a count but empty slots until InitWindows runs; such
                // slots are left out of the file.
                if (window == nullptr) continue;
                XMLElement *windowElement = taskElement->InsertNewChildElement("Window");
                // Back to numbering from 1, the inverse of the step in ReadTasks.
                SetSignedAttribute(windowElement, "wndNO", index + 1);
                for (const auto &channel : window->Channels()) {
                    XMLElement *element = windowElement->InsertNewChildElement("Channel");
                    SetSignedAttribute(element, "id", channel->id);
                    SetSignedAttribute(element, "no", channel->no);
                    SetSignedAttribute(element, "subStream", channel->subStream);
                    SetSignedAttribute(element, "timeSpan", channel->timeSpan);
                    SetSignedAttribute(element, "presetPos", channel->presetPos);
                }
            }
        }
    }
    if (!m_projects.empty()) {
        XMLElement *projects = root->InsertNewChildElement("Projects");
        for (const auto &project : m_projects) {
            XMLElement *projectElement = projects->InsertNewChildElement("Project");
            projectElement->SetAttribute("name", project->GetName());
            for (const auto &item : project->Items()) {
                XMLElement *element = projectElement->InsertNewChildElement("ITask");
                SetSignedAttribute(element, "id", item->id);
                // Times are written as unsigned: a field holding -1 becomes 4294967295, and
                // reading that back keeps the low 32 bits, which gives -1 again.
                SetUnsignedAttribute(element, "beginTime", static_cast<uint32_t>(item->beginTime));
                SetUnsignedAttribute(element, "endTime", static_cast<uint32_t>(item->endTime));
            }
        }
    }
    if (SaveDocument(doc, m_path.c_str()) != kOk) return Fail(kFileFailed, kSaveFileFailed);
    return kOk;
}
