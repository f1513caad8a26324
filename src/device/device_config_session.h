// CDeviceConfigSession: binds one of the maker's devices to the configuration library. At
// construction it registers the device with the library, handing it three callbacks; the library
// then makes every typed read or write by calling back into the session for the raw exchange, which
// the session routes to the device's vendor session (or, for JSON abilities, to the maker's network
// SDK). All operations run on the configuration module's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/tessel.h"

// What the configuration session and the device-control session share: the key under which the
// owning module keeps the session and the device it serves.
class CSessionBase {
public:
    CSessionBase(std::string name, int32_t deviceId, int32_t a, int32_t b);

    const std::string &Name() const { return m_name; }
    int32_t GetDeviceID() const { return m_deviceId; }
    // The two values given at construction (the library always passes -1 and -1).
    int32_t ValueA() const { return m_a; }
    int32_t ValueB() const { return m_b; }

private:
    std::string m_name;
    int32_t m_deviceId;
    int32_t m_a;  // given at construction; the library always passes -1
    int32_t m_b;  // likewise
};

// The volume block of configuration type 501 (2564 bytes).
struct VideoVolumeBlock {
    uint8_t valid;  // 1 after a successful read
    uint8_t reserved1[3];
    char audioMode[32];  // zero-terminated, at most 31 characters
    int32_t leftVolume;
    int32_t rightVolume;
    uint8_t reserved44[2520];
};
static_assert(sizeof(VideoVolumeBlock) == 2564, "volume block size");

class CDeviceConfigSession : public CSessionBase {
public:
    // The four forms of the library's typed calls (tessel.h).
    using DeviceGet = int32_t(TESSEL_CALL *)(void *block, int32_t deviceId);
    using ChannelGet = int32_t(TESSEL_CALL *)(void *block, int32_t channelOrSubCode, int32_t deviceId);
    using DeviceSave = int32_t(TESSEL_CALL *)(const void *block, int32_t deviceId);
    using ChannelSave = int32_t(TESSEL_CALL *)(const void *block, int32_t channelOrSubCode, int32_t deviceId);

    // Registers the device with the library (TesselApi_init).
    CDeviceConfigSession(const std::string &name, int32_t deviceId, int32_t a, int32_t b);
    // Unregisters it (TesselApi_UnInit).
    ~CDeviceConfigSession();
    CDeviceConfigSession(const CDeviceConfigSession &) = delete;
    CDeviceConfigSession &operator=(const CDeviceConfigSession &) = delete;

    // ---- The wrapper family --------------------------------------------------------------------
    // A typed get zeroes `size` bytes of `out` (which must hold them, and at least the call's
    // structure) and calls fn (out, [channel or sub-code,] device id); a typed save calls fn (in,
    // [channel or sub-code,] device id). The result is MapSdkError (library result, maker's SDK),
    // except for a call that failed because the session's own callback refused the exchange: then
    // the callback's code (-2 no device record, -3 not logged in, offline or no vendor session).
    // A null pointer gives -1 and calls nothing.
    int32_t Get(DeviceGet fn, void *out, size_t size);
    int32_t Get(ChannelGet fn, void *out, size_t size, int32_t channelOrSubCode);
    int32_t Save(DeviceSave fn, const void *in);
    int32_t Save(ChannelSave fn, const void *in, int32_t channelOrSubCode);
    int32_t GetAlarmIn(void *out, size_t size, int32_t channel, int32_t index);
    int32_t SaveAlarmIn(const void *in, int32_t channel, int32_t index);
    int32_t DeleteUser(const char *name);
    int32_t DeleteGroup(const char *name);
    // The stream values of an encode structure into a 128-byte value block (no device exchange).
    int32_t GetCodeStreamValue(const void *encode, int32_t channel, int32_t stream, void *value);
    int32_t FrameChange(const void *encode, int32_t channel, const void *format, int32_t stream, void *value);

    // ---- Operations that look at the device first ------------------------------------------------
    // The system function block (TESSEL_SIZE_SYSTEM_FUNCTION bytes).
    int32_t ReadSystemFunction(void *out);
    // Configuration type 500: the motion alarm configuration behind the capability check.
    int32_t GetMotionAlarmChecked(int32_t channel, void *out);
    // Configuration type 501: the "fVideo.Volume" setting into or from a VideoVolumeBlock, only for
    // a device with one analogue channel and no digital ones whose system function has volume
    // control (byte 201); otherwise -1 (a failed system-function read: its result) and nothing is
    // asked. A get fills the block and sets its valid flag only for an answer that parses and
    // carries "Ret" 100: 1 then; the SDK's failure code; 0 for an answer it cannot use (the block
    // untouched). A set returns the SDK's result unmapped. A null block gives -1.
    int32_t GetVideoVolume(VideoVolumeBlock *out);
    int32_t SetVideoVolume(const VideoVolumeBlock *block);
    // Configuration type 343: toggles one alarm output (the index at offset 12 of the 528-byte
    // block, 0 to 63; any other index gives -1 and saves nothing). -25 for a device without alarm
    // outputs, 0 for a null block.
    int32_t ToggleAlarmOutput(const void *block);
    // Request 269: refreshes the device record's DeviceStatusInfo (command 275, when the system
    // function says the device has one). 0 without a record or without the block.
    int32_t RefreshDeviceStatus();
    // UTF-8 to the local 8-bit encoding, bounded by the output field (zero-terminated within
    // outSize); true when every character was converted.
    static bool Utf8ToLocal(char *out, size_t outSize, const char *utf8, size_t length);

    // ---- Raw commands through the vendor session (channel -1, raw flag off) ------------------------
    int32_t ReadCommand188(void *out84);        // through MapSdkError once more
    int32_t WriteCommand188(const void *in84);  // through MapSdkError
    int32_t ReadCommand340(void *out2);         // the session's result
    int32_t WriteCommand235(const void *in16);  // through MapSdkError

    // ---- Configuration by function type (requests 270 and 271) -----------------------------------
    int32_t GetConfigByFunction(int32_t functionType, int32_t channel, void *buffer);
    int32_t SetConfigByFunction(int32_t functionType, int32_t channel, const void *buffer);

    // ---- The library's callbacks; the user value is the session ------------------------------------
    static int32_t TESSEL_CALL GetConfigCallBack(int32_t command, int32_t channel, void *buffer, int32_t size,
                                                 void *session, int32_t *bytesReturned);
    static int32_t TESSEL_CALL SetConfigCallBack(int32_t command, int32_t channel, const void *buffer, int32_t size,
                                                 void *session, int32_t unused);
    static int32_t TESSEL_CALL JsonCallBack(int32_t ability, int32_t channel, void *structure, int32_t unused1,
                                            void *session, int32_t unused2);
};
