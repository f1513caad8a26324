/*
 * Turns one raw log page from a device into entries for the host and a kept copy that can be sent
 * again. ReadDeviceLogPage cuts the buffer into fixed-size entries, and ParseDeviceLogEntry looks
 * the type text up in a table whose row gives category, subtype and the rule for the data text.
 * ApplyRule then fills prefix and detail, which start out empty, so a rule that recognises nothing
 * leaves them so. ResentDeviceLogItem later rebuilds a host entry from the kept copy without
 * parsing again. Apart from the constant tables, no state is shared between calls.
 */
#include "device/device_log_parser.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>

namespace tavro {

namespace {

// Cuts the text to N - 1 bytes so that the terminator fits: a 64-byte prefix takes at most 63.
// Bytes behind the terminator keep their old content, which is why fields are cleared before
// parsing.
template <size_t N>
void SetText(char (&field)[N], std::string_view text) {
    const size_t n = std::min(text.size(), N - 1);
    // An empty view may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Zeroes the whole field and not just its first byte, because the kept copy later takes the field
// at full size.
template <size_t N>
void ClearText(char (&field)[N]) {
    std::memset(field, 0, N);
}

// The data "starts with" a name when the two agree over the shorter of their lengths (so an empty
// or cut-off data text matches).
bool Agrees(std::string_view data, std::string_view name) {
    // Comparing over the shorter length works both ways: "Manual,3" and the cut-off "Man" both
    // agree with "Manual".
    const size_t n = std::min(data.size(), name.size());
    return data.substr(0, n) == name.substr(0, n);
}

bool Holds(std::string_view data, std::string_view what) { return data.find(what) != std::string_view::npos; }

// Prefix: the text before the first comma; detail: the text after it. Without a comma the detail
// is the whole text and the prefix stays empty.
void SplitAtComma(std::string_view data, DeviceLogItem *item) {
    const size_t comma = data.find(',');
    if (comma == std::string_view::npos) {
        SetText(item->detail, data);
        return;
    }
    SetText(item->prefix, data.substr(0, comma));
    SetText(item->detail, data.substr(comma + 1));
}

// A 32-bit number of decimal digits at the start of the text; false when there is none or it
// does not fit.
bool LeadingNumber(std::string_view text, int32_t *value) {
    const char *end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, *value);
    return r.ec == std::errc() && r.ptr != text.data();
}

// Reads a text by the pattern "%d-%d-%d %d:%d:%d, %d, %c", with every number checked: a blank in
// the pattern takes any run of white space (none included), a number may follow white space and
// carry a sign, and a number that does not fit 32 bits fails the match.
class PatternReader {
public:
    // The reader holds a view only, so the text must outlive it.
    explicit PatternReader(std::string_view text) : m_text(text) {}

    // Consumes a number without handing its value out, since the caller needs only the shape of
    // the text. On failure the position stays behind the skipped white space, before any sign.
    bool Number() {
        SkipSpace();
        size_t at = m_at;
        if (at < m_text.size() && (m_text[at] == '+' || m_text[at] == '-')) ++at;
        const size_t digits = at;
        while (at < m_text.size() && m_text[at] >= '0' && m_text[at] <= '9') ++at;
        // A sign without digits is no number. Past this line at least one character was consumed,
        // so reading m_text[m_at] below stays within the text.
        if (at == digits) return false;
        // from_chars takes a minus sign but no plus sign.
        const size_t from = m_text[m_at] == '+' ? m_at + 1 : m_at;
        int32_t value = 0;
        const std::from_chars_result r = std::from_chars(m_text.data() + from, m_text.data() + at, value);
        // Fails on a value beyond 32 bits, such as 3000000000, even though its digits were well
        // formed.
        if (r.ec != std::errc() || r.ptr != m_text.data() + at) return false;
        m_at = at;
        return true;
    }
    // Skips no white space first, so a blank before a '-', ':' or ',' fails the match.
    bool Literal(char c) {
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        return true;
    }
    void SkipSpace() {
        while (m_at < m_text.size() && IsSpace(m_text[m_at])) ++m_at;
    }
    // Takes the next character whatever it is, white space included; the caller skips blanks
    // beforehand. False only at the end of the text.
    bool AnyChar(char *out) {
        if (m_at >= m_text.size()) return false;
        *out = m_text[m_at++];
        return true;
    }

private:
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return, independent of the locale.
    static bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    std::string_view m_text;
    size_t m_at = 0;
};

// The final character of a file-search text "date time, channel, kind"; false when the text does
// not read so.
bool FileSearchKind(std::string_view data, char *kind) {
    // For "2024-03-05 10:20:30, 2, M" the six numbers, their separators and the channel are passed
    // over and kind becomes 'M'. Text after that character is not looked at.
    PatternReader r(data);
    if (!(r.Number() && r.Literal('-') && r.Number() && r.Literal('-') && r.Number())) return false;
    r.SkipSpace();
    if (!(r.Number() && r.Literal(':') && r.Number() && r.Literal(':') && r.Number() && r.Literal(','))) return false;
    r.SkipSpace();
    if (!(r.Number() && r.Literal(','))) return false;
    r.SkipSpace();
    return r.AnyChar(kind);
}

// Selects the case in ApplyRule that fills the texts. That switch has no default, so a new value
// needs its own case or its entries keep empty texts.
enum class Rule {
    ShutDown,
    Fixed,  // the detail is the row's text
    Data,   // the detail is the data text
    NatServer,
    SaveConfig,
    SetDriverType,
    TypeText,  // the detail is the type text
    Event,     // the row's subtype is the event kind k
    Record,
    LogIn,
    LogOut,
    FileAccessError,
    FileSearch,
    FileAccess,
};

// A row with Rule::Fixed must have a non-null `fixed`, because it is read as a string; the other
// rules ignore it.
struct TypeRow {
    const char *type;
    int32_t category;
    int32_t subtype;
    Rule rule;
    const char *fixed;
};

// Types are compared whole and case-sensitively, and no type occurs twice, so the order of rows
// does not affect the result. The category and subtype numbers go to the host as they stand.
const TypeRow kTypeRows[] = {
    {"ShutDown", 1, 0, Rule::ShutDown, nullptr},
    {"TimeChanged", 1, 1, Rule::Fixed, "TimeChanged"},
    {"ModifyTime", 1, 2, Rule::Fixed, "TimeChanged"},
    {"RecoverTime", 1, 3, Rule::Fixed, "RecoverTime"},
    {"NTP", 1, 4, Rule::Fixed, "ServerError"},
    {"ClearLog", 1, 5, Rule::Data, nullptr},
    {"Reboot", 1, 6, Rule::Data, nullptr},
    {"Upgrade", 1, 7, Rule::Data, nullptr},
    {"Update", 1, 8, Rule::Fixed, "UpdateFailed"},
    {"SetTime", 1, 9, Rule::Data, nullptr},
    {"NatServer", 1, 10, Rule::NatServer, nullptr},
    {"SaveSystemState", 1, 11, Rule::Data, nullptr},
    {"SaveConfig", 2, 0, Rule::SaveConfig, nullptr},
    {"SetDriverType", 3, 0, Rule::SetDriverType, nullptr},
    {"ClearDriver", 3, 1, Rule::TypeText, nullptr},
    {"DiskOver", 3, 2, Rule::TypeText, nullptr},
    {"DiskChanged", 3, 3, Rule::TypeText, nullptr},
    {"StorageDeviceError", 3, 4, Rule::TypeText, nullptr},
    {"EventStart", 4, 0, Rule::Event, nullptr},
    {"EventStop", 4, 1, Rule::Event, nullptr},
    {"EventLatch", 4, 2, Rule::Event, nullptr},
    {"Record", 5, 0, Rule::Record, nullptr},
    {"LogIn", 6, 0, Rule::LogIn, nullptr},
    {"LogOut", 6, 1, Rule::LogOut, nullptr},
    {"AccountRestore", 6, 2, Rule::Fixed, "AccountManual"},
    {"AddUser", 6, 3, Rule::Data, nullptr},
    {"ModifyUser", 6, 4, Rule::Data, nullptr},
    {"DeleteUser", 6, 5, Rule::Data, nullptr},
    {"ModifyPassword", 6, 6, Rule::Data, nullptr},
    {"AddGroup", 6, 7, Rule::Data, nullptr},
    {"DeleteGroup", 6, 8, Rule::Data, nullptr},
    {"ModifyGroup", 6, 9, Rule::Data, nullptr},
    {"FileAccessError", 7, 0, Rule::FileAccessError, nullptr},
    {"FileSearch", 7, 1, Rule::FileSearch, nullptr},
    {"FileAccess", 7, 2, Rule::FileAccess, nullptr},
};
constexpr int32_t kOtherCategory = 8;

// The event names in index order; the first six carry a detail after the name.
const char *const kEventNames[] = {
    "LocalAlarm", "AlarmNet",       "AlarmManual",     "MotionDetect", "LossDetect",      "BlindDetect",
    "VideoSplit", "StorageFailure", "StorageLowSpace", "NetAbort",     "StorageNotExist", "NetIPConflict",
};
// Serves as the stride between event kinds in the subtype, so it must equal the number of names
// above. Changing it, or the order of the names, renumbers the subtypes the host receives.
constexpr int32_t kEventNameCount = 12;
constexpr int32_t kEventNamesWithDetail = 6;

// The matching name goes out as the prefix, behind an '&'.
const char *const kNatServerNames[] = {"Reboot for update host ip", "Update host ip", "Register Status switch"};
// The position in this list is the subtype of a Record entry.
const char *const kRecordNames[] = {"Manual", "Timing", "Close"};
const char *const kFileAccessNames[] = {"Backup", "PlayBack", "Download"};

// The index of the first name that the data starts with; -1 when none does.
template <size_t N>
int32_t FirstAgreeing(std::string_view data, const char *const (&names)[N]) {
    // The first agreement wins, so order decides for cut-off data: "Storage" gives 7
    // (StorageFailure) and never reaches StorageLowSpace. Empty data agrees with the first name
    // and gives 0.
    for (size_t i = 0; i < N; ++i) {
        if (Agrees(data, names[i])) return static_cast<int32_t>(i);
    }
    return -1;
}

// Packs event kind and name into one subtype. EventStop (kind 1) with "MotionDetect,3" gives 1 *
// 12 + 3 = 15 and the detail ",3", the separator included. An unknown name gives subtype 0 and no
// detail.
void ParseEvent(int32_t kind, std::string_view data, DeviceLogItem *item) {
    const int32_t j = FirstAgreeing(data, kEventNames);
    if (j < 0) {
        item->subtype = 0;
        return;
    }
    item->subtype = kind * kEventNameCount + j;
    const std::string_view name = kEventNames[j];
    // The length test is needed because data cut off within the name also agrees with it, and
    // substr throws when its start lies beyond the end.
    if (j < kEventNamesWithDetail && data.size() > name.size()) SetText(item->detail, data.substr(name.size()));
}

// Looks for a result code, taken to be the first ",2" at or after the first comma. "admin,web,205"
// gives the prefix "admin" and the detail "islocked!"; "admin,206" works too, as the first comma
// may itself start the code. Without such a mark the text is simply split at the comma.
void ParseLogIn(std::string_view data, DeviceLogItem *item) {
    const size_t comma = data.find(',');
    const size_t mark = comma == std::string_view::npos ? std::string_view::npos : data.find(",2", comma);
    if (mark == std::string_view::npos) {
        SplitAtComma(data, item);
        return;
    }
    SetText(item->prefix, data.substr(0, comma));
    int32_t code = 0;
    // The number starts with the '2' just found, so this fails only when it does not fit 32 bits.
    // The prefix is then set and the detail stays empty, as for a code not listed below.
    if (!LeadingNumber(data.substr(mark + 1), &code)) return;
    switch (code) {
        case 203:
        case 205: SetText(item->detail, "islocked!"); break;
        case 206: SetText(item->detail, "acklist!"); break;
        case 207: SetText(item->detail, "haslanded!"); break;
        case 208: SetText(item->detail, "LogOut"); break;
        default: break;
    }
}

void ParseFileSearch(std::string_view data, DeviceLogItem *item) {
    char kind = 0;
    // Text that does not fit the pattern is still shown, split at its first comma. When it fits,
    // only the detail is set, and an unlisted kind leaves even that empty.
    if (!FileSearchKind(data, &kind)) {
        SplitAtComma(data, item);
        return;
    }
    switch (kind) {
        case '*':
        case '?': SetText(item->detail, "SearchAll"); break;
        case 'A': SetText(item->detail, "SearchAlarm"); break;
        case 'H': SetText(item->detail, "SearchHand"); break;
        case 'M': SetText(item->detail, "SearchDetect"); break;
        default: break;
    }
}

// Expects prefix and detail cleared and the subtype already taken from the row, as
// ParseDeviceLogEntry does. Only the Event and Record rules write the subtype themselves.
void ApplyRule(const TypeRow &row, std::string_view type, std::string_view data, DeviceLogItem *item) {
    switch (row.rule) {
        case Rule::ShutDown: {
            const size_t bracket = data.find('[');
            if (bracket == std::string_view::npos) {
                SplitAtComma(data, item);
                break;
            }
            std::string detail(data.substr(0, bracket));
            // The word is searched in the whole data, so it is found behind the bracket that was
            // cut away: "Power[Abnormal]" becomes "PowerAbnormal".
            if (Holds(data, "Abnormal")) detail += "Abnormal";
            SetText(item->detail, detail);
            break;
        }
        case Rule::Fixed: SetText(item->detail, row.fixed); break;
        case Rule::Data: SetText(item->detail, data); break;
        case Rule::NatServer: {
            const int32_t n = FirstAgreeing(data, kNatServerNames);
            // Writes the full name from the table, so cut-off data still yields the complete text.
            // Without a match both texts stay empty.
            if (n >= 0) SetText(item->prefix, std::string("&") + kNatServerNames[n]);
            break;
        }
        case Rule::SaveConfig: {
            const size_t colon = data.find(':');
            if (colon == std::string_view::npos) {
                SetText(item->detail, data);
            } else {
                SetText(item->prefix, data.substr(0, colon));
                // The colon stays with the detail: "Encode:1" gives "Encode" and ":1".
                SetText(item->detail, data.substr(colon));
            }
            break;
        }
        case Rule::SetDriverType: {
            const size_t comma = data.find(',');
            if (comma != std::string_view::npos) {
                SetText(item->prefix, data.substr(comma + 1));
                SetText(item->detail, data.substr(comma + 1));
            }
            break;
        }
        case Rule::TypeText: SetText(item->detail, type); break;
        case Rule::Event: ParseEvent(row.subtype, data, item); break;
        case Rule::Record: {
            const size_t comma = data.find(',');
            if (comma == std::string_view::npos) break;
            // An unknown name gives -1, which max turns into 0. "Timing,4" gives subtype 1 and the
            // detail "4".
            item->subtype = std::max(0, FirstAgreeing(data, kRecordNames));
            SetText(item->detail, data.substr(comma + 1));
            break;
        }
        case Rule::LogIn: ParseLogIn(data, item); break;
        case Rule::LogOut: {
            const size_t comma = data.find(',');
            if (comma == std::string_view::npos) {
                SetText(item->detail, data);
            } else {
                SetText(item->prefix, data.substr(0, comma));
                SetText(item->detail, "LogOut");
            }
            break;
        }
        case Rule::FileAccessError: {
            // Empty data must not be indexed; the zero character matches none of the letters
            // below.
            const char first = data.empty() ? '\0' : data[0];
            if (first == 'R') SetText(item->detail, "ReadFileFailed");
            if (first == 'W') SetText(item->detail, "IWriteFileFailed");
            if (first == 'D') SetText(item->detail, "DeleteFileFailed");
            break;
        }
        case Rule::FileSearch: ParseFileSearch(data, item); break;
        case Rule::FileAccess: {
            // The comma only decides whether names are looked up; the match itself runs over the
            // whole data. "PlayBack,3" puts "PlayBack" into both texts and drops the rest.
            if (data.find(',') == std::string_view::npos) {
                SetText(item->detail, data);
                break;
            }
            const int32_t n = FirstAgreeing(data, kFileAccessNames);
            if (n >= 0) {
                SetText(item->prefix, kFileAccessNames[n]);
                SetText(item->detail, kFileAccessNames[n]);
            }
            break;
        }
    }
}

// Seconds since 1970 of local time fields as a device gives them; 0 when they name no time.
int64_t LocalSeconds(const int32_t time[8]) {
    // Bounds the year before the subtraction and rejects an all-zero time.
    if (time[0] < 1900 || time[0] > 9999) return 0;
    std::tm t{};
    t.tm_year = time[0] - 1900;
    t.tm_mon = time[1] - 1;
    t.tm_mday = time[2];
    // Index 3, the weekday, is passed over because mktime ignores it and works it out itself.
    // Fields out of range are carried over, so month 13 of 2024 counts as January 2025.
    t.tm_hour = time[4];
    t.tm_min = time[5];
    t.tm_sec = time[6];
    // A negative value lets the library decide whether daylight saving time applied at that
    // moment.
    t.tm_isdst = -1;
    const time_t seconds = std::mktime(&t);
    return seconds == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(seconds);
}

}  // namespace

// strnlen stops at the field's size, so a text that fills its field without a terminator is read
// correctly. The view points into the field and must not outlive it.
std::string_view FieldText(const char *field, size_t size) { return std::string_view(field, strnlen(field, size)); }

// Clearing comes first because several rules set only one text or none, and the caller's item may
// hold older values.
void ParseDeviceLogEntry(std::string_view type, std::string_view data, DeviceLogItem *item) {
    ClearText(item->prefix);
    ClearText(item->detail);
    item->subtype = 0;
    for (const TypeRow &row : kTypeRows) {
        if (type != row.type) continue;
        item->category = row.category;
        // In an Event row the subtype column holds the event kind, not a finished subtype;
        // ParseEvent computes that from it.
        if (row.rule != Rule::Event) item->subtype = row.subtype;
        ApplyRule(row, type, data, item);
        return;
    }
    item->category = kOtherCategory;
    SplitAtComma(data, item);
}

void ReadDeviceLogPage(const void *result, size_t size, int32_t deviceId, DeviceLogPage *page,
                       std::vector<DeviceLogItem> *items) {
    const auto *bytes = static_cast<const uint8_t *>(result);
    // A null result is treated as an empty buffer: the count stays 0, the loop does not run and
    // the page comes out empty.
    if (bytes == nullptr) size = 0;
    int32_t count = 0;
    if (size >= sizeof count) std::memcpy(&count, bytes, sizeof count);
    // The count comes from the device and sizes both vectors and the loop, so it is limited before
    // any use.
    count = std::clamp(count, 0, kDeviceLogPageEntries);
    page->count = count;
    page->nextPosition = 0;
    // Replaces whatever the page held with default entries, which the loop then fills by index.
    page->entries.assign(static_cast<size_t>(count), KeptDeviceLogEntry());
    items->clear();
    items->reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        RawDeviceLogEntry raw;
        std::memset(&raw, 0, sizeof raw);
        const size_t offset = sizeof count + static_cast<size_t>(i) * sizeof raw;
        // A short buffer gives zeros for what it lacks. With a count of 3 and 200 bytes, entry 0
        // is complete, entry 1 at offset 164 gets 36 bytes and entry 2 at offset 324 gets none.
        if (offset < size) std::memcpy(&raw, bytes + offset, std::min(sizeof raw, size - offset));

        DeviceLogItem item;
        // Sets the resent flag, the page count and the reserved fields to 0; nothing below writes
        // them.
        std::memset(&item, 0, sizeof item);
        ParseDeviceLogEntry(FieldText(raw.type, sizeof raw.type), FieldText(raw.data, sizeof raw.data), &item);
        item.year = raw.time[0];
        item.month = raw.time[1];
        item.day = raw.time[2];
        item.hour = raw.time[4];
        item.minute = raw.time[5];
        item.second = raw.time[6];
        item.deviceId = deviceId;
        items->push_back(item);

        KeptDeviceLogEntry &kept = page->entries[static_cast<size_t>(i)];
        kept.category = item.category;
        kept.subtype = item.subtype;
        // Copies whole fields, so prefix and detail must have the same sizes in both structures.
        std::memcpy(kept.prefix, item.prefix, sizeof kept.prefix);
        std::memcpy(kept.detail, item.detail, sizeof kept.detail);
        const int32_t fields[6] = {item.year, item.month, item.day, item.hour, item.minute, item.second};
        std::memcpy(kept.time, fields, sizeof kept.time);
        kept.seconds = LocalSeconds(raw.time);
        // Each pass overwrites the value, so the last entry decides. The sum is formed in 64 bits
        // and capped, because adding 1 to a position of INT32_MAX would overflow.
        page->nextPosition = static_cast<int32_t>(std::min<int64_t>(int64_t{raw.position} + 1, INT32_MAX));
    }
}

// Mirrors the fill in ReadDeviceLogPage, so a field added there must be kept and restored here
// too. The kept seconds are not part of the host entry.
DeviceLogItem ResentDeviceLogItem(const KeptDeviceLogEntry &kept, int32_t deviceId, int32_t pageCount) {
    DeviceLogItem item;
    std::memset(&item, 0, sizeof item);
    item.resent = 1;
    item.category = kept.category;
    item.subtype = kept.subtype;
    item.year = kept.time[0];
    item.month = kept.time[1];
    item.day = kept.time[2];
    // The kept time has no weekday, so the hour is at index 3 here but at index 4 in the raw
    // entry.
    item.hour = kept.time[3];
    item.minute = kept.time[4];
    item.second = kept.time[5];
    item.deviceId = deviceId;
    item.pageCount = pageCount;
    std::memcpy(item.prefix, kept.prefix, sizeof item.prefix);
    std::memcpy(item.detail, kept.detail, sizeof item.detail);
    return item;
}

}  // namespace tavro
