/*
 * Implements the reply side of one channel exchange: the channel pushes the head in through
 * setHead and body pieces through take, and ends the exchange with setFailure and markFinished,
 * while the caller drains the pieces through readData. held counts the unread bytes across all
 * pieces, so room() can report the space left under the read buffer bound. Once bytes are read
 * under a bound, readData asks the channel to resume from the event loop. After markFinished
 * clears channel, neither abort nor the destructor reaches the channel again.
 */
#include "net/TransferReply.h"

#include "net/TransferChannel.h"

#include <QHash>
#include <QNetworkCookie>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <limits>

TransferReply::TransferReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice* body,
                             TransferChannel* channel)
    : QNetworkReply(nullptr), channel(channel), body(body)
{
    setOperation(op);
    setRequest(request);
    setUrl(request.url());
    // Unbuffered: reads come straight from the received pieces.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

TransferReply::~TransferReply()
{
    // A reply deleted mid-exchange makes the channel let go of it; after markFinished, or once the
    // channel is gone, channel is null and nothing is called.
    if (channel)
        channel->release(this);
}

void TransferReply::abort()
{
    if (isFinished())
        return;
    // Release comes first, while channel still points at the channel; markFinished then clears it,
    // so the destructor will not release a second time.
    if (channel)
        channel->release(this);
    setFailure(OperationCanceledError, tr("Operation canceled"));
    markFinished();
}

qint64 TransferReply::bytesAvailable() const
{
    // held is the pieces not yet read, which sit outside QIODevice's own buffer because the device
    // is unbuffered; the base class adds whatever it still holds itself.
    return held + QNetworkReply::bytesAvailable();
}

qint64 TransferReply::room() const
{
    const qint64 bound = readBufferSize();
    // Never negative: a bound of 65536 with 70000 held gives 0. A readBufferSize of 0 means no
    // bound.
    return bound > 0 ? std::max<qint64>(bound - held, 0) : std::numeric_limits<qint64>::max();
}

qint64 TransferReply::readData(char* data, qint64 maxSize)
{
    qint64 done = 0;
    while (done < maxSize && !pieces.empty()) {
        const QByteArray& front = pieces.front();
        // Takes the smaller of what the caller still wants and what is left of the front piece.
        // With maxSize 10 and a 6-byte front piece at frontRead 2, it copies 4, pops that piece,
        // and takes up to 6 from the next one.
        const qint64 n = std::min<qint64>(maxSize - done, front.size() - frontRead);
        std::memcpy(data + done, front.constData() + frontRead, size_t(n));
        done += n;
        frontRead += n;
        if (frontRead == front.size()) {
            pieces.pop_front();
            frontRead = 0;
        }
    }
    held -= done;
    // -1 (end of data) only when nothing was read and the reply is finished; 0 otherwise means
    // more may still come.
    if (done == 0 && isFinished())
        return -1;
    // The channel stopped reading at the bound; it goes on from the event
    // loop, not inside the caller's read.
    if (done > 0 && !resumeAsked && channel && readBufferSize() > 0 && !isFinished()) {
        // While resumeAsked stays set, a run of reads queues only one call.
        resumeAsked = true;
        // The lambda captures its own QPointer, so if the channel is deleted before the queued
        // call runs, c is null and nothing is called.
        QMetaObject::invokeMethod(channel.data(), [c = channel] {
            if (c)
                c->resume();
        }, Qt::QueuedConnection);
    }
    return done;
}

void TransferReply::take(QByteArray&& piece)
{
    // held rises by the piece's size here and falls in readData.
    held += piece.size();
    pieces.push_back(std::move(piece));
}

void TransferReply::setHead(int status, const QByteArray& reason,
                            const QList<QPair<QByteArray, QByteArray>>& headers)
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    // As Qt's replies: headers of one name joined, cookies one per line.
    QList<QPair<QByteArray, QByteArray>> joined;
    // Names match without regard to case; the first spelling is kept. "Set-Cookie: a=1" then
    // "set-cookie: b=2" give "a=1\nb=2"; "Accept: x" then "accept: y" give "x, y".
    QHash<QByteArray, qsizetype> byName; // lower-case name to its place in joined
    byName.reserve(headers.size());
    for (const auto& header : headers) {
        const QByteArray name = header.first.toLower();
        const auto same = byName.constFind(name);
        if (same == byName.cend()) {
            byName.insert(name, joined.size());
            joined.append(header);
            continue;
        }
        const bool cookie = name == "set-cookie";
        joined[*same].second += (cookie ? "\n" : ", ") + header.second;
    }
    for (const auto& header : joined)
        setRawHeader(header.first, header.second);
    // The target is the Location value as sent, relative or not; nothing resolves it against the
    // request URL.
    if (status >= 300 && status < 400 && hasRawHeader("Location"))
        setAttribute(QNetworkRequest::RedirectionTargetAttribute,
                     QUrl::fromEncoded(rawHeader("Location"), QUrl::TolerantMode));
    emit metaDataChanged();
}

void TransferReply::setFailure(NetworkError code, const QString& text)
{
    // Records the error only; the reply is not finished until markFinished follows.
    setError(code, text);
    emit errorOccurred(code);
}

void TransferReply::markFinished()
{
    // Cleared before finished() is emitted, so a handler that deletes the reply does not reach
    // back into the channel.
    channel = nullptr;
    setFinished(true);
    emit finished();
}
