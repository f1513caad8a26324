// Typed views of bus messages. Each code that carries values in its words has one view: a small
// struct whose fields are named by what they carry, with a single table (`Fields`) that says which
// word carries which field. Senders fill a view and `Make` the message; receivers read it back with
// `From`; a handler that answers in the request itself writes the view back with `Into`. Both sides
// use the same table, so they cannot disagree on an index.
#pragma once

#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "common/debug_check.h"
#include "common/logic_message.h"

namespace bus {

// Where a field travels: parameter words 0 to 9, or one of the two integer fields of the record
// that a few codes borrow for values.
enum Slot : int {
    kTagSlot = kLogicParamCount,
    kSeqSlot = kLogicParamCount + 1,
};

namespace detail {

inline intptr_t ReadRaw(const LogicMessage &m, int slot) {
    if (slot == kTagSlot) return m.tag;
    if (slot == kSeqSlot) return m.seq;
    return m.param[slot];
}

inline void WriteRaw(LogicMessage &m, int slot, intptr_t raw) {
    if (slot == kTagSlot) {
        m.tag = static_cast<int32_t>(raw);
    } else if (slot == kSeqSlot) {
        m.seq = static_cast<int32_t>(raw);
    } else {
        m.param[slot] = raw;
    }
}

// A word as a field of type T: pointers keep every bit, integers take their width's part, and a
// flag is set when the 32-bit value is not 0.
template <class T>
T FromRaw(intptr_t raw) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(raw);
    } else if constexpr (std::is_same_v<T, bool>) {
        return static_cast<int32_t>(raw) != 0;
    } else {
        return static_cast<T>(raw);
    }
}

template <class T>
intptr_t ToRaw(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<intptr_t>(value);
    } else {
        return static_cast<intptr_t>(value);
    }
}

struct Reader {
    const LogicMessage &m;
    template <class T>
    void operator()(int slot, T &field, const char *) const {
        field = FromRaw<T>(ReadRaw(m, slot));
    }
};

// Whether a view serves a code: its one `kCode`, or one of its `kCodes` where it serves several.
template <class View, class = void>
struct HasCodeList : std::false_type {};
template <class View>
struct HasCodeList<View, std::void_t<decltype(View::kCodes)>> : std::true_type {};

template <class View>
constexpr bool Serves(int32_t code) {
    if constexpr (HasCodeList<View>::value) {
        for (int32_t c : View::kCodes) {
            if (c == code) return true;
        }
        return false;
    } else {
        return View::kCode == code;
    }
}

struct Writer {
    LogicMessage &m;
    template <class T>
    void operator()(int slot, const T &field, const char *) const {
        WriteRaw(m, slot, ToRaw<T>(field));
    }
};

}  // namespace detail

// The base of every view. `View` declares `kKind`, `kCode` where it serves one code or `kCodes`
// (an array) where it serves several, and
// `template <class V, class F> static void Fields(V &v, F &&f)` that calls f(slot, field, name) for
// each of its fields (the TAVRO_WORD macro below writes one such call).
template <class View>
struct Message {
    // Whether the view is the one for messages of `code`.
    static constexpr bool Serves(int32_t code) { return detail::Serves<View>(code); }

    // Reads a message of one of the view's codes; reading one of another code is a slip that the
    // debug checks stop at (its words mean something else).
    static View From(const LogicMessage &m) {
        TAVRO_DEBUG_CHECK(Serves(m.code), "a message of code %d read as %s", static_cast<int>(m.code),
                          typeid(View).name());
        View v{};
        View::Fields(v, detail::Reader{m});
        return v;
    }

    // Writes the view's fields into their words of a message of one of the view's codes and leaves
    // every other field of the message alone; writing into one of another code is the same slip.
    void Into(LogicMessage &m) const {
        TAVRO_DEBUG_CHECK(Serves(m.code), "a message of code %d written from %s", static_cast<int>(m.code),
                          typeid(View).name());
        View::Fields(static_cast<const View &>(*this), detail::Writer{m});
    }

    // A zero-filled message of the view's kind carrying the view's fields.
    LogicMessage Make(int32_t code) const {
        TAVRO_DEBUG_CHECK(Serves(code), "a message of code %d made from %s", static_cast<int>(code),
                          typeid(View).name());
        LogicMessage m = MakeLogicMessage(code, View::kKind);
        Into(m);
        return m;
    }
    LogicMessage Make() const { return Make(View::kCode); }
};

}  // namespace bus

#define TAVRO_WORD(slot, field) f(slot, v.field, #field)
