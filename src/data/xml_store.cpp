/*
 * Shared helpers between the XML stores and tinyxml2. On the way in, attribute text passes through
 * ParseDecimal, which clamps to 64 bits, and is then narrowed by keeping the low bits. On the way
 * out, numbers are formatted as decimal text, and SaveDocument replaces the target through a
 * temporary file, so a failed save leaves the previous file in place.
 */
#include "data/xml_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/logic_message.h"

namespace tavro::xml {

namespace {

// A fixed set of six characters, so parsing does not depend on the locale as isspace would.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Writes all `size` bytes, going on after short writes and interruptions.
bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // Interrupted before any byte was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // No progress and no error: going on could loop forever.
        if (written == 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The folder part of a path ("." when it has none), where the temporary file goes so that the
// final rename stays inside one file system.
std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// Reads optional space, a sign and digits, and stops at the first other character: "12ab" gives
// 12, and text without digits gives 0.
int64_t ParseDecimal(const char *text) {
    if (text == nullptr) return 0;
    while (IsCSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    // The magnitude, held at the limit of the sign once it is reached.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const auto digit = static_cast<uint64_t>(*text - '0');
        // The division tests for overflow before it can happen. At 922337203685477580 a further
        // digit 8 exceeds the bound of 922337203685477579, so the result sticks at
        // 9223372036854775807.
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(magnitude);
    // -2^63 has no positive counterpart: it comes from the unsigned negation.
    return static_cast<int64_t>(~magnitude + 1);
}

// Wraps instead of clamping: 4294967296 gives 0 and 4294967295 gives -1.
int32_t LowInt32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

int16_t LowInt16(int64_t value) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(value))); }

// An absent attribute leaves the output untouched; Int32Or0 relies on this for its 0.
bool ReadInt32(const tinyxml2::XMLElement &element, const char *name, int32_t *out) {
    const char *text = element.Attribute(name);
    if (text == nullptr) return false;
    *out = LowInt32(ParseDecimal(text));
    return true;
}

bool ReadInt16(const tinyxml2::XMLElement &element, const char *name, int16_t *out) {
    const char *text = element.Attribute(name);
    if (text == nullptr) return false;
    *out = LowInt16(ParseDecimal(text));
    return true;
}

int32_t Int32Or0(const tinyxml2::XMLElement &element, const char *name) {
    int32_t value = 0;
    ReadInt32(element, name, &value);
    return value;
}

bool ReadText(const tinyxml2::XMLElement &element, const char *name, char *field, size_t fieldSize) {
    const char *text = element.Attribute(name);
    if (text == nullptr) return false;
    CopyTextField(field, fieldSize, text);
    return true;
}

void SetUnsignedAttribute(tinyxml2::XMLElement *element, const char *name, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    element->SetAttribute(name, text);
}

void SetSignedAttribute(tinyxml2::XMLElement *element, const char *name, int32_t value) {
    // The longest value, -2147483648, takes 12 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    element->SetAttribute(name, text);
}

int32_t LoadDocument(const char *path, tinyxml2::XMLDocument *doc) {
    return doc->LoadFile(path) == tinyxml2::XML_SUCCESS ? kOk : kFileFailed;
}

tinyxml2::XMLElement *StartDocument(tinyxml2::XMLDocument *doc, const char *rootName) {
    // tinyxml2's default declaration: version and encoding; an empty standalone value is left out.
    doc->InsertEndChild(doc->NewDeclaration());
    // The document owns the element, so the returned root is valid only as long as the document.
    tinyxml2::XMLElement *root = doc->NewElement(rootName);
    doc->InsertEndChild(root);
    return root;
}

int32_t SaveDocument(const tinyxml2::XMLDocument &doc, const char *path) {
    if (path == nullptr || *path == '\0') return kFileFailed;
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    const size_t size = static_cast<size_t>(printer.CStrSize()) - 1;  // without the terminator

    const std::string target(path);
    // mkstemp replaces the six X characters in place, so temp names the real file afterwards.
    std::string temp = FolderOf(target) + "/.xml-save-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return kFileFailed;
    bool ok = WriteAll(fd, printer.CStr(), size);
    // The call stands before ok so that sync and close run even after a failed write; the
    // descriptor is thus closed on every path.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // Renaming comes last, once the data is synced, so the target name holds either the old
    // content or the complete new one.
    if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return kOk;
    ::unlink(temp.c_str());
    return kFileFailed;
}

}  // namespace tavro::xml
