// Server listings and metadata replies as any bytes, read as the protocol
// reads them and turned into items.
#include "FuzzSupport.h"
#include "data/JsonReader.h"
#include "data/PathUtils.h"
#include "data/SyncItem.h"

namespace {

void indexList(const QVariantList& entries, const QString& parentPath)
{
    QMultiHash<CaseInsensitiveKey, SyncItem> index;
    indexServerEntries(entries, index, parentPath);
    for (auto it = index.cbegin(); it != index.cend(); ++it) {
        FUZZ_CHECK(!it->id.isEmpty());
        FUZZ_CHECK(it.key() == CaseInsensitiveKey(it->name));
        FUZZ_CHECK(it->fullPath == joinPath(parentPath, it->name));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QVariant reply = JsonReader::parse(QString::fromUtf8(fuzz::inputBytes(data, size)));
    if (reply.typeId() == QMetaType::QVariantList) {
        indexList(reply.toList(), QStringLiteral("/"));
        return 0;
    }
    const QVariantMap map = reply.toMap();
    const SyncItem item(map);
    FUZZ_CHECK(item.status == StatusUnknown || item.status == StatusBlocked);
    FUZZ_CHECK(item.shareType >= 0 && item.shareType <= 2);
    // A folder listing carries its entries in a member list ("contents").
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it->typeId() == QMetaType::QVariantList)
            indexList(it->toList(), QStringLiteral("/Folder"));
    }
    return 0;
}
