#include "scenario/ScenarioChecks.h"

#include "service/ServiceClient.h"
#include "support/DbInspect.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QUrl>

QString programLog(const QString& dataDir)
{
    QString text;
    const QDir dir(dataDir);
    // QDir::Name sorts the matching files by name. Files that cannot be opened are skipped without
    // notice, and a missing folder yields an empty string.
    for (const QString& name : dir.entryList({QStringLiteral("log_*.txt")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

QStringList linesWith(const QString& text, const QStringList& markers)
{
    QStringList found;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        for (const QString& marker : markers) {
            // The break adds each line at most once, even when it holds several markers.
            if (line.contains(marker)) {
                found << line;
                break;
            }
        }
    }
    return found;
}

bool inOrder(const QStringList& haystack, const QStringList& needles, QString* why)
{
    // The index only moves forward, so each needle must match a later entry than the one before.
    // For haystack [x, a, y, b], needles [a, b] match at 1 and 3; needles [b, a] fail, and why
    // names "a". An empty needle list gives true.
    int at = 0;
    for (const QString& needle : needles) {
        while (at < haystack.size() && !haystack.at(at).contains(needle))
            ++at;
        if (at == haystack.size()) {
            if (why)
                *why = QStringLiteral("\"%1\" not found in turn among:\n%2").arg(needle, haystack.join('\n'));
            return false;
        }
        // Stepping past the matched entry means two equal needles need two separate lines.
        ++at;
    }
    return true;
}

QString savedSetting(const QString& dbFile, const QString& key)
{
    // The key is ours, never outside input; quotes doubled all the same.
    QString quoted = key;
    // Doubling quotes keeps the key inside the SQL literal, so O'K becomes 'O''K'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
    const QStringList rows = sqlRows(dbFile, QStringLiteral("SELECT VALUE FROM CONFIG WHERE KEY = '%1'").arg(quoted));
    // When several rows share the key, only the first is returned.
    return rows.isEmpty() ? QStringLiteral("<unset>") : rows.first();
}

QString diskStatus(const QString& dbFile)
{
    const QStringList rows = sqlRows(dbFile, QStringLiteral("SELECT STATUS FROM DISKUSER"));
    // Several rows come back joined, e.g. "G,X", so a caller comparing against one letter notices
    // the extra row.
    return rows.isEmpty() ? QStringLiteral("<none>") : rows.join(QLatin1Char(','));
}

namespace {

QByteArray formValue(const QString& text)
{
    return QUrl::toPercentEncoding(text);
}

// A client of the service signed in through its login form; empty root id
// when that failed.
struct SignedIn {
    std::unique_ptr<ServiceClient> client;
    QString rootId;
    QString error;
};

SignedIn signIn(const QByteArray& baseUrl, const QString& id, const QString& password)
{
    SignedIn out;
    out.client = std::make_unique<ServiceClient>(baseUrl);
    const ServiceAnswer login =
        out.client->post("/accounts/login.do", "id=" + formValue(id) + "&pw=" + formValue(password));
    // Success is judged by this header reading "200", not by the HTTP status. On failure rootId
    // stays empty, which is what callers test.
    if (login.header("X-VelkoLogin-Error") != "200") {
        out.error = QStringLiteral("login answered %1 (%2)")
                        .arg(login.status)
                        .arg(QString::fromLatin1(login.header("X-VelkoLogin-Error")));
        return out;
    }
    const ServiceAnswer info = out.client->get("/disk/api/0/account/info?cd=DAV");
    out.rootId = info.object().value(QStringLiteral("rootId")).toString();
    if (out.rootId.isEmpty())
        out.error = QStringLiteral("account/info answered %1").arg(info.status);
    return out;
}

QString fullName(const QJsonObject& meta)
{
    const QString name = meta.value(QStringLiteral("name")).toString();
    const QString extension = meta.value(QStringLiteral("extension")).toString();
    // Name "a" with extension "txt" gives "a.txt"; without an extension the result is just "a".
    return extension.isEmpty() ? name : name + QLatin1Char('.') + extension;
}

// Lists folderId's children into out, depth first, parents before children.
bool listInto(ServiceClient& client, const QString& folderId, const QString& path, QList<TreeEntry>& out,
              QHash<QString, QString>* ids, QString* error)
{
    const ServiceAnswer answer = client.get("/disk/api/0/metadata/" + QUrl::toPercentEncoding(folderId) + "?cd=DAV");
    if (answer.status != 200) {
        if (error)
            *error = QStringLiteral("metadata of %1 answered %2").arg(path, QString::number(answer.status));
        return false;
    }
    for (const QJsonValue& value : answer.object().value(QStringLiteral("contents")).toArray()) {
        const QJsonObject meta = value.toObject();
        // Items whose status is "D" are left out of the tree.
        if (meta.value(QStringLiteral("status")).toString() == QLatin1String("D"))
            continue;
        TreeEntry entry;
        entry.path = path + QLatin1Char('/') + fullName(meta);
        entry.isDir = meta.value(QStringLiteral("isDir")).toBool();
        // The hash is lowercased so comparisons ignore the case the service sends.
        entry.hash = meta.value(QStringLiteral("hash")).toString().toLower();
        // bytes is read as a JSON double and truncated to qint64.
        entry.size = qint64(meta.value(QStringLiteral("bytes")).toDouble());
        out.append(entry);
        const QString id = meta.value(QStringLiteral("id")).toString();
        if (ids)
            ids->insert(entry.path, id);
        // Each parent is appended before its recursion, so parents come before children. The first
        // failed listing stops the whole walk, but the entries already appended stay in out.
        if (entry.isDir && !listInto(client, id, entry.path, out, ids, error))
            return false;
    }
    return true;
}

} // namespace

QString serviceItemId(const QByteArray& baseUrl, const QString& id, const QString& password, const QString& path)
{
    SignedIn session = signIn(baseUrl, id, password);
    if (session.rootId.isEmpty())
        return QString();
    QList<TreeEntry> tree;
    QHash<QString, QString> ids;
    // The walk's result is ignored, so ids found before a failure still count. A path that was
    // never seen gives an empty QString.
    listInto(*session.client, session.rootId, QString(), tree, &ids, nullptr);
    return ids.value(path);
}

int runToEnd(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
             int timeoutMs, QByteArray* output)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // This also covers a start that failed. The process is killed, given OutcomeWaitMs to end, and
    // its output is still kept before -1 is returned.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(OutcomeWaitMs);
        if (output)
            *output = process.readAll();
        return -1;
    }
    if (output)
        *output = process.readAll();
    // A crash returns -2, so no real exit code is mistaken for it.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

int pixelsNear(const QImage& image, const QRect& area, const QColor& colour, int tolerance)
{
    int count = 0;
    // Clipping the area to the image keeps pixelColor on the image; the bounds are inclusive.
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel is checked on its own and alpha is ignored. With colour (100,100,100)
            // and tolerance 24, channels 76–124 count.
            if (qAbs(c.red() - colour.red()) <= tolerance && qAbs(c.green() - colour.green()) <= tolerance
                && qAbs(c.blue() - colour.blue()) <= tolerance)
                ++count;
        }
    }
    return count;
}

QString statusAnswer(const QProcessEnvironment& environment, const QString& path)
{
    QByteArray said;
    const QStringList arguments{QStringLiteral("ask"), QStringLiteral("F"), path};
    const int code = runToEnd(QStringLiteral(NIMBREL_SHELLIPC_CLIENT), arguments, environment, OutcomeWaitMs, &said);
    const QString answer = QString::fromUtf8(said).trimmed();
    // A non-zero code is reported as "exit N: text", so a timeout reads "exit -1: …".
    if (code != 0)
        return QStringLiteral("exit %1: %2").arg(code).arg(answer);
    return answer;
}
