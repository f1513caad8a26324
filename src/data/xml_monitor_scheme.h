// XMLMonitorScheme: monitoring tasks and their schedule in one XML file. A task is a named layout
// of up to 64 windows, each window a list of channels shown in turn (each with a time span, a
// stream choice and a preset position); a project names task runs, each with a begin and an end
// time. The store keeps the text of its last failure. The data centre holds one; nothing loads or
// saves it yet. Save writes to the path of the last load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

struct XMLChannel {
    int32_t id = 0;
    int32_t no = -1;
    int32_t subStream = 0;
    int32_t timeSpan = 0;
    int32_t presetPos = -1;
};

class XMLWindow {
public:
    explicit XMLWindow(int32_t index) : m_index(index) {}

    int32_t GetIndex() const { return m_index; }
    // Appends a new channel and returns it.
    XMLChannel *AddChannel(int32_t id, int32_t no, int32_t subStream, int32_t timeSpan, int32_t presetPos);
    const std::vector<std::unique_ptr<XMLChannel>> &Channels() const { return m_channels; }
    // The channel to play. `advance` 0: the first channel, where the play cursor is then set; any
    // other value: the channel after the play cursor, wrapping to the first after the last (also
    // when the cursor is at its start position, the end). Null when the window has no channels.
    XMLChannel *GetPlayChannel(int32_t advance);

private:
    static constexpr size_t kAtEnd = static_cast<size_t>(-1);

    int32_t m_index;  // 0-63
    std::vector<std::unique_ptr<XMLChannel>> m_channels;
    size_t m_playCursor = kAtEnd;  // a position in m_channels, or kAtEnd
};

class XMLTask {
public:
    static constexpr int32_t kMaxWindows = 64;
    static constexpr size_t kNameSize = 64;

    // The name is cut to 63 bytes on a character boundary; all window slots start empty.
    XMLTask(int32_t id, const char *name, int32_t windowCount);

    int32_t GetId() const { return m_id; }
    const char *GetName() const { return m_name; }
    int32_t GetWindowCount() const { return m_windowCount; }
    // The window in slot `index`; null for an empty slot or an index outside 0-63.
    XMLWindow *GetWindow(int32_t index);
    const XMLWindow *GetWindow(int32_t index) const;
    // Sets the window count and creates the missing windows 0 to count - 1: 0, or -1 (nothing
    // changed) for a count below 0 or above 64.
    int32_t InitWindows(int32_t count);

private:
    char m_name[kNameSize] = {};
    int32_t m_windowCount;
    int32_t m_id;
    std::array<std::unique_ptr<XMLWindow>, kMaxWindows> m_windows;  // slot i holds window index i
};

struct XMLItemTask {
    int32_t id = 0;  // the task to run
    int32_t beginTime = 0;
    int32_t endTime = 0;
};

class XMLProject {
public:
    static constexpr size_t kNameSize = 64;

    // The name is cut to 63 bytes on a character boundary.
    explicit XMLProject(const char *name);

    const char *GetName() const { return m_name; }
    // Appends an item (no duplicate check) and returns it.
    XMLItemTask *AddItemTask(int32_t id, int32_t beginTime, int32_t endTime);
    // Removes every item that runs the task `taskId`.
    void RemoveItemTasksOf(int32_t taskId);
    const std::vector<std::unique_ptr<XMLItemTask>> &Items() const { return m_items; }

private:
    char m_name[kNameSize] = {};
    std::vector<std::unique_ptr<XMLItemTask>> m_items;
};

class XMLMonitorScheme {
public:
    XMLMonitorScheme() = default;
    XMLMonitorScheme(XMLMonitorScheme &&) = default;
    XMLMonitorScheme &operator=(XMLMonitorScheme &&) = default;

    // Reads the file at `path` (local 8-bit encoding), which becomes the stored path; projects and
    // tasks are freed first (and the id counter set to 0). 0; -101 null path; -102 the file could
    // not be read or parsed; -201 no MonitorScheme root; -202 a required attribute is missing
    // (what was read before it stays). Window elements whose wndNO names no created window are
    // skipped with their channels. Each failure leaves its message in the error text.
    int32_t Load(const char *path);
    // Writes the scheme to the stored path: 0, -101 no path stored, -102 not written.
    int32_t Save();

    // A new task without window objects, appended, with the first id above both the counter and
    // every held task's id (which becomes the counter); null for a null name or when no id is left.
    XMLTask *CreateTask(const char *name, int32_t windowCount);
    // Frees the first task with that name (compared as the store keeps names) and drops every
    // item of every project that runs it: 0, -1 when no task has the name; a null name: 0 and
    // nothing changes.
    int32_t RemoveTask(const char *name);

    const std::vector<std::unique_ptr<XMLTask>> &Tasks() const { return m_tasks; }
    const std::vector<std::unique_ptr<XMLProject>> &Projects() const { return m_projects; }
    int32_t GetIdCreator() const { return m_idCreator; }
    const std::string &GetErrorText() const { return m_errorText; }
    const std::string &GetPath() const { return m_path; }

private:
    int32_t Fail(int32_t result, const std::string &message);
    int32_t MissingAttribute(const char *name);
    int32_t ReadTasks(const tinyxml2::XMLElement &tasks);
    int32_t ReadProjects(const tinyxml2::XMLElement &projects);

    std::string m_path;  // of the last load, kept whole
    std::vector<std::unique_ptr<XMLProject>> m_projects;
    std::vector<std::unique_ptr<XMLTask>> m_tasks;
    int32_t m_idCreator = 0;  // the last task id handed out
    std::string m_errorText;  // the message of the last failure
};
