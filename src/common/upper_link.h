// UpperLink: the way a lower layer reaches an object of a layer above it without including that
// layer. The lower layer declares an interface and one link for it; the layer above registers two
// accessors (client/ does so when the library starts), and the lower layer asks the link for the
// object when it needs it. Until something is registered both accessors answer null, as they do
// when the object does not exist.
#pragma once

#include <atomic>

namespace tavro {

template <class Interface>
class UpperLink {
public:
    using Accessor = Interface *(*)();

    constexpr UpperLink() = default;
    UpperLink(const UpperLink &) = delete;
    UpperLink &operator=(const UpperLink &) = delete;

    // `existing` answers the object if it exists, never making it; `instance` makes it on first
    // use where the layer above allows that (null: the same as `existing`).
    void Register(Accessor existing, Accessor instance = nullptr) {
        m_instance.store(instance != nullptr ? instance : existing, std::memory_order_release);
        m_existing.store(existing, std::memory_order_release);
    }

    Interface *Existing() const { return Call(m_existing); }
    Interface *Instance() const { return Call(m_instance); }

private:
    static Interface *Call(const std::atomic<Accessor> &slot) {
        const Accessor accessor = slot.load(std::memory_order_acquire);
        return accessor != nullptr ? accessor() : nullptr;
    }

    std::atomic<Accessor> m_existing{nullptr};
    std::atomic<Accessor> m_instance{nullptr};
};

}  // namespace tavro
