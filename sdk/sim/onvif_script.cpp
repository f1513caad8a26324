/*
 * Keeps one table of scripts by device id and one set of options, both behind a single mutex. The
 * free functions at the end forward to one shared object, which the first of them to be called
 * creates and registers with the world as an observer. From then on a removed device takes its
 * script along and puts the options back to their defaults.
 */
#include "sim/onvif_script.h"

#include <mutex>

#include "sim/world.h"

namespace tavro_sim {

namespace {

// The scripts, and the world's news that ends them. Made on first use and kept for the rest of the
// process, so that the world may tell it about departures at any time.
class OnvifScripts : public WorldObserver {
public:
    static OnvifScripts &Get() {
        // A function-local static is initialised once even when threads race here, so the observer
        // is registered only once.
        static OnvifScripts *scripts = [] {
            auto *s = new OnvifScripts;
            World::Instance().AddObserver(s);
            return s;
        }();
        return *scripts;
    }

    void Set(const std::string &deviceId, const OnvifScript &script) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts[deviceId] = script;
    }
    // Hands out a copy, which the caller can read without the lock while another thread replaces
    // the script. An unknown id gets a default script.
    OnvifScript Of(const std::string &deviceId) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_scripts.find(deviceId);
        return it == m_scripts.end() ? OnvifScript{} : it->second;
    }
    void SetOptions(const OnvifOptions &options) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_options = options;
    }
    OnvifOptions Options() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_options;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.clear();
        m_options = OnvifOptions{};
    }

    // The options are reset for any departing device, even one that had no script.
    void OnDeviceRemoved(const std::string &deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.erase(deviceId);
        m_options = OnvifOptions{};
    }
    void OnLinkDown(const std::string &) override {}
    void OnLinkUp(const std::string &) override {}
    void OnAlarm(const std::string &, const AlarmEvent &) override {}
    void OnDeviceMessage(const std::string &, int, const std::vector<uint8_t> &) override {}
    // The callbacks finish their work before returning, so there is nothing to wait for.
    bool Drain(int) override { return true; }

private:
    std::mutex m_mutex;
    std::map<std::string, OnvifScript> m_scripts;
    OnvifOptions m_options;
};

}  // namespace

void SetOnvifScript(const std::string &deviceId, const OnvifScript &script) {
    OnvifScripts::Get().Set(deviceId, script);
}
OnvifScript OnvifScriptOf(const std::string &deviceId) { return OnvifScripts::Get().Of(deviceId); }
void SetOnvifOptions(const OnvifOptions &options) { OnvifScripts::Get().SetOptions(options); }
OnvifOptions OnvifOptionsNow() { return OnvifScripts::Get().Options(); }
void ClearOnvifScripts() { OnvifScripts::Get().Clear(); }

}  // namespace tavro_sim
