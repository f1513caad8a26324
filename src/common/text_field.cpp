#include "common/logic_message.h"

bool CopyTextField(char *field, size_t fieldSize, const char *text) {
    if (field == nullptr || fieldSize == 0) return false;
    if (text == nullptr) {
        field[0] = '\0';
        return true;
    }
    size_t len = strnlen(text, fieldSize);
    if (len < fieldSize) {
        std::memcpy(field, text, len + 1);
        return true;
    }
    // Too long: keep as much as fits, stepping back over a split UTF-8 sequence.
    size_t cut = fieldSize - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::memcpy(field, text, cut);
    field[cut] = '\0';
    return false;
}
