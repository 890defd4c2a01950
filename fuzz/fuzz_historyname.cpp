// Names a history entry carries, as any bytes: whatever passes the check
// names exactly one entry directly inside its folder, under that very name.
#include "FuzzSupport.h"
#include "data/JsonReader.h"
#include "data/NamingRules.h"
#include "data/PathUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void checkName(const QString& name)
{
    if (!isValidHistoryName(name))
        return;
    FUZZ_CHECK(isValidFileName(name));
    FUZZ_CHECK(name.compare(QLatin1String(".nbinfo"), Qt::CaseInsensitive) != 0);
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')));
    // It reaches the disk under this very name.
    FUZZ_CHECK(QFile::decodeName(QFile::encodeName(name)) == name);
    const QString folder = QStringLiteral("/sync/root/folder");
    const QString path = joinPath(folder, name);
    FUZZ_CHECK(QDir::cleanPath(path) == path);
    const QFileInfo info(path);
    FUZZ_CHECK(info.path() == folder);
    FUZZ_CHECK(info.fileName() == name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::inputBytes(data, size);
    const QVariant parsed = JsonReader::parse(QString::fromUtf8(bytes));
    if (parsed.typeId() == QMetaType::QVariantMap) {
        const QVariantMap entry = parsed.toMap();
        const QString fileName = historyEntryFileName(entry);
        FUZZ_CHECK(fileName.startsWith(entry.value(QStringLiteral("filename")).toString()));
        checkName(fileName);
        checkName(entry.value(QStringLiteral("foldername")).toString());
    }
    // The bytes as a name themselves, as UTF-8 and as UTF-16 (where lone
    // surrogates can be had).
    checkName(QString::fromUtf8(bytes));
    checkName(QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2));
    return 0;
}
