// Version texts as any bytes (the update check compares the server's with
// its own): the comparison is an order, and on texts of four numbers it
// orders as the numbers do.
#include "FuzzSupport.h"
#include "data/PathUtils.h"

#include <QStringList>
#include <array>
#include <cstring>

namespace {

int compare(const QString& a, const QString& b)
{
    const int result = compareVersions(a, b);
    FUZZ_CHECK(result == -1 || result == 0 || result == 1);
    FUZZ_CHECK(compareVersions(b, a) == -result);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::inputBytes(data, size);
    // Up to three versions, one a line.
    QStringList versions = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    while (versions.size() < 3)
        versions << QString();
    const QString& a = versions.at(0);
    const QString& b = versions.at(1);
    const QString& c = versions.at(2);
    FUZZ_CHECK(compareVersions(a, a) == 0);
    const int ab = compare(a, b);
    const int bc = compare(b, c);
    const int ac = compare(a, c);
    if (ab == bc)
        FUZZ_CHECK(ac == ab);
    if (ab == 0)
        FUZZ_CHECK(ac == bc);

    // Four numbers from the bytes, written as a version, against the same
    // with one of them moved: the first differing number decides.
    if (size >= 17) {
        std::array<quint32, 4> raw;
        std::memcpy(raw.data(), data, sizeof raw);
        std::array<int, 4> x;
        std::array<int, 4> y;
        for (int i = 0; i < 4; ++i)
            y[i] = x[i] = int(raw[i] & 0x7fffffff);
        const int at = data[16] % 4;
        y[at] = y[at] == 0 ? 1 : y[at] - 1;
        auto text = [](const std::array<int, 4>& n) {
            return QStringLiteral("%1.%2.%3.%4").arg(n[0]).arg(n[1]).arg(n[2]).arg(n[3]);
        };
        FUZZ_CHECK(compare(text(x), text(y)) == (x[at] > y[at] ? 1 : -1));
        // Missing parts count as zero, a fifth part not at all.
        FUZZ_CHECK(compare(text(x), text(x) + QStringLiteral(".") + QString::number(raw[0])) == 0);
        if (x[3] == 0)
            FUZZ_CHECK(compare(text(x), QStringLiteral("%1.%2.%3").arg(x[0]).arg(x[1]).arg(x[2])) == 0);
    }
    return 0;
}
