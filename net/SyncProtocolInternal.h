#pragma once
// Helpers that several of SyncProtocol's files share. Private to the
// implementation: nothing outside net/SyncProtocol*.cpp includes this.
#include "NimbrelVersion.h"
#include "net/UrlEncoding.h"

#include <QString>

namespace syncprotocolinternal {

// Free text and ids as they go into a URL.
inline QString enc(const QString& text)
{
    return QString::fromLatin1(percentEncode(text));
}

const QString versionQuery = QStringLiteral("v=" NIMBREL_VERSION);

} // namespace syncprotocolinternal
