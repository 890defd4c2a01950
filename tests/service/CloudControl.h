#pragma once
#include "service/CloudModel.h"

#include <QObject>
#include <QStringList>

class CloudService;
class QTcpServer;
class QTcpSocket;

// The stand-in service's control port: plain TCP on 127.0.0.1, one command
// a line, answered with zero or more lines and a last line "OK ..." or
// "ERR <reason>". The commands:
//
//   PUT <path> <bytes>   another device stores a file of that size at the
//                        path (folders made as needed; spaces allowed in the
//                        path): "OK <id> <sha1> <ms the HIST push left, or 0>"
//   SEND <line>          the line to every push subscriber: "OK <count>"
//   PUSHLINES            every line each push connection sent,
//                        "<connection>\t<line>": "OK <connections>"
//   CLOSE                the push server stops listening and closes every
//                        connection: "OK <count closed>"
//   REQUESTS [<from>]    the request log from that index on, a JSON object a
//                        line: "OK <total>"
//   TREE                 the account's live tree, "<path>\t<size or D>\t<sha1>"
//                        a line, parents first: "OK <count>"
//   HIST on|off          history pushes on or off: "OK"
//   TRIM                 the content of every version no file shows now is
//                        let go (a benchmark's memory): "OK <count>"
//   ACCOUNT              "OK <disk id> <root id> <current history id>"
class CloudControl : public QObject {
    Q_OBJECT
public:
    CloudControl(CloudService& service, CloudModel::Account account);
    ~CloudControl() override;

    bool listen(quint16 port = 0);
    quint16 port() const;

    // The answer to one command line, as the port sends it.
    QStringList answer(const QString& command);

private:
    void readFrom(QTcpSocket* socket);
    QStringList put(const QString& arguments);
    QStringList requestLog(const QString& arguments);
    QStringList tree();
    QString folderFor(const QString& path, int& status);

    CloudService& service;
    const CloudModel::Account account;
    QTcpServer* server;
    int puts = 0;
};
