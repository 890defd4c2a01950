// The push transport's framing: bytes from the server, in pieces of any
// size, cut into lines as PipwellQtSocket does it (a line over 1023 bytes,
// LF included, dropped whole however it was split; a NUL ends a line's
// text; blanks trimmed). What a service hears through the socket must be
// what it hears when the same bytes are framed by the rule and handed to it
// line by line.
//
// Input: the first byte seeds the piece sizes (1 to 2100 bytes); the rest
// is what the server sends, then it closes the connection.
#include "FuzzSupport.h"
#include "push/PipwellTraceClient.h"
#include "push/pipwell/IPipwellLock.h"
#include "push/pipwell/IPipwellSocket.h"
#include "push/pipwell/PipwellQtSocket.h"
#include "push/pipwell/PipwellService.h"

#include <QCoreApplication>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qsizetype longestLine = 1023; // LF included

// Every callback as one trace line, the connection's own end left out: the
// reference run has no connection.
class TraceClient : public PipwellTraceClient {
public:
    explicit TraceClient(QList<QByteArray>* heard) : heard(heard) {}

protected:
    void writeLine(const QByteArray& line) override
    {
        if (!line.startsWith("onSocket"))
            heard->append(line);
    }

private:
    QList<QByteArray>* heard;
};

class NoSocket : public IPipwellSocket {
public:
    bool connectToServer(const QByteArray&, int, PipwellService*) override { return true; }
    void disconnectFromServer() override {}
    bool isConnected() override { return true; }
    void sendLine(const QByteArray&) override {}
    QByteArray readLine() override { return QByteArray(); }
};

class NoLock : public IPipwellLock {
public:
    void lock() override {}
    void unlock() override {}
};

bool blank(char c)
{
    return c == ' ' || c == '\f' || c == '\n' || c == '\r' || c == '\t' || c == '\v';
}

// The rule: whole lines up to the bound, text to the first NUL, trimmed.
QList<QByteArray> framedLines(const QByteArray& stream)
{
    QList<QByteArray> out;
    qsizetype start = 0;
    for (;;) {
        const qsizetype lf = stream.indexOf('\n', start);
        if (lf < 0)
            return out; // an unended line never arrives
        const qsizetype length = lf + 1 - start;
        if (length <= longestLine) {
            QByteArray line = stream.mid(start, length);
            const qsizetype nul = line.indexOf('\0');
            if (nul >= 0)
                line.truncate(nul);
            qsizetype b = 0;
            qsizetype e = line.size();
            while (b < e && blank(line.at(b)))
                ++b;
            while (e > b && blank(line.at(e - 1)))
                --e;
            out.append(line.mid(b, e - b));
        }
        start = lf + 1;
    }
}

// A line as a transport lends it: nothing after its last byte.
void lend(PipwellService& service, const QByteArray& line)
{
    std::unique_ptr<char[]> lent(new char[size_t(std::max<qsizetype>(line.size(), 1))]);
    std::memcpy(lent.get(), line.constData(), size_t(line.size()));
    service.onLine(QByteArray::fromRawData(lent.get(), line.size()));
}

void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::eventLoopApplication();
    if (size < 1)
        return 0;
    quint32 seed = data[0];
    const QByteArray stream = fuzz::inputBytes(data + 1, size - 1);

    QList<QByteArray> expected;
    {
        PipwellService reference(new TraceClient(&expected), new NoSocket, new NoLock);
        for (const QByteArray& line : framedLines(stream))
            lend(reference, line);
    }

    int ends[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    QList<QByteArray> heard;
    {
        auto* socket = new PipwellQtSocket;
        PipwellService service(new TraceClient(&heard), socket, new NoLock);
        FUZZ_CHECK(socket->adoptConnection(ends[0], &service));
        qsizetype at = 0;
        while (at < stream.size()) {
            seed = seed * 1103515245u + 12345u;
            const qsizetype piece = std::min<qsizetype>(1 + (seed >> 16) % 2100, stream.size() - at);
            FUZZ_CHECK(::write(ends[1], stream.constData() + at, size_t(piece)) == piece);
            at += piece;
            settle();
        }
        ::close(ends[1]);
        settle();
    }
    FUZZ_CHECK(heard == expected);
    return 0;
}
