#pragma once
#include <QByteArray>
#include <QList>

class IPipwellClient;
class User;

// One request: it forms its line when constructed (throwing CommandRejected
// when the tokens do not fit) and, while it is the oldest pending request,
// reads the reply lines, makes at most one callback per line and tells the
// service by a CommandResult whether it is finished.
class ICommand {
public:
    virtual ~ICommand();
    virtual int onResponse(const QList<QByteArray>& tokens) = 0;
    const QByteArray& getLine() const { return line; }

protected:
    explicit ICommand(IPipwellClient* client) : client(client) {}

    // The line is the words joined by blanks, then LF.
    void setLine(const QByteArray& words) { line = words + '\n'; }
    // A reply the request does not take: reported with its word; finished.
    int notExpected(const QByteArray& word);

    static void require(bool ok, const char* className);
    static bool isRaw(const QByteArray& arg) // travels as given: no line break, no NUL
    {
        return !arg.contains('\n') && !arg.contains('\r') && !arg.contains('\0');
    }
    static bool isEscapable(const QByteArray& arg) { return !arg.contains('\0'); }
    // R1, unescaped R2, R3, R4 of a "211" or "200" user line.
    static User userFrom(const QList<QByteArray>& tokens);
    static bool codeIs(const QList<QByteArray>& tokens, const QByteArray& code)
    {
        return tokens.first() == code;
    }

    IPipwellClient* client;
    QByteArray line;
};
