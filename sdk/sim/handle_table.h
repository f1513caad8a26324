// The handles a stand-in gives out for one kind of thing (logins, streams, transfers...): positive,
// counted up from 1 and wrapping after INT32_MAX back to 1, passing over handles still in use. Not
// locked: the stand-in's state holds its own lock around every use.
#pragma once

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tavro_sim {

template <class T>
class HandleTable {
public:
    // The next Add gives `h` when it is free, else the next free one after it (handles below 1
    // count as 1), and counting goes on from there.
    void SetNext(int32_t h) { m_next = h < 1 ? 1 : h; }
    int32_t Add(std::shared_ptr<T> item) {
        for (;;) {
            const int32_t h = m_next;
            m_next = m_next == INT32_MAX ? 1 : m_next + 1;
            if (!m_items.count(h)) {
                m_items.emplace(h, std::move(item));
                return h;
            }
        }
    }
    std::shared_ptr<T> Find(int32_t h) const {
        auto it = m_items.find(h);
        return it == m_items.end() ? nullptr : it->second;
    }
    std::shared_ptr<T> Remove(int32_t h) {
        auto it = m_items.find(h);
        if (it == m_items.end()) return nullptr;
        std::shared_ptr<T> item = std::move(it->second);
        m_items.erase(it);
        return item;
    }
    // Removes and returns every item that `pick` selects.
    template <class Pick>
    std::vector<std::shared_ptr<T>> RemoveIf(Pick pick) {
        std::vector<std::shared_ptr<T>> out;
        for (auto it = m_items.begin(); it != m_items.end();) {
            if (pick(*it->second)) {
                out.push_back(std::move(it->second));
                it = m_items.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    std::map<int32_t, std::shared_ptr<T>> &Items() { return m_items; }

private:
    std::map<int32_t, std::shared_ptr<T>> m_items;
    int32_t m_next = 1;
};

}  // namespace tavro_sim
