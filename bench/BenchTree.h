#pragma once
// The benches' trees of files: many small files of their own content.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstring>

struct TreeShape {
    int files;
    int folders;
    qint64 minSize;
    qint64 maxSize;
};

struct TreeSummary {
    qint64 files = 0;
    qint64 bytes = 0;
    bool operator==(const TreeSummary& o) const { return files == o.files && bytes == o.bytes; }
};

inline quint64 nextRandom(quint64& x)
{
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// A file of size bytes of pseudo-random content drawn from x; data is the
// caller's buffer, kept between calls.
inline bool writeRandomFile(const QString& path, qint64 size, quint64& x, QByteArray& data)
{
    data.resize(size);
    auto* bytes = reinterpret_cast<unsigned char*>(data.data());
    for (qint64 b = 0; b < size; b += 8) {
        const quint64 word = nextRandom(x);
        std::memcpy(bytes + b, &word, size_t(std::min<qint64>(8, size - b)));
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == size;
}

// shape.files files spread evenly over shape.folders folders ("d000/f00000.bin"),
// each of its own pseudo-random content: no two files are alike, so none can
// pass for a copy of another.
inline TreeSummary makeTree(const QString& root, const TreeShape& shape)
{
    TreeSummary summary;
    quint64 x = 0x9E3779B97F4A7C15ull;
    QByteArray data;
    for (int i = 0; i < shape.files; ++i) {
        const QString folder = QStringLiteral("%1/d%2").arg(root).arg(i % shape.folders, 3, 10, QLatin1Char('0'));
        if (i < shape.folders)
            QDir().mkpath(folder);
        const qint64 size = shape.minSize + qint64(nextRandom(x) % quint64(shape.maxSize - shape.minSize + 1));
        if (!writeRandomFile(QStringLiteral("%1/f%2.bin").arg(folder).arg(i, 6, 10, QLatin1Char('0')), size, x, data))
            return TreeSummary();
        ++summary.files;
        summary.bytes += size;
    }
    return summary;
}
