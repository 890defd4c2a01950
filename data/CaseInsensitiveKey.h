#pragma once
#include <QString>

// A name or path used as a hash key so that texts differing only in letter
// case are one key. Hash and equality both work on the case-folded text, so
// keys that compare equal always hash alike (e.g. the Kelvin sign and "k").
class CaseInsensitiveKey {
public:
    CaseInsensitiveKey() = default;
    // Implicit on purpose: indexes are looked up with plain names.
    CaseInsensitiveKey(const QString& text);

    const QString& text() const { return m_text; }

    bool operator==(const CaseInsensitiveKey& other) const { return m_folded == other.m_folded; }
    bool operator!=(const CaseInsensitiveKey& other) const { return !(*this == other); }

    friend size_t qHash(const CaseInsensitiveKey& key, size_t seed) noexcept;

private:
    QString m_text;
    // Folded once here rather than on every hash and compare; shares the
    // text's storage when folding changes nothing.
    QString m_folded;
};

size_t qHash(const CaseInsensitiveKey& key, size_t seed = 0) noexcept;
