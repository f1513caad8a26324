// The fixed-size records that travel between the host-side fronts, the dispatcher, the module bus
// and the modules. Records are zero-filled before use and copied whole at every hop.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/win_types.h"

// Kinds of bus message.
enum MsgKind : int32_t {
    LOT_Kind_Request = 0,  // expects a reply; carries a sequence number and waits as pending
    LOT_Kind_Reply = 1,    // matched with its pending request by sequence number
    LOT_Kind_Notify = 2,   // one way
};

// Module addresses on the bus. Nothing is ever addressed to 5.
enum ModuleId : int32_t {
    MDL_ID_LOGIC = 0,
    MDL_ID_MONITOR = 1,
    MDL_ID_DEVCTRL = 2,
    MDL_ID_PLAYBACK = 3,
    MDL_ID_CONFIGURE = 4,
    MDL_ID_APP = 6,
    MDL_ID_LOGINDEV = 7,
};

constexpr int kLogicParamCount = 10;
constexpr int kLogicTextSize = 256;

// One bus message. The parameters are pointer-sized so that a word can carry a handle or a pointer
// of this build. What each word carries depends on the code: the views in the bus_msg_*.h headers
// name them, one view per code, used by sender and receiver alike. The record itself is plain data,
// copied whole and zero-filled before use.
struct LogicMessage {
    int32_t code;
    int32_t kind;
    int32_t seq;
    int32_t result;
    intptr_t param[kLogicParamCount];
    char text1[kLogicTextSize];
    char text2[kLogicTextSize];
    int32_t tag;
};

// The element of every module queue and map: the message with its source and destination.
struct ModuleMsg {
    LogicMessage msg;
    int32_t src;
    int32_t dst;
};

// A zero-filled message of the given code and kind.
inline LogicMessage MakeLogicMessage(int32_t code, int32_t kind) {
    LogicMessage m;
    std::memset(&m, 0, sizeof m);
    m.code = code;
    m.kind = kind;
    return m;
}

inline ModuleMsg MakeModuleMsg(const LogicMessage &m, int32_t src, int32_t dst) {
    ModuleMsg mm;
    std::memset(&mm, 0, sizeof mm);
    mm.msg = m;
    mm.src = src;
    mm.dst = dst;
    return mm;
}

// Copies a text into a fixed field: always terminated, cut on a UTF-8 character boundary.
// Returns false when the text did not fit whole.
bool CopyTextField(char *field, size_t fieldSize, const char *text);

template <size_t N>
inline bool CopyTextField(char (&field)[N], const char *text) {
    return CopyTextField(field, N, text);
}
