/*
 * Serves a line-based control port on the loopback interface for one fixed account. Each complete
 * line a client sends goes through answer(), which dispatches on the first word to the push
 * server, the service's request log or the drive model. Every returned line is written back with a
 * newline. PUT builds its parent folders through folderFor, then uploads or overwrites the file
 * and asks the service to announce history. Answers finish with an "OK ..." or "ERR ..." line,
 * built by the helpers at the top.
 */
#include "service/CloudControl.h"

#include "service/CloudService.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Copies each key and value of the hash into a JSON object of strings. The output follows
// QJsonObject's own key order, not the hash's.
QJsonObject asJson(const QHash<QString, QString>& values)
{
    QJsonObject out;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        out.insert(it.key(), it.value());
    return out;
}

// A zero status leaves the number out. For example, failed("upload", 421) gives "ERR upload 421",
// while failed("unknown command") gives "ERR unknown command".
QString failed(const char* what, int status = 0)
{
    return status ? QStringLiteral("ERR %1 %2").arg(QLatin1String(what)).arg(status)
                  : QStringLiteral("ERR %1").arg(QLatin1String(what));
}

} // namespace

CloudControl::CloudControl(CloudService& service, CloudModel::Account account)
    : service(service), account(account), server(new QTcpServer(this))
{
    // One newConnection signal may stand for several pending connections, so the loop drains them
    // all. Sockets are kept in no list: each lives until it disconnects, when deleteLater frees
    // it.
    connect(server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

CloudControl::~CloudControl() = default;

bool CloudControl::listen(quint16 port)
{
    return server->listen(QHostAddress::LocalHost, port);
}

quint16 CloudControl::port() const
{
    return server->serverPort();
}

void CloudControl::readFrom(QTcpSocket* socket)
{
    // Only complete lines are handled. A line without its newline stays buffered in the socket
    // until a later readyRead completes it.
    while (socket->canReadLine()) {
        const QString line = QString::fromUtf8(socket->readLine()).trimmed();
        if (line.isEmpty())
            continue;
        // The answer lines are written in order, and each command's answer is flushed before the
        // next line is read.
        for (const QString& out : answer(line))
            socket->write(out.toUtf8() + '\n');
        socket->flush();
    }
}

QStringList CloudControl::answer(const QString& command)
{
    // The word is everything before the first space. The rest, spaces included, is passed on
    // unsplit, so "PUT /a b/c.txt 10" gives the word PUT and the arguments "/a b/c.txt 10".
    const int blank = command.indexOf(QLatin1Char(' '));
    const QString word = blank < 0 ? command : command.left(blank);
    const QString arguments = blank < 0 ? QString() : command.mid(blank + 1);
    // push may be null. Without a push server, PUSHLINES falls through to "unknown command", while
    // SEND and CLOSE answer "ERR no push server".
    CloudPushServer* push = service.push();
    if (word == QLatin1String("PUT"))
        return put(arguments);
    if (word == QLatin1String("PUSHLINES") && push) {
        // What each push connection sent, as the TLS server read it.
        QStringList out;
        // Connections are numbered from 1 up to connectionCount(), and each line is prefixed with
        // its connection number and a tab.
        for (int c = 1; c <= push->connectionCount(); ++c) {
            for (const QByteArray& line : push->lines(c))
                out << QStringLiteral("%1\t%2").arg(c).arg(QString::fromUtf8(line).trimmed());
        }
        return out << QStringLiteral("OK %1").arg(push->connectionCount());
    }
    if (word == QLatin1String("SEND")) {
        if (!push)
            return {failed("no push server")};
        // The line gets its newline back before it is sent. The count in the answer is whatever
        // sendToSubscribers returns.
        return {QStringLiteral("OK %1").arg(push->sendToSubscribers(arguments.toUtf8() + '\n'))};
    }
    if (word == QLatin1String("CLOSE")) {
        if (!push)
            return {failed("no push server")};
        // Listening stops before closeAll runs, so the count covers only connections that were
        // open at that moment.
        push->stopListening();
        return {QStringLiteral("OK %1").arg(push->closeAll())};
    }
    if (word == QLatin1String("REQUESTS"))
        return requestLog(arguments);
    if (word == QLatin1String("TREE"))
        return tree();
    if (word == QLatin1String("TRIM"))
        return {QStringLiteral("OK %1").arg(service.drive().dropOldContent())};
    if (word == QLatin1String("ACCOUNT")) {
        // The answer gives the account's disk id, root id and current history id, separated by
        // spaces.
        const CloudModel::AccountInfo info = service.drive().account(account);
        return {QStringLiteral("OK %1 %2 %3").arg(info.diskId, info.rootId, service.drive().currentHistoryId(account))};
    }
    // Any argument other than exactly "on" or "off" falls through to "unknown command".
    if (word == QLatin1String("HIST") && (arguments == QLatin1String("on") || arguments == QLatin1String("off"))) {
        service.setPushHistory(arguments == QLatin1String("on"));
        return {QStringLiteral("OK")};
    }
    return {failed("unknown command")};
}

// The folder at path, made as another device would make it (with history).
QString CloudControl::folderFor(const QString& path, int& status)
{
    CloudModel& drive = service.drive();
    // The walk starts at the account's root. An empty path, for a file directly under the root,
    // returns the root id unchanged.
    QString id = drive.account(account).rootId;
    QString walked;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        walked += QLatin1Char('/') + part;
        // walked holds the full path so far, for example "/a" and then "/a/b". idAt resolves that
        // whole path from the root on each step.
        const QString existing = drive.idAt(account, walked);
        if (!existing.isEmpty()) {
            id = existing;
            continue;
        }
        // createFolder works through the model as a device would, so the new folder gets history
        // entries. On failure the model's status goes back to put(), which reports "ERR folder
        // <status>".
        const CloudResult made = drive.createFolder(account, id, part);
        if (!made.ok()) {
            status = made.status;
            return QString();
        }
        id = made.id;
    }
    return id;
}

QStringList CloudControl::put(const QString& arguments)
{
    // The split is at the last space, so the path may contain spaces: "/my file.txt 5" gives the
    // path "/my file.txt" and 5 bytes. With no space at all, isNumber stays false and the usage
    // error is returned.
    const int blank = arguments.lastIndexOf(QLatin1Char(' '));
    bool isNumber = false;
    const qint64 bytes = blank < 0 ? -1 : arguments.mid(blank + 1).toLongLong(&isNumber);
    const QString path = blank < 0 ? QString() : arguments.left(blank);
    // The path must start with '/' and must not end with it, so "/" and "/dir/" are both refused.
    if (!isNumber || bytes < 0 || !path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/')))
        return {failed("usage: PUT /<path> <bytes>")};

    // Contents that differ from every earlier PUT, so a repeat is a change.
    QByteArray content;
    // The pattern holds the path and the running PUT count, and it is repeated until the size is
    // reached, with the last copy cut short. For example, the second PUT of "/x" with 4 bytes uses
    // "/x #2\n" and stores "/x #".
    const QByteArray pattern = QStringLiteral("%1 #%2\n").arg(path).arg(++puts).toUtf8();
    content.reserve(bytes);
    while (content.size() < bytes)
        content.append(pattern.left(bytes - content.size()));

    CloudModel& drive = service.drive();
    // The slash index is at least 0 because the path starts with '/'. For "/x", path.left(0) is
    // empty, so folderFor returns the root.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    int status = 0;
    const QString folder = folderFor(path.left(slash), status);
    if (folder.isEmpty())
        return {failed("folder", status)};
    const QString name = path.mid(slash + 1);
    // Whether a live item already sits at the full path decides between upload and overwrite.
    // overwrite() needs no revision from the caller.
    const QString existing = drive.idAt(account, path);
    const CloudResult stored = existing.isEmpty() ? drive.upload(account, folder, name, content)
                                                  : drive.overwrite(account, existing, content);
    if (!stored.ok())
        return {failed("upload", stored.status)};
    // The value from announceHistory is reported as the third field of the answer, as it is
    // returned.
    const qint64 sentAt = service.announceHistory();
    // This is the SHA-1 of the generated content, in hex.
    const QByteArray sha1 = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
    return {QStringLiteral("OK %1 %2 %3").arg(stored.id, QString::fromLatin1(sha1)).arg(sentAt)};
}

QStringList CloudControl::requestLog(const QString& arguments)
{
    const QList<ServiceRequest> all = service.requests();
    QStringList out;
    // toInt() gives 0 for a missing or non-numeric argument, and negative values are raised to 0.
    // So "REQUESTS" alone lists the whole log.
    for (qsizetype i = qMax(0, arguments.toInt()); i < all.size(); ++i) {
        const ServiceRequest& r = all.at(i);
        // The protocol's own headers name the file of a transfer; the
        // cookies, which carry the login, stay out.
        QJsonObject headers;
        // Only headers whose names begin with "X-" or "x-" are copied. Every other header, cookies
        // included, is left out of the line.
        for (const auto& [name, value] : r.headers) {
            if (name.startsWith("X-") || name.startsWith("x-"))
                headers.insert(QString::fromLatin1(name), QString::fromUtf8(value));
        }
        QJsonObject line{{"method", QString::fromLatin1(r.method)},
                         {"path", QString::fromUtf8(r.path)},
                         {"endpoint", r.endpoint},
                         {"query", asJson(r.query)},
                         {"form", asJson(r.form)},
                         {"headers", headers},
                         {"connection", r.connection},
                         {"at", r.receivedAtMs}};
        // Compact JSON keeps each request on a single line, so the line-based protocol holds.
        out << QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
    }
    // The OK line gives the total size of the log, not the number of lines printed. A client can
    // pass it as the next start index.
    out << QStringLiteral("OK %1").arg(all.size());
    return out;
}

QStringList CloudControl::tree()
{
    QStringList out;
    // snapshot() lists each folder before its contents, so parents come first.
    for (const CloudEntry& e : service.drive().snapshot(account)) {
        if (e.path == QLatin1String("/"))
            continue;
        // Folders show "D" in the size column, and their hash field is empty.
        out << QStringLiteral("%1\t%2\t%3").arg(e.path, e.isDir ? QStringLiteral("D") : QString::number(e.size), e.hash);
    }
    // The count is taken before the OK line is appended, so it counts only entry lines.
    out << QStringLiteral("OK %1").arg(out.size());
    return out;
}
