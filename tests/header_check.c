/* Compiled as strict C99: the public header must stay plain C. */
#include "TavroClient.h"

int tavro_header_c_check(void);
int tavro_header_c_check(void) {
    AppEventCallback cb = 0;
    (void)cb;
    return (int)sizeof(intptr_t);
}

/* The frame exports and their record as a C host sees them. */
int tavro_header_c_private_head(FILE *file, unsigned char *buffer);
int tavro_header_c_private_head(FILE *file, unsigned char *buffer) {
    static const unsigned char payload[4] = {1, 2, 3, 4};
    PrivateFrameInfo info = {0};
    info.Payload = payload;
    info.Year = 2024;
    info.Width = 640;
    info.Height = 480;
    return AddPrivateHead(&info, PrivateFrameType_P, 4, file) + AddPrivateHead1(&info, buffer, PrivateFrameType_I, 4);
}

/* Playback and download as a C host calls them. */
static void TAVRO_CALL tavro_header_c_progress(int32_t window, int32_t value, int32_t low, int32_t high, void *user) {
    (void)window;
    (void)value;
    (void)low;
    (void)high;
    (void)user;
}
int tavro_header_c_playback(const LocalRecordFile *files, int32_t count);
int tavro_header_c_playback(const LocalRecordFile *files, int32_t count) {
    RecordTimeSpan span = {0};
    span.DevID = files[0].DevID;
    span.StartTime = files[0].StartTime;
    span.EndTime = files[0].EndTime;
    return Tavro_Client_PlaybackByFile(256, files, count, 0, 0, tavro_header_c_progress, 0) +
           Tavro_Client_DownloadByTime(&span, 0, 0);
}

/* Codes -4 and -5 under their names, and under the earlier names that hosts written against them use. */
typedef char tavro_header_c_device_codes[(TAVRO_DEVICE_TIMEOUT == -4 && TAVRO_DEVICE_CONNECT_FAILED == -5 &&
                                          TAVRO_DEVICE_ERROR_4 == TAVRO_DEVICE_TIMEOUT &&
                                          TAVRO_DEVICE_ERROR_5 == TAVRO_DEVICE_CONNECT_FAILED)
                                             ? 1
                                             : -1];
