// Push-channel lines as any bytes, read by a service with requests waiting
// for their replies; the channel's text rules (escapes, tokens, numbers) and
// the masking of subscriber ids on the same bytes.
//
// Input: lines cut at LF. A line starting with ">" makes a request from its
// blank-separated tokens (each unescaped, so a token can carry a line
// break); any other line arrives from the server as the transport hands it
// on: trimmed and lent, in a buffer of exactly its size.
#include "FuzzSupport.h"
#include "push/PipwellTraceClient.h"
#include "push/SubscriberMask.h"
#include "push/pipwell/INotify.h"
#include "push/pipwell/IPipwellLock.h"
#include "push/pipwell/IPipwellSocket.h"
#include "push/pipwell/NotifyFactory.h"
#include "push/pipwell/PipwellService.h"
#include "push/pipwell/StringUtil.h"

#include <cstring>
#include <memory>

namespace {

// Callbacks are only counted: their lines would flood the log.
class QuietClient : public PipwellTraceClient {
public:
    explicit QuietClient(int* heard) : heard(heard) {}

protected:
    void writeLine(const QByteArray& line) override
    {
        FUZZ_CHECK(line.endsWith('\n'));
        ++*heard;
    }

private:
    int* heard;
};

class MemorySocket : public IPipwellSocket {
public:
    explicit MemorySocket(QList<QByteArray>* written) : written(written) {}
    bool connectToServer(const QByteArray&, int, PipwellService*) override { return connected = true; }
    void disconnectFromServer() override { connected = false; }
    bool isConnected() override { return connected; }
    void sendLine(const QByteArray& line) override { written->append(line); }
    QByteArray readLine() override { return QByteArray(); }

private:
    QList<QByteArray>* written;
    bool connected = false;
};

class NoLock : public IPipwellLock {
public:
    explicit NoLock(int* held) : held(held) {}
    void lock() override { FUZZ_CHECK(++*held == 1); }
    void unlock() override { FUZZ_CHECK(--*held == 0); }

private:
    int* held;
};

const StringUtil& util()
{
    return *StringUtil::instance();
}

// A line as the transport lends it: nothing after its last byte.
void arrive(PipwellService& service, const QByteArray& line)
{
    const QByteArray trimmed = line.trimmed();
    std::unique_ptr<char[]> lent(new char[size_t(qMax<qsizetype>(trimmed.size(), 1))]);
    std::memcpy(lent.get(), trimmed.constData(), size_t(trimmed.size()));
    service.onLine(QByteArray::fromRawData(lent.get(), trimmed.size()));
}

void runService(const QList<QByteArray>& lines)
{
    int heard = 0;
    int held = 0;
    QList<QByteArray> written;
    {
        PipwellService service(new QuietClient(&heard), new MemorySocket(&written), new NoLock(&held));
        FUZZ_CHECK(service.connectToServer("127.0.0.1", 1));
        for (const QByteArray& line : lines) {
            if (!line.startsWith('>')) {
                arrive(service, line);
                continue;
            }
            QList<QByteArray> tokens;
            util().split(line.mid(1), ' ', tokens);
            for (QByteArray& token : tokens)
                token = util().unescape(token);
            service.sendCommand(tokens);
        }
    }
    FUZZ_CHECK(held == 0);
    // Whatever the tokens held, each request is one line.
    for (const QByteArray& line : written) {
        FUZZ_CHECK(line.endsWith('\n') && line.count('\n') == 1);
        FUZZ_CHECK(!line.contains('\r') && !line.contains('\0'));
    }
}

// A notification text read on its own: nothing without a source and a word.
void readNotification(const QByteArray& text)
{
    int heard = 0;
    QuietClient client(&heard);
    const NotifyFactory factory(&client);
    const std::unique_ptr<INotify> notify(factory.createNotify(text));
    if (!notify)
        return;
    FUZZ_CHECK(text.count(' ') >= 1);
    notify->execute();
    FUZZ_CHECK(heard == 1);
}

void checkText(const QByteArray& bytes)
{
    // Escaping keeps a field one token on one line, and unescaping undoes it.
    const QByteArray escaped = util().escape(bytes);
    for (const char c : {' ', '\t', '\n', '\r'})
        FUZZ_CHECK(!escaped.contains(c));
    FUZZ_CHECK(util().unescape(escaped) == bytes);
    FUZZ_CHECK(util().unescape(bytes).size() <= bytes.size());

    // Cutting and joining at any byte are inverses.
    const char separator = bytes.isEmpty() ? ' ' : bytes.at(0);
    QList<QByteArray> tokens{QByteArray("kept")};
    util().split(bytes, separator, tokens);
    FUZZ_CHECK(tokens.size() == bytes.count(separator) + 2 && tokens.first() == "kept");
    FUZZ_CHECK(util().join(tokens, QByteArray(1, separator), 1) == bytes);

    // Numbers: any int written out reads back; any text reads as some int.
    util().toNumber(bytes);
    if (bytes.size() >= 4) {
        qint32 n;
        std::memcpy(&n, bytes.constData(), 4);
        FUZZ_CHECK(util().toNumber(QByteArray::number(n)) == n);
        FUZZ_CHECK(util().toNumber(" \t" + QByteArray(n < 0 ? "" : "+") + QByteArray::number(n) + "x") == n);
    }
}

void checkMask(const QByteArray& bytes)
{
    // Masking its own output changes nothing more.
    const QByteArray masked = maskSubscriberIds(bytes, QByteArray());
    FUZZ_CHECK(maskSubscriberIds(masked, QByteArray()) == masked);
    // A cookie (the input's first token) is never left in the text, be it
    // inside a subscriber id or anywhere else.
    const QByteArray cookie = bytes.left(qMax<qsizetype>(bytes.indexOf(' '), 0));
    if (cookie.isEmpty() || cookie.contains('*'))
        return;
    FUZZ_CHECK(!maskSubscriberIds(bytes, cookie).contains(cookie));
    FUZZ_CHECK(!maskSubscriberIds("pc_" + cookie + "_dev " + bytes, cookie).contains(cookie));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::inputBytes(data, size);
    QList<QByteArray> lines;
    util().split(bytes, '\n', lines);
    runService(lines);
    for (const QByteArray& line : lines) {
        if (line.startsWith(':'))
            readNotification(line.mid(1));
    }
    checkText(bytes);
    checkMask(bytes);
    return 0;
}
