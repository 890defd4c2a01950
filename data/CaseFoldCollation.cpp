/*
 * Compares UTF-8 texts by case-folded code point and registers that comparison as a SQLite
 * collation. SQLite hands collate two raw byte ranges, and collate forwards them to
 * compareCaseFolded. That function walks both texts together, folding ASCII in place and passing
 * other sequences through decodeUtf8 and QChar::toCaseFolded. installCaseFoldCollation must run on
 * each connection before it reads a table declared with the collation.
 */
#include "data/CaseFoldCollation.h"

#include <QChar>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <sqlite3.h>

namespace {

// Reads one code point and moves p past it. A bad lead byte, or a sequence that is cut short or
// broken, consumes only the lead byte. Example: the bytes C3 A4 give (0x03 << 6) | 0x24 = U+00E4.
char32_t decodeUtf8(const unsigned char*& p, const unsigned char* end)
{
    const unsigned char lead = *p++;
    if (lead < 0x80)
        return lead;
    int extra;
    char32_t cp;
    char32_t least;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, least = 0x10000;
    } else {
        return QChar::ReplacementCharacter;
    }
    if (end - p < extra)
        return QChar::ReplacementCharacter;
    for (int i = 0; i < extra; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return QChar::ReplacementCharacter;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += extra;
    // Overlong forms become U+FFFD: C0 80 decodes to 0, which is below least (0x80). Values past
    // U+10FFFF and surrogates become U+FFFD too.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return QChar::ReplacementCharacter;
    return cp;
}

int collate(void*, int aLength, const void* a, int bLength, const void* b)
{
    return compareCaseFolded(static_cast<const char*>(a), aLength, static_cast<const char*>(b), bLength);
}

} // namespace

int compareCaseFolded(const char* a, qsizetype aLength, const char* b, qsizetype bLength)
{
    auto pa = reinterpret_cast<const unsigned char*>(a);
    auto pb = reinterpret_cast<const unsigned char*>(b);
    const unsigned char* const endA = pa + aLength;
    const unsigned char* const endB = pb + bLength;
    while (pa < endA && pb < endB) {
        char32_t ca = *pa;
        char32_t cb = *pb;
        if ((ca | cb) < 0x80) {
            // Most names are ASCII: no decoding, no table.
            ++pa, ++pb;
            // The arithmetic is unsigned, so bytes below 'A' wrap to huge values and only A–Z are
            // shifted.
            ca += (ca - 'A' < 26u) ? 'a' - 'A' : 0;
            cb += (cb - 'A' < 26u) ? 'a' - 'A' : 0;
        } else {
            // Per code point, as QString::toCaseFolded works (no mapping there
            // changes a text's length).
            ca = QChar::toCaseFolded(decodeUtf8(pa, endA));
            cb = QChar::toCaseFolded(decodeUtf8(pb, endB));
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // One text has ended, so a proper prefix sorts first: "ab" against "abc" gives 0 - 1 = -1.
    return int(pa < endA) - int(pb < endB);
}

bool installCaseFoldCollation(const QSqlDatabase& db)
{
    if (!db.isOpen() || !db.driver())
        return false;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData());
    return connection
           && sqlite3_create_collation_v2(connection, caseFoldCollationName, SQLITE_UTF8, nullptr, collate,
                                          nullptr)
                  == SQLITE_OK;
}
