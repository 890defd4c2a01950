#pragma once
// What the whole-program benches share: a figure set's median and p95, the
// sync folder's arrivals as inotify sees them (timed on a thread of their
// own), and the stand-in's request log read through its control port.
#include "service/Wiring.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDateTime>
#include <QTemporaryDir>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

// NIMBREL_BENCH_KEEP=1 keeps the run's folders (roots, logs) for a look.
inline void keepWhenAsked(QTemporaryDir& top)
{
    if (qEnvironmentVariableIntValue("NIMBREL_BENCH_KEEP")) {
        top.setAutoRemove(false);
        std::fprintf(stderr, "keeping %s\n", qPrintable(top.path()));
    }
}

inline qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

struct Spread {
    double median = 0;
    double p95 = 0;
};

// Nearest-rank percentiles.
inline Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto rank = [&](double p) {
        const size_t k = size_t(std::ceil(p * double(values.size())));
        return values[std::min(values.size() - 1, k == 0 ? 0 : k - 1)];
    };
    s.median = rank(0.5);
    s.p95 = rank(0.95);
    return s;
}

// When each file of a folder was complete: the moment it reached its full
// size under its own name (closed after writing, or moved there).
class Arrivals {
public:
    explicit Arrivals(const QString& folder) : folder(folder)
    {
        fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd >= 0 && inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0)
            reader = std::thread([this] { run(); });
    }
    ~Arrivals()
    {
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            ::close(fd);
    }
    bool watching() const { return reader.joinable(); }

    // Waits until the named file is complete at size: when, or 0 at the time-out.
    qint64 waitFor(const QString& name, qint64 size, int timeoutMs)
    {
        const qint64 end = nowMs() + timeoutMs;
        while (nowMs() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                const auto it = complete.find(name);
                if (it != complete.end() && it->second.first == size)
                    return it->second.second;
            }
            ::usleep(2000);
        }
        return 0;
    }

private:
    void run()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            const qint64 at = nowMs();
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + off);
                off += ssize_t(sizeof(inotify_event) + e->len);
                if (!e->len)
                    continue;
                const QString name = QFile::decodeName(e->name);
                const qint64 size = QFileInfo(folder + QLatin1Char('/') + name).size();
                std::lock_guard<std::mutex> lock(mutex);
                if (!complete.count(name) || complete[name].first != size)
                    complete[name] = {size, at};
            }
        }
    }

    QString folder;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;
    std::mutex mutex;
    std::map<QString, std::pair<qint64, qint64>> complete; // name: size, when
};

// The stand-in's request log from an index on, each as its JSON object.
inline QList<QJsonObject> requestsFrom(const Wiring& wiring, int from)
{
    QList<QJsonObject> out;
    QStringList lines = wiring.control(QStringLiteral("REQUESTS %1").arg(from));
    if (!Wiring::answeredOk(lines))
        return out;
    lines.removeLast();
    for (const QString& line : lines)
        out << QJsonDocument::fromJson(line.toUtf8()).object();
    return out;
}

inline int requestCount(const Wiring& wiring)
{
    const QStringList answer = wiring.control(QStringLiteral("REQUESTS 2147483647"));
    return Wiring::answeredOk(answer) ? answer.last().mid(3).toInt() : -1;
}

// Whether a request asks for the account's notices (the listener's own
// fetch), not for a pass.
inline bool isNoticeFetch(const QJsonObject& request)
{
    const QJsonObject query = request.value(QStringLiteral("query")).toObject();
    for (auto it = query.begin(); it != query.end(); ++it) {
        if (it.value().toString() == QLatin1String("NS"))
            return true;
    }
    return false;
}
