// What every XML settings store of the library shares: the result codes of its load and save, how
// a document is read from and written to a file, and how attributes are read and written.
//
// Numbers are read by the C atoi rule (leading white space, an optional sign, decimal digits up to
// the first other character, none giving 0), computed in 64-bit arithmetic that saturates instead
// of overflowing, and then kept in the field's width by its low bits. A value written unsigned
// ("4294967295" for a 32-bit -1) therefore reads back as the value it was, and no input text has
// undefined behaviour. Texts are cut to their field on a UTF-8 character boundary.
//
// Files are written whole or not at all: into a temporary file beside the target, which replaces
// the target only after every byte was written and the file was closed.
#pragma once

#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>

namespace tavro::xml {

// Results of the stores' loads and saves.
enum Result : int32_t {
    kOk = 0,
    kBadPath = -101,           // a null path, or an empty stored path for a store that saves to it
    kFileFailed = -102,        // the file could not be read or parsed, or could not be written
    kNoRoot = -201,            // the root element is missing
    kAttributeMissing = -202,  // a required attribute is missing (stores that do not tell kinds apart)
    kNumberMissing = -401,     // a required numeric attribute is missing
    kTextMissing = -402,       // a required text attribute is missing
};

// The atoi rule in saturating 64-bit arithmetic; 0 for a null text.
int64_t ParseDecimal(const char *text);
// The low 32 or 16 bits of a value, as the signed field keeps them.
int32_t LowInt32(int64_t value);
int16_t LowInt16(int64_t value);

// Numeric attributes: true when present, the value stored into `out`; `out` untouched otherwise.
bool ReadInt32(const tinyxml2::XMLElement &element, const char *name, int32_t *out);
bool ReadInt16(const tinyxml2::XMLElement &element, const char *name, int16_t *out);
// The attribute's value, or 0 when it is absent.
int32_t Int32Or0(const tinyxml2::XMLElement &element, const char *name);
// A text attribute copied into a fixed field (terminated, cut on a character boundary): true when
// present; the field is untouched otherwise.
bool ReadText(const tinyxml2::XMLElement &element, const char *name, char *field, size_t fieldSize);
template <size_t N>
bool ReadText(const tinyxml2::XMLElement &element, const char *name, char (&field)[N]) {
    return ReadText(element, name, field, N);
}

// Writes the value as unsigned decimal ("%u"): the form the files keep ids and handles in.
void SetUnsignedAttribute(tinyxml2::XMLElement *element, const char *name, uint32_t value);
// Signed decimal ("%d").
void SetSignedAttribute(tinyxml2::XMLElement *element, const char *name, int32_t value);

// Reads and parses the file at `path` (local 8-bit encoding) into `doc`: kOk or kFileFailed.
int32_t LoadDocument(const char *path, tinyxml2::XMLDocument *doc);
// Starts a document to save: the declaration (version 1.0, encoding UTF-8, no standalone
// attribute), then a root element of that name, which is returned.
tinyxml2::XMLElement *StartDocument(tinyxml2::XMLDocument *doc, const char *rootName);
// Writes the document to `path` (local 8-bit encoding), replacing the file only once all of it is
// written: kOk or kFileFailed (an earlier file then stays as it was).
int32_t SaveDocument(const tinyxml2::XMLDocument &doc, const char *path);

// The child elements of `parent` named `name`, in document order:
//   for (const XMLElement *e : Children(root, "Policy")) ...
class Children {
public:
    Children(const tinyxml2::XMLElement &parent, const char *name) : m_parent(parent), m_name(name) {}
    class Iterator {
    public:
        Iterator(const tinyxml2::XMLElement *at, const char *name) : m_at(at), m_name(name) {}
        const tinyxml2::XMLElement *operator*() const { return m_at; }
        Iterator &operator++() {
            m_at = m_at->NextSiblingElement(m_name);
            return *this;
        }
        bool operator!=(const Iterator &other) const { return m_at != other.m_at; }

    private:
        const tinyxml2::XMLElement *m_at;
        const char *m_name;
    };
    Iterator begin() const { return Iterator(m_parent.FirstChildElement(m_name), m_name); }
    Iterator end() const { return Iterator(nullptr, m_name); }

private:
    const tinyxml2::XMLElement &m_parent;
    const char *m_name;
};

}  // namespace tavro::xml
