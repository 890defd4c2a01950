/*
 * Folds the text once at construction; qHash hashes that folded form with the seed.
 */
#include "data/CaseInsensitiveKey.h"

#include "platform/CaseFold.h"

#include <QHashFunctions>

CaseInsensitiveKey::CaseInsensitiveKey(const QString& text)
    : m_text(text)
    , m_folded(caseFold(text))
{
}

size_t qHash(const CaseInsensitiveKey& key, size_t seed) noexcept
{
    return qHash(key.m_folded, seed);
}
