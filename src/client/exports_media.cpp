// Exports that write frames in the maker's private form: the header of the frame type, then the
// payload, to a file or into a memory buffer of the host. Both are pure functions of their
// arguments: a host may call them at any time, with or without the library running.
#include <cstdio>
#include <cstring>

#include "TavroClient.h"
#include "client/export_guard.h"
#include "media/private_head.h"

namespace {

// The code these two exports give for a null argument.
constexpr int32_t kNullArgument = TAVRO_NOT_FOUND;

tavro::PrivateHeadFields FieldsOf(const PrivateFrameInfo &info) {
    tavro::PrivateHeadFields f;
    // A negative value turns into one far above every field's range, which the builder refuses.
    f.year = static_cast<uint32_t>(info.Year);
    f.month = static_cast<uint32_t>(info.Month);
    f.day = static_cast<uint32_t>(info.Day);
    f.hour = static_cast<uint32_t>(info.Hour);
    f.minute = static_cast<uint32_t>(info.Minute);
    f.second = static_cast<uint32_t>(info.Second);
    f.frameRate = static_cast<uint32_t>(info.FrameRate);
    f.width = info.Width;
    f.height = info.Height;
    return f;
}

// Checks the frame and builds its header; TAVRO_SUCCESS or the export's refusal code.
int32_t PrepareFrame(const PrivateFrameInfo *info, int32_t type, int32_t length, tavro::PrivateHead *head) {
    if (info == nullptr) return kNullArgument;
    if (length < 0) return TAVRO_FAILED;
    if (info->Payload == nullptr && length > 0) return kNullArgument;
    if (!tavro::BuildPrivateHead(type, FieldsOf(*info), static_cast<uint32_t>(length), head)) return TAVRO_FAILED;
    return TAVRO_SUCCESS;
}

}  // namespace

extern "C" {

TAVRO_API int32_t TAVRO_CALL AddPrivateHead(const PrivateFrameInfo *info, int32_t type, int32_t length, FILE *file) {
    return tavro::GuardedAnyTime(__func__, [&]() -> int32_t {
        if (file == nullptr) return kNullArgument;
        tavro::PrivateHead head;
        const int32_t prepared = PrepareFrame(info, type, length, &head);
        if (prepared != TAVRO_SUCCESS) return prepared;
        // A short write (a full disk) is a failure, not a frame written.
        if (head.size > 0 && std::fwrite(head.bytes, 1, head.size, file) != head.size) return TAVRO_FAILED;
        const size_t payload = static_cast<size_t>(length);
        if (payload > 0 && std::fwrite(info->Payload, 1, payload, file) != payload) return TAVRO_FAILED;
        return TAVRO_SUCCESS;
    });
}

TAVRO_API int32_t TAVRO_CALL AddPrivateHead1(const PrivateFrameInfo *info, unsigned char *buffer, int32_t type,
                                             int32_t length) {
    return tavro::GuardedAnyTime(__func__, [&]() -> int32_t {
        if (buffer == nullptr) return kNullArgument;
        tavro::PrivateHead head;
        const int32_t prepared = PrepareFrame(info, type, length, &head);
        if (prepared != TAVRO_SUCCESS) return prepared;
        if (head.size > 0) std::memcpy(buffer, head.bytes, head.size);
        if (length > 0) std::memcpy(buffer + head.size, info->Payload, static_cast<size_t>(length));
        return TAVRO_SUCCESS;
    });
}

}  // extern "C"
