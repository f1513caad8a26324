// Reading devices from the world file, and the defaults of everything a world file may leave out.
#include <arpa/inet.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "sim/world.h"

namespace tavro_sim {

// Turns the JSON text of a world into checked device profiles and puts them into the running
// World. LoadWorldText parses the text, ApplyBase may first lay it over the default world, and
// ParseDevice builds each profile from defaults, file values and generated blocks, logs and
// recordings. The helpers report bad input by returning false with a message set through Fail; the
// JSON accessors throw instead, and LoadWorldText catches that. Everything is built in locals
// first, so a refused text leaves the running world as it was. The time functions convert between
// local calendar fields and time_t for the parsers.
bool IsMakerVendor(int vendor) { return vendor == 0 || vendor == 8 || vendor == 9 || vendor == 10; }

// mktime brings out-of-range fields into range, and ParseRecordings relies on that when it
// subtracts days: day -3 of March 2024 becomes 26 February.
time_t ToTime(const LocalTime &t) {
    struct tm tm = {};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // -1 lets mktime find out from the time zone whether daylight saving applies; the zero from
    // the initializer would claim standard time.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

LocalTime FromTime(time_t t) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    LocalTime out;
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    return out;
}

// Days count from Sunday as 0 to Saturday as 6, in local time.
int Weekday(time_t t) {
    struct tm tm = {};
    localtime_r(&t, &tm);
    return tm.tm_wday;
}

// Reads "yyyy-MM-dd hh:mm:ss" as local time. *out is written on success alone, so a caller's value
// survives a refused text; an empty text is refused.
bool ParseLocalTime(const std::string &text, time_t *out) {
    LocalTime t;
    char tail = 0;
    // The extra %c catches trailing text: a clean match converts six fields, while anything after
    // the seconds, even a space, makes it seven and is refused.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second,
                    &tail) != 6) {
        return false;
    }
    // Second 60 is let through for leap seconds; mktime then carries it into the next minute.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 60) {
        return false;
    }
    *out = ToTime(t);
    return true;
}

std::string FormatLocalTime(time_t t) {
    const LocalTime l = FromTime(t);
    // Six ints of at most 11 characters, five separators and the terminator need 72 bytes, so even
    // extreme fields fit.
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
    return buf;
}

// Orders by codec, then width, height and fps, so profiles can be keys of ordered containers. Two
// profiles equal in these four fields count as the same key there.
bool operator<(const VideoProfile &a, const VideoProfile &b) {
    return std::tie(a.codec, a.width, a.height, a.fps) < std::tie(b.codec, b.width, b.height, b.fps);
}

// Derives every identifier from the prefix and index, so the same arguments give the same camera.
// Prefix "cam" with index 300 gives id and name "cam-300", serial "CAM1000300" and a MAC ending in
// ":01:2c".
DeviceProfile NumberedMakerCamera(const std::string &prefix, int index, const std::string &address,
                                  const std::string &password, const std::string &macStem, const VideoProfile &video) {
    DeviceProfile profile;
    profile.id = prefix + "-" + std::to_string(index);
    profile.vendor = kVendorMaker;
    profile.address = address;
    profile.password = password;
    profile.name = profile.id;
    std::string serial = prefix;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char &c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    profile.serial = serial + std::to_string(1000000 + index);
    char mac[32];
    // The low 16 bits of the index become the last two octets, so the stem has to supply the four
    // before them, and MACs of one stem repeat after 65536 indexes.
    std::snprintf(mac, sizeof mac, "%s:%02x:%02x", macStem.c_str(), (index >> 8) & 0xFF, index & 0xFF);
    profile.mac = mac;
    profile.video = video;
    return profile;
}

namespace {

// The deepest nesting a world file may have; real ones are a few levels deep.
constexpr int kWorldNestingLimit = 64;

// Returning false lets a parser refuse its input and set the message in one return statement. A
// null error pointer drops the message.
bool Fail(std::string *error, const std::string &text) {
    if (error) *error = text;
    return false;
}

// inet_pton takes dotted IPv4 text and no host names, so "localhost" and an empty address are
// refused. ntohl puts the first octet into the top byte, where 127 marks the loopback network.
bool IsLoopback(const std::string &address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

// A missing member and one of another type both yield the fallback without an error. v has to be
// an object or null, because isMember throws on other values; Int and Bool share this rule.
std::string Text(const Json::Value &v, const char *key, const std::string &fallback) {
    return v.isMember(key) && v[key].isString() ? v[key].asString() : fallback;
}
// asInt drops a fraction, and throws on a number outside the range of int rather than using the
// fallback.
int Int(const Json::Value &v, const char *key, int fallback) {
    return v.isMember(key) && v[key].isNumeric() ? v[key].asInt() : fallback;
}
// Numbers count too, so a file may write 0 and 1 for false and true.
bool Bool(const Json::Value &v, const char *key, bool fallback) {
    return v.isMember(key) && (v[key].isBool() || v[key].isNumeric()) ? v[key].asBool() : fallback;
}

// *out holds the defaults on entry and members the file omits keep them, so the checks cover the
// combination of both. On failure *out may already be partly overwritten.
bool ParseVideo(const Json::Value &v, VideoProfile *out, const std::string &where, std::string *error) {
    if (!v.isObject()) return Fail(error, where + ": not an object");
    out->codec = Text(v, "codec", out->codec);
    out->width = Int(v, "width", out->width);
    out->height = Int(v, "height", out->height);
    out->fps = Int(v, "fps", out->fps);
    if (out->codec != "h264" && out->codec != "h265") return Fail(error, where + ": codec must be h264 or h265");
    if (out->width < 16 || out->height < 16 || out->width > 4096 || out->height > 4096 || out->width % 8 ||
        out->height % 8) {
        return Fail(error, where + ": width and height must be multiples of 8 from 16 to 4096");
    }
    if (out->fps < 1 || out->fps > 30) return Fail(error, where + ": fps must be 1 to 30");
    return true;
}

// Every member is optional and keeps its current value when absent. A v that is no object, such as
// a missing "lan", changes nothing and is no error.
bool ParseLan(const Json::Value &v, LanInfo *lan) {
    if (!v.isObject()) return true;
    lan->visible = Bool(v, "visible", lan->visible);
    lan->mask = Text(v, "mask", lan->mask);
    lan->gateway = Text(v, "gateway", lan->gateway);
    lan->httpPort = Int(v, "httpPort", lan->httpPort);
    lan->sslPort = Int(v, "sslPort", lan->sslPort);
    lan->udpPort = Int(v, "udpPort", lan->udpPort);
    lan->maxConnections = Int(v, "maxConnections", lan->maxConnections);
    lan->netMode = Int(v, "netMode", lan->netMode);
    lan->deviceKind = Int(v, "deviceKind", lan->deviceKind);
    lan->dhcp = Bool(v, "dhcp", lan->dhcp);
    lan->model = Text(v, "model", lan->model);
    lan->buildDate = Text(v, "buildDate", lan->buildDate);
    lan->word256 = Int(v, "word256", lan->word256);
    // LAN-only entries pass their whole object here, with "serial" and "firmware" members that
    // LoadWorldText reads separately. The values for the LAN answer therefore have keys of their
    // own.
    if (v.isMember("reportSerial") && v["reportSerial"].isString()) lan->serial = v["reportSerial"].asString();
    if (v.isMember("reportFirmware") && v["reportFirmware"].isString()) lan->firmware = v["reportFirmware"].asString();
    return true;
}

// Whitespace may stand anywhere, so long dumps can be grouped: "0a 1B" gives the bytes 10 and 27.
// An empty text gives an empty block and succeeds.
bool ParseHex(const std::string &hex, std::vector<uint8_t> *out) {
    std::string digits;
    for (char c : hex) {
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    // Two digits make one byte, so an odd count is refused, before *out is cleared.
    if (digits.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned value;
        if (std::sscanf(digits.c_str() + i, "%2x", &value) != 1) return false;
        out->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// Writes a fixed-width text field that ends in at least one zero byte: with width 64, at most 63
// bytes of text are kept. The block must already reach offset + width, and width must be at least
// 1, as width - 1 would wrap around at 0.
void SetText(std::vector<uint8_t> &block, size_t offset, size_t width, const std::string &text) {
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(block.data() + offset, text.data(), n);
    std::fill(block.begin() + offset + n, block.begin() + offset + width, 0);
}

// Configuration blocks that every device answers even when the world file says nothing of them.
//   9   system functions (202 bytes): byte 16 alarm outputs present, 34 motion detection, 170 fisheye
//       lens, 178 status block available, 201 volume control (single-channel cameras)
//   145 stream parameter of channel 0 (264 bytes): word at 32 the lens parameter of fisheye cameras
//   224 fisheye display block (64 bytes): word 0 mount, word 4 display mode
//   275 status block (232 bytes): firmware version text at 168
void AddDefaultConfig(DeviceProfile *d) {
    // emplace leaves an existing entry alone, so a block already present under the same command
    // and channel wins over the default.
    auto put = [d](uint32_t command, int32_t channel, std::vector<uint8_t> block) {
        d->config.emplace(std::make_pair(command, channel), std::move(block));
    };
    std::vector<uint8_t> functions(202, 0);
    functions[16] = d->alarmOutputs > 0;
    functions[34] = 1;
    functions[170] = d->fisheye;
    functions[178] = 1;
    // The volume flag is set for exactly one analog channel with no digital ones; a recorder with
    // one analog and four digital channels leaves it 0.
    functions[201] = d->channels == 1 && d->digitalChannels == 0;
    put(9, -1, functions);
    if (d->fisheye) {
        std::vector<uint8_t> block(264, 0);
        block[32] = 1;
        put(145, 0, block);
        std::vector<uint8_t> mode(64, 0);
        mode[4] = 9;
        put(224, -1, mode);
    }
    std::vector<uint8_t> status(232, 0);
    // The device text and firmware are copied at this moment, so both must be set in the profile
    // before this function runs.
    SetText(status, 0, 64, d->deviceText);
    SetText(status, 168, 64, d->firmware);
    put(275, -1, status);
}

// Named JSON configuration and abilities; a world file's "json" entries replace these by name.
Json::Value DefaultJson(const DeviceProfile &d) {
    Json::Value root(Json::objectValue);
    Json::Value volume(Json::objectValue);
    volume["AudioMode"] = "Single";
    volume["LeftVolume"] = 50;
    volume["RightVolume"] = 50;
    // append turns the missing member into an array, so this entry is a list with one object.
    root["fVideo.Volume"].append(volume);

    Json::Value tips(Json::objectValue);
    const char *texts[] = {"Default", "Warning area", "Please leave"};
    for (int i = 0; i < 3; ++i) {
        Json::Value tip(Json::objectValue);
        tip["VoiceEnum"] = i;
        tip["VoiceText"] = texts[i];
        tips["VoiceTip"].append(tip);
    }
    root["Ability.VoiceTipType"] = tips;

    Json::Value rule(Json::objectValue);
    rule["dwLowObjectType"] = "0x00000001";
    rule["dwHighObjectType"] = "0x00000000";
    rule["dwAreaLine"] = "0x00000003";
    rule["LineNum"] = 4;
    rule["dwLineDirect"] = "0x00000003";
    rule["AreaNum"] = 4;
    rule["dwAreaDirect"] = "0x00000003";
    // The same rule object is stored once here and again for each channel below.
    root["HumanRuleLimit"] = rule;

    // The per-channel arrays below are indexed by channel number and get one element per channel.
    // The minimum of 1 keeps them from being missing altogether.
    const int total = std::max(1, d.TotalChannels());
    for (int c = 0; c < total; ++c) {
        Json::Value camera(Json::objectValue);
        camera["Count"] = 1;
        camera["ElecLevel"] = 50;
        camera["Luminace"] = 50;
        camera["Speeds"].append("0x01");
        camera["Speeds"].append("0x02");
        camera["Speeds"].append("0x04");
        camera["Status"] = 1;
        camera["SupportIntellDoubleLight"] = 0;
        camera["SupportPreventOverExpo"] = 1;
        camera["Version"] = "1.0";
        root["ChannelCameraAbility"].append(camera);
        root["ChannelSystemFunction@SoftPhotoSensitiveMask"].append(true);
        root["ChannelSystemFunction@SmartH264"].append(true);
        // Varies by channel: true for 0, 2, 4 and so on, false for the odd ones.
        root["ChannelSystemFunction@SmartH264V2"].append(c % 2 == 0);
        root["ChannelSystemFunction@SupportPeaInHumanPed"].append(false);
        root["ChannelHumanRuleLimit"].append(rule);
    }
    return root;
}

// A day's worth of varied log entries before the world's start, oldest first.
std::vector<LogEntry> DefaultLogs(int count, time_t now) {
    struct Sample {
        const char *type;
        const char *user;
        const char *data;
    };
    static const Sample kSamples[] = {
        {"LogIn", "admin", "admin,192.168.0.2"},
        {"SaveConfig", "admin", "Encode:Main"},
        {"EventStart", "System", "MotionDetect1"},
        {"EventStop", "System", "MotionDetect1"},
        {"Record", "System", "Timing,1"},
        {"LogOut", "admin", "admin,192.168.0.2"},
        {"SetTime", "admin", "2024-01-01 00:00:00"},
        {"Reboot", "System", "Reboot"},
        {"FileAccess", "admin", "PlayBack,1"},
        {"EventStart", "System", "LocalAlarm2"},
        {"DiskChanged", "System", "Disk1"},
        {"ModifyPassword", "admin", "viewer"},
    };
    const int n = static_cast<int>(sizeof kSamples / sizeof kSamples[0]);
    std::vector<LogEntry> logs;
    for (int i = 0; i < count; ++i) {
        // The samples repeat in order once they run out: with twelve of them, entry 12 is a
        // "LogIn" again.
        const Sample &s = kSamples[i % n];
        LogEntry e;
        e.type = s.type;
        e.user = s.user;
        e.data = s.data;
        // Entries are ten minutes apart and end ten minutes before now. With a count of 150 the
        // first lies 90000 seconds, or 25 hours, back.
        e.time = now - static_cast<time_t>(count - i) * 600;
        logs.push_back(e);
    }
    return logs;
}

// Recordings of the last `days` days before now: per channel and hour, a 50-minute file; every
// fifth a motion recording, every seventh an alarm recording, every eleventh a manual one.
std::vector<Recording> DefaultRecordings(int channels, int days, time_t now) {
    std::vector<Recording> out;
    LocalTime today = FromTime(now);
    // Going back to local midnight makes the files start on whole hours, whatever the time of the
    // call.
    today.hour = today.minute = today.second = 0;
    const time_t midnight = ToTime(today);
    for (int c = 0; c < channels; ++c) {
        // The counter restarts for each channel, so all channels show the same pattern of tags.
        int n = 0;
        // Today counts as one of the days, so 2 starts at yesterday's midnight. A file is listed
        // once its 50 minutes are over: at 10:30 the newest runs from 09:00 to 09:50.
        for (time_t hour = midnight - static_cast<time_t>(days - 1) * 86400; hour + 3000 <= now; hour += 3600, ++n) {
            Recording r;
            r.channel = c;
            r.begin = hour;
            r.end = hour + 3000;
            // The rarer tag wins where several fit: n = 4 is "[M]", n = 6 is "[A]", n = 10 is
            // "[H]", and n = 34, which fits both the fifth and the seventh, is "[A]".
            r.tag = n % 11 == 10 ? "[H]" : n % 7 == 6 ? "[A]" : n % 5 == 4 ? "[M]" : "[R]";
            out.push_back(r);
        }
    }
    return out;
}

// A tag is what the device writes into a file name: short, with no path separator or control byte.
bool ValidTag(const std::string &tag) {
    if (tag.size() > 24) return false;
    return std::none_of(tag.begin(), tag.end(), [](char c) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative and counting
        // as control bytes.
        return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

// The tags of a recording entry: "tags" (a list, used in turn), else "tag", else the older one-letter
// "kind"; "[R]" when none is given.
bool ParseTags(const Json::Value &r, std::vector<std::string> *out, const std::string &where, std::string *error) {
    out->clear();
    if (r.isMember("tags")) {
        for (const Json::Value &t : r["tags"]) {
            if (!t.isString()) return Fail(error, where + ": recording tags are texts");
            out->push_back(t.asString());
        }
    } else if (r.isMember("tag")) {
        // A "tag" that is no text becomes the empty tag, which ValidTag accepts.
        out->push_back(Text(r, "tag", ""));
    } else if (r.isMember("kind")) {
        const std::string kind = Text(r, "kind", "R");
        // The length is checked as well because find would also accept a run such as "MH", or an
        // empty text.
        if (kind.size() != 1 || std::string("RMHA").find(kind) == std::string::npos) {
            return Fail(error, where + ": recording kinds are R, M, H and A");
        }
        out->push_back("[" + kind + "]");
    } else {
        out->push_back("[R]");
    }
    // ParseRecordings takes the front tag or divides by the number of tags, so an empty list must
    // not get through.
    if (out->empty()) return Fail(error, where + ": an empty list of recording tags");
    for (const std::string &tag : *out) {
        if (!ValidTag(tag))
            return Fail(error, where + ": a recording tag has at most 24 bytes, no \"/\" and no control bytes");
    }
    return true;
}

// "hh:mm:ss" as seconds of the day.
bool ParseClockTime(const std::string &text, int *out) {
    int h = 0, m = 0, sec = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &sec, &tail) != 3) return false;
    // Keeps the result between 0 and 86399, so a series starts within its named day. "08:30:15"
    // gives 30615.
    if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return false;
    *out = h * 3600 + m * 60 + sec;
    return true;
}

// One entry of a device's "recordings": a recording ({begin, end, ...}) or a series of them
// ({count, day, first, every, seconds, ...}, those ending after `now` left out).
bool ParseRecordings(const Json::Value &r, const DeviceProfile &d, time_t now, std::vector<Recording> *out,
                     const std::string &where, std::string *error) {
    if (!r.isObject()) return Fail(error, where + ": a recording is not an object");
    // One record collects what both forms share, the channel and size; the series then reuses it
    // for each recording it adds.
    Recording rec;
    rec.channel = Int(r, "channel", 0);
    if (rec.channel < 0 || rec.channel >= d.TotalChannels()) return Fail(error, where + ": a recording of no channel");
    // "size" takes precedence over "sizeKb", and 0 stands when neither is given.
    rec.sizeKb = Int(r, "size", Int(r, "sizeKb", 0));
    if (rec.sizeKb < 0) return Fail(error, where + ": a recording size is not negative");
    std::vector<std::string> tags;
    if (!ParseTags(r, &tags, where, error)) return false;
    // The presence of "count" alone selects the series form; "begin" and "end" are not read then.
    if (!r.isMember("count")) {
        rec.tag = tags.front();
        // A missing time arrives as an empty text, which ParseLocalTime refuses, so both are
        // required. Unlike a series, a single recording is not compared with now.
        if (!ParseLocalTime(Text(r, "begin", ""), &rec.begin) || !ParseLocalTime(Text(r, "end", ""), &rec.end) ||
            rec.end <= rec.begin) {
            return Fail(error, where + ": recordings need \"begin\" before \"end\" (yyyy-MM-dd hh:mm:ss)");
        }
        out->push_back(rec);
        return true;
    }
    const int count = Int(r, "count", 0);
    const int every = Int(r, "every", 3600);
    const int seconds = Int(r, "seconds", 60);
    // Days are relative to today, 0 being today, so a series without "day" lies in yesterday.
    const int day = Int(r, "day", -1);
    int first = 0;
    if (count < 1 || count > 100000 || every < 1 || seconds < 1 || day > 0 || day < -366 ||
        !ParseClockTime(Text(r, "first", "00:00:00"), &first)) {
        return Fail(error, where +
                               ": a series of recordings needs a count (1 to 100000), \"every\" and \"seconds\" "
                               "above 0, a \"day\" from -366 to 0 and a \"first\" time (hh:mm:ss)");
    }
    LocalTime start = FromTime(now);
    // The day may drop to zero or below here; ToTime carries it into the month before.
    start.day += day;
    start.hour = first / 3600;
    // Splits the seconds of the day again: 30615 gives hour 8, 30615 / 60 % 60 = 510 % 60 = 30
    // minutes, and 15 seconds.
    start.minute = first / 60 % 60;
    start.second = first % 60;
    const time_t begin = ToTime(start);
    for (int i = 0; i < count; ++i) {
        rec.begin = begin + static_cast<time_t>(i) * every;
        rec.end = rec.begin + seconds;
        // Start times only grow and the length is fixed, so all later ones would end after now
        // too. At noon, an hourly series from 10:00:00 today with 60 seconds each keeps 10:00 and
        // 11:00.
        if (rec.end > now) break;
        rec.tag = tags[static_cast<size_t>(i) % tags.size()];
        out->push_back(rec);
    }
    return true;
}

// A missing "timeline" arrives as null, which has nothing to iterate, so the result stays empty
// and the call succeeds.
bool ParseTimeline(const Json::Value &list, std::vector<TimelineEvent> *out, std::string *error) {
    static const char *kActions[] = {"drop",         "restore",      "alarm",  "message",
                                     "refuse-login", "accept-login", "reboot", "lens"};
    for (const Json::Value &v : list) {
        TimelineEvent e;
        // isObject has to come first, since looking up a member in a text or number throws.
        if (!v.isObject() || !v["at"].isNumeric() || !v["do"].isString()) {
            return Fail(error, "timeline: every event needs \"at\" and \"do\"");
        }
        e.at = v["at"].asDouble();
        e.action = v["do"].asString();
        if (std::none_of(std::begin(kActions), std::end(kActions), [&](const char *a) { return e.action == a; })) {
            return Fail(error, "timeline: unknown action \"" + e.action + "\"");
        }
        e.kind = Int(v, "kind", e.kind);
        e.channel = Int(v, "channel", e.channel);
        e.state = Int(v, "state", e.state);
        e.type = Int(v, "type", e.type);
        e.error = Int(v, "error", e.error);
        e.count = Int(v, "count", e.count);
        // Without "values" the loop does nothing. A value that cannot become an int throws, and
        // LoadWorldText turns that into a refusal.
        for (const Json::Value &w : v["values"]) e.values.push_back(w.asInt());
        e.lens = Int(v, "lens", e.lens);
        if (e.action == "refuse-login" && e.error >= 0) return Fail(error, "timeline: refuse-login needs an error < 0");
        out->push_back(e);
    }
    // Events may be listed in any order. The stable sort keeps those with the same "at" in file
    // order, so a "drop" written before a "restore" at the same second stays first.
    std::stable_sort(out->begin(), out->end(),
                     [](const TimelineEvent &a, const TimelineEvent &b) { return a.at < b.at; });
    return true;
}

}  // namespace

// Works on a local profile and moves it to *out at the very end, so a refused device leaves the
// caller's profile untouched. Values of the wrong type may throw instead of returning false, so
// the caller has to catch, as LoadWorldText does. The order of the steps matters: later defaults
// are computed from the address, port, channel counts and firmware read earlier.
bool World::ParseDevice(const Json::Value &v, DeviceProfile *out, std::string *error) {
    if (!v.isObject()) return Fail(error, "a device is not an object");
    DeviceProfile d;
    d.vendor = Int(v, "vendor", d.vendor);
    d.address = Text(v, "address", "");
    // Starts the messages below, so the address is read ahead of the checks; "?" stands in when it
    // is empty.
    const std::string where = "device " + (d.address.empty() ? std::string("?") : d.address);
    if (d.vendor != 1 && d.vendor != 2 && d.vendor != 3 && !IsMakerVendor(d.vendor)) {
        return Fail(error, where + ": unknown vendor " + std::to_string(d.vendor));
    }
    if (!IsLoopback(d.address)) return Fail(error, where + ": the address must be an IPv4 address in 127.0.0.0/8");
    d.port = Int(v, "port", d.port);
    if (d.port < 1 || d.port > 65535) return Fail(error, where + ": bad port");
    // The default id combines address and port, the pair LoadWorldText requires to be unique among
    // devices.
    d.id = Text(v, "id", d.address + ":" + std::to_string(d.port));
    d.user = Text(v, "user", d.user);
    d.password = Text(v, "password", d.password);
    for (const Json::Value &u : v["users"]) {
        UserAccount a;
        a.name = Text(u, "name", "");
        a.password = Text(u, "password", "");
        a.locked = Bool(u, "locked", false);
        a.blacklisted = Bool(u, "blacklisted", false);
        if (a.name.empty()) return Fail(error, where + ": a user without a name");
        d.users.push_back(a);
    }
    d.lockAfter = Int(v, "lockAfter", d.lockAfter);
    d.maxLogins = Int(v, "maxLogins", d.maxLogins);
    d.channels = Int(v, "channels", d.channels);
    d.digitalChannels = Int(v, "digitalChannels", d.digitalChannels);
    // Analog and digital channels share the limit: 200 of one and 100 of the other are refused.
    // Recordings are checked against the same total later, so it must be settled here.
    if (d.channels < 0 || d.digitalChannels < 0 || d.TotalChannels() < 1 || d.TotalChannels() > 256) {
        return Fail(error, where + ": a device has 1 to 256 channels");
    }
    d.alarmInputs = Int(v, "alarmInputs", d.alarmInputs);
    d.alarmOutputs = Int(v, "alarmOutputs", d.alarmOutputs);
    d.deviceType = Int(v, "deviceType", d.deviceType);
    d.firmware = Text(v, "firmware", d.firmware);
    d.fisheye = Bool(v, "fisheye", d.fisheye);
    d.audio = Bool(v, "audio", d.audio);
    d.rebootMs = Int(v, "rebootMs", d.rebootMs);
    if (v.isMember("video") && !ParseVideo(v["video"], &d.video, where + " video", error)) return false;
    // ParseVideo does not read the lens, so it is picked up here; d.lens keeps its default when
    // the file describes none.
    if (v["video"].isObject() && v["video"].isMember("fisheye")) {
        FisheyeLens lens;
        if (!ParseFisheyeLens(v["video"]["fisheye"], &lens, error)) return false;
        d.lens = lens;
    }
    // The sub stream starts from the final main stream at about half its size, so it must follow
    // "video". Dividing by 8 and multiplying again rounds down to the multiple of 8 that
    // ParseVideo demands: height 1080 gives 540, then 536. A "subVideo" object then changes single
    // members.
    d.subVideo = d.video;
    d.subVideo.width = std::max(16, d.video.width / 2 / 8 * 8);
    d.subVideo.height = std::max(16, d.video.height / 2 / 8 * 8);
    if (v.isMember("subVideo") && !ParseVideo(v["subVideo"], &d.subVideo, where + " subVideo", error)) return false;

    char fallback[64];
    unsigned a = 0, b = 0, c = 0, e = 0;
    // The address has passed IsLoopback, so all four numbers are there to be read.
    std::sscanf(d.address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &e);
    d.name = Text(v, "name", "Device " + d.address);
    std::snprintf(fallback, sizeof fallback, "SIM%03u%03u%05d%u", c, e, d.port, static_cast<unsigned>(d.vendor));
    d.serial = Text(v, "serial", fallback);
    d.cloudId = Text(v, "cloudId", "");
    std::snprintf(fallback, sizeof fallback, "02:54:%02x:%02x:%02x:%02x", c & 0xff, e & 0xff, (d.port >> 8) & 0xff,
                  d.port & 0xff);
    d.mac = Text(v, "mac", fallback);
    // One channel gives "SIM-IPC-1CH", four give "SIM-NVR-4CH".
    std::snprintf(fallback, sizeof fallback, "SIM-%s-%dCH", d.TotalChannels() > 1 ? "NVR" : "IPC", d.TotalChannels());
    d.deviceText = Text(v, "deviceText", fallback);
    ParseLan(v["lan"], &d.lan);

    // Runs after the fields it copies are final and before "config", whose entries edit these
    // default blocks.
    AddDefaultConfig(&d);
    for (const Json::Value &cfg : v["config"]) {
        if (!cfg.isObject() || !cfg["command"].isNumeric())
            return Fail(error, where + ": config entries need a command");
        const auto key = std::make_pair(static_cast<uint32_t>(cfg["command"].asUInt()),
                                        static_cast<int32_t>(Int(cfg, "channel", -1)));
        // Starts from the block already there, be it a default or the result of an earlier entry
        // for the same key, so an entry needs to state just its changes. An unknown key starts
        // empty.
        std::vector<uint8_t> block = d.config.count(key) ? d.config[key] : std::vector<uint8_t>();
        if (cfg.isMember("hex")) {
            std::vector<uint8_t> bytes;
            if (!ParseHex(cfg["hex"].asString(), &bytes)) return Fail(error, where + ": bad hex in config");
            // The hex overlays the start of the block, which grows when needed but does not
            // shrink: four bytes on the 202-byte block of command 9 leave the other 198 as they
            // were.
            if (block.size() < bytes.size()) block.resize(bytes.size());
            std::copy(bytes.begin(), bytes.end(), block.begin());
        }
        // Without "size" the length stays; a smaller one cuts the block and a larger one pads it
        // with zeros. The limit of 1 MiB bounds what a file can make the block allocate.
        const int size = Int(cfg, "size", static_cast<int>(block.size()));
        if (size < 0 || size > (1 << 20)) return Fail(error, where + ": bad config size");
        block.resize(static_cast<size_t>(size));
        const Json::Value &set = cfg["set"];
        // Single bytes come last, so they win over the hex and may reach into the padding. Keys
        // are decimal offsets, as in {"16": 1}; a key that is no number makes stoul throw.
        for (const std::string &offset : set.getMemberNames()) {
            const size_t at = static_cast<size_t>(std::stoul(offset));
            if (at >= block.size()) return Fail(error, where + ": config byte beyond the block");
            block[at] = static_cast<uint8_t>(set[offset].asUInt());
        }
        d.config[key] = block;
    }

    // Needs the final channel counts, since several defaults hold one element per channel.
    d.json = DefaultJson(d);
    const Json::Value &json = v["json"];
    if (json.isObject()) {
        for (const std::string &name : json.getMemberNames()) d.json[name] = json[name];
    }
    d.queries = {{1, 1}, {2, 1}, {7, 1}};
    const Json::Value &queries = v["queries"];
    if (queries.isObject()) {
        // Codes from the file replace or join the three defaults. A code that is no number makes
        // stoi throw.
        for (const std::string &code : queries.getMemberNames()) d.queries[std::stoi(code)] = queries[code].asInt();
    }

    // Taken once, so the default logs and all recordings of a device are measured against the same
    // moment.
    const time_t now = time(nullptr);
    // An empty "logs" list means a device without logs; leaving the member out gives the generated
    // ones. "recordings" below works the same way.
    if (v.isMember("logs")) {
        for (const Json::Value &l : v["logs"]) {
            LogEntry entry;
            entry.type = Text(l, "type", "");
            entry.user = Text(l, "user", "admin");
            entry.data = Text(l, "data", "");
            if (entry.type.empty()) return Fail(error, where + ": a log entry without a type");
            if (!ParseLocalTime(Text(l, "time", ""), &entry.time)) {
                return Fail(error, where + ": log times are \"yyyy-MM-dd hh:mm:ss\"");
            }
            d.logs.push_back(entry);
        }
    } else {
        d.logs = DefaultLogs(std::max(0, Int(v, "logCount", 150)), now);
    }
    if (v.isMember("recordings")) {
        for (const Json::Value &r : v["recordings"]) {
            if (!ParseRecordings(r, d, now, &d.recordings, where, error)) return false;
        }
    } else {
        d.recordings = DefaultRecordings(d.TotalChannels(), std::max(0, Int(v, "recordDays", 2)), now);
    }
    // Recordings arrive channel by channel or in file order and are put in order of time here. The
    // stable sort keeps default files that begin together in channel order.
    std::stable_sort(d.recordings.begin(), d.recordings.end(),
                     [](const Recording &x, const Recording &y) { return x.begin < y.begin; });
    if (!ParseTimeline(v["timeline"], &d.timeline, error)) return false;
    *out = std::move(d);
    return true;
}

namespace {

// Objects merge member by member, recursively; any other value of the overlay replaces the base's.
void MergeInto(Json::Value &base, const Json::Value &overlay) {
    // Arrays are not merged but replaced whole, and so is an object when the overlay holds null or
    // a plain value.
    if (!base.isObject() || !overlay.isObject()) {
        base = overlay;
        return;
    }
    // base[name] creates a missing member as null, which the inner call then overwrites. A "video"
    // of {"fps": 10} over {"width": 1920, "fps": 25} keeps the width and changes the fps.
    for (const std::string &name : overlay.getMemberNames()) MergeInto(base[name], overlay[name]);
}

// A world file with "base": "default" is the default world changed by the file: a device whose id
// the default world has is merged into that device, any other is added, and the file's other
// members replace the default world's.
bool ApplyBase(Json::Value &root, std::string *error) {
    if (!root.isMember("base")) return true;
    if (root["base"] != Json::Value("default")) return Fail(error, "world file: \"base\" can only be \"default\"");
    Json::Value merged;
    Json::CharReaderBuilder builder;
    std::string parseError;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = World::DefaultWorldJson();
    if (!reader->parse(text.data(), text.data() + text.size(), &merged, &parseError)) {
        return Fail(error, "default world: " + parseError);
    }
    for (const std::string &name : root.getMemberNames()) {
        if (name == "base" || name == "devices") continue;
        // The whole member is replaced, so a "lan" list in the file drops the default world's
        // list.
        merged[name] = root[name];
    }
    if (root.isMember("devices") && !root["devices"].isArray()) return Fail(error, "world file: no \"devices\" array");
    // A file without "devices" adds nothing and keeps the default devices. An entry that is no
    // object is appended as it is, and ParseDevice refuses it later.
    for (const Json::Value &v : root["devices"]) {
        bool found = false;
        for (Json::Value &d : merged["devices"]) {
            if (v.isObject() && v.isMember("id") && d["id"] == v["id"]) {
                MergeInto(d, v);
                found = true;
                break;
            }
        }
        if (!found) merged["devices"].append(v);
    }
    // The caller's root changes at the end, once nothing can be refused any more, and loses its
    // "base" member.
    root = merged;
    return true;
}

}  // namespace

// Works in two phases: the try block parses and checks everything into locals, then the rest
// replaces the running world. New kinds of input that can be refused belong in the first phase, or
// a bad file would leave a half-changed world.
bool World::LoadWorldText(const std::string &text, std::string *error) {
    std::vector<DeviceProfile> devices;
    std::vector<LanOnlyAnswer> lanOnly;
    std::vector<CloudAccount> cloudAccounts;
    int scale = 1;
    LanSearchOptions lanSearch;
    bool generatedMicrophone = false;
    // The reader and the value accessors throw on input they cannot take (nesting beyond the
    // limit, a value of another type than asked for): such a file is refused like any other bad
    // one, never thrown out into the caller (the library's Init).
    try {
        Json::CharReaderBuilder builder;
        // World files are a few levels deep; the limit keeps a hostile file from running the
        // reader deep into the stack.
        builder["stackLimit"] = kWorldNestingLimit;
        // Text after the world's object is a damaged or mistyped file, not something to ignore.
        builder["failIfExtra"] = true;
        Json::Value root;
        std::string parseError;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &parseError)) {
            return Fail(error, "world file: " + parseError);
        }
        // isMember inside ApplyBase throws for an array or plain value, so roots that are not
        // objects skip it and get the plain message below.
        if (root.isObject() && !ApplyBase(root, error)) return false;
        // Checked after the merge, so a file based on the default world may leave out "devices".
        if (!root.isObject() || !root["devices"].isArray()) return Fail(error, "world file: no \"devices\" array");
        for (const Json::Value &v : root["devices"]) {
            DeviceProfile d;
            if (!ParseDevice(v, &d, error)) return false;
            // Each new device is compared with all accepted ones. Address and port together must
            // differ, so several devices can share an address on different ports.
            for (const DeviceProfile &other : devices) {
                if (other.id == d.id) return Fail(error, "world file: two devices with the id " + d.id);
                if (other.address == d.address && other.port == d.port) {
                    return Fail(error, "world file: two devices at " + d.address + ":" + std::to_string(d.port));
                }
            }
            devices.push_back(std::move(d));
        }
        for (const Json::Value &v : root["lan"]) {
            LanOnlyAnswer a;
            a.vendor = Int(v, "vendor", a.vendor);
            a.name = Text(v, "name", "");
            a.address = Text(v, "address", "");
            a.port = Int(v, "port", a.port);
            a.mac = Text(v, "mac", "");
            a.serial = Text(v, "serial", "");
            a.firmware = Text(v, "firmware", a.firmware);
            // The LAN settings of such an entry lie directly in it, not in a nested "lan" object
            // as with a device.
            ParseLan(v, &a.lan);
            if (!IsLoopback(a.address)) return Fail(error, "world file: LAN answers must be in 127.0.0.0/8");
            lanOnly.push_back(a);
        }
        // Receives the parsed devices, so it has to come after the loop that fills them.
        if (!ParseCloudAccounts(root, devices, &cloudAccounts, error)) return false;
        scale = Int(root, "waitScale", 1);
        if (root.isMember("lanSearch")) {
            const Json::Value &options = root["lanSearch"];
            if (!options.isObject()) return Fail(error, "world file: \"lanSearch\" is an object");
            // Values below the minimum are raised to it rather than refused.
            lanSearch.threads = std::max(1, Int(options, "threads", lanSearch.threads));
            lanSearch.extraBytes = std::max(0, Int(options, "extraBytes", lanSearch.extraBytes));
        }
        if (!ParseMicrophone(root, &generatedMicrophone, error)) return false;
    } catch (const std::exception &e) {
        std::string why = e.what();
        // The parser's own message names its setting, which says little to the writer of a file,
        // so it is replaced by the actual limit.
        if (why.find("stackLimit") != std::string::npos) {
            why = "nested deeper than " + std::to_string(kWorldNestingLimit) + " levels";
        }
        return Fail(error, "world file: " + why);
    }

    std::vector<std::string> old;
    {
        // The ids are copied under the lock and the lock is released, so NotifyRemoved runs
        // without m_mutex held, while the old devices are still in the map.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &entry : m_devices) old.push_back(entry.first);
    }
    NotifyRemoved(old);
    {
        // The old schedule is cleared before the new devices come in. ScheduleTimeline runs after
        // this, as clearing later would throw away the new events. This lock is released before
        // m_mutex is taken, so the two are not nested here.
        std::lock_guard<std::mutex> timelineLock(m_timelineMutex);
        ++m_epoch;
        m_scheduled.clear();
    }
    {
        // Devices, calls, failures and settings change under one lock, so no other holder of
        // m_mutex sees a mixture of the old and the new world.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices.clear();
        m_calls.clear();
        m_failures.clear();
        m_lanOnly = std::move(lanOnly);
        m_cloudAccounts = std::move(cloudAccounts);
        // A "waitScale" of zero or below counts as 1.
        m_waitScale = std::max(1, scale);
        m_lanSearch = lanSearch;
        m_start = std::chrono::steady_clock::now();
        // AddDeviceLocked expects m_mutex to be held already, which the guard above ensures.
        for (const DeviceProfile &d : devices) AddDeviceLocked(d, nullptr);
    }
    ResetTalk(generatedMicrophone);
    // Runs with m_mutex released again and with every device in place, so an event is not
    // scheduled before its device exists.
    for (const DeviceProfile &d : devices) ScheduleTimeline(d);
    return true;
}

}  // namespace tavro_sim
