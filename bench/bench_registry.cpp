// Reading the registry store's file, per byte, against a plain line read of
// the same file (the same read loop, each line copied out; goal: at most 3
// times), and for reference against std::getline, for:
//  1. a flat file: 100,000 values under 1,000 keys three parts deep;
//  2. deep keys: 200 keys of 512 parts, 60 KB each, one value apiece;
//  3. keys too deep to take: 200 keys of 20,000 parts, 60 KB each, damaged
//     and skipped.
// Usage: bench_registry [--smoke] (its files live in a temporary folder)
//   --smoke: 5,000 flat values, 20 keys of each deep kind, one round.

#include "bench/BenchSmoke.h"
#include "bench/BenchTiming.h"
#include "platform/posix/RegistryStore.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Rounds alternate the two reads; each figure is its fastest round.
int rounds = 15;
std::size_t damagedSeen = 0;

void countWarnings(const std::string&)
{
    ++damagedSeen;
}

// A key path of parts parts of partBytes letters; first tells keys apart.
std::string deepKey(int first, int parts, int partBytes)
{
    std::string key = "k" + std::to_string(first);
    for (int i = 1; i < parts; ++i)
        key += '\\' + std::string(std::size_t(partBytes), char('a' + i % 26));
    return key;
}

// A key as a line of the file writes it: "\" doubled.
std::string escaped(const std::string& key)
{
    std::string out;
    for (const char c : key) {
        out += c;
        if (c == '\\')
            out += c;
    }
    return out;
}

// The floor: the store's read loop, then every line copied out.
std::size_t plainLineRead(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    struct stat st;
    if (::fstat(fd, &st) == 0)
        text.reserve(std::size_t(st.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);
    std::size_t sum = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        sum += line.size() + std::uint8_t(line.empty() ? 0 : line.back());
        start = end + 1;
    }
    return sum;
}

// A second reference: the standard library's line reader.
std::size_t getlineRead(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t sum = 0;
    while (std::getline(in, line))
        sum += line.size();
    return sum;
}

double storeRead(const std::string&, const std::string& key)
{
    RegistryStore::Value value;
    return seconds([&] { RegistryStore::readValue(RegistryStore::Root::CurrentUser, key, "v", value); });
}

double floorRead(const std::string& path, const std::string&)
{
    volatile std::size_t sink = 0;
    return seconds([&] { sink = plainLineRead(path); });
}

double getlineFloor(const std::string& path, const std::string&)
{
    volatile std::size_t sink = 0;
    return seconds([&] { sink = getlineRead(path); });
}

bool writeFile(const std::string& path, const std::string& text)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(text.data(), qint64(text.size())) == qint64(text.size());
}

bool measure(const char* name, const std::string& text, const std::string& probeKey, bool expectDamage)
{
    const std::string path = RegistryStore::filePath(RegistryStore::Root::CurrentUser);
    if (!writeFile(path, text))
        return false;
    damagedSeen = 0;
    double ours = 1e9;
    double floor = 1e9;
    double getline = 1e9;
    for (int i = 0; i < rounds; ++i) {
        ours = std::min(ours, storeRead(path, probeKey));
        floor = std::min(floor, floorRead(path, probeKey));
        getline = std::min(getline, getlineFloor(path, probeKey));
    }
    const bool damageAsExpected = (damagedSeen > 0) == expectDamage;
    const double bytes = double(text.size());
    std::printf("%s, %.0f bytes:\n  store %.2f ns/byte, plain line read %.2f ns/byte, ratio %.2f (goal <= 3); "
                "std::getline %.2f ns/byte, ratio %.2f%s\n",
                name, bytes, ours / bytes * 1e9, floor / bytes * 1e9, ours / floor, getline / bytes * 1e9,
                ours / getline, damageAsExpected ? "" : "\n  UNEXPECTED: damage warnings did not match");
    return damageAsExpected;
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = takeSmokeFlag(argc, argv);
    const int values = smoke ? 5000 : 100000;
    const int keys = smoke ? 20 : 200;
    if (smoke)
        rounds = 1;
    QTemporaryDir folder;
    if (!folder.isValid())
        return 1;
    ::setenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()).constData(), 1);
    if (!RegistryStore::createKey(RegistryStore::Root::CurrentUser, "Software"))
        return 1;
    RegistryStore::setWarningSink(countWarnings);
    printConditions("before");

    std::string flat;
    for (int i = 0; i < values; ++i) {
        flat += "Software\\\\Velko\\\\Key" + std::to_string(i % 1000) + "\tValue" + std::to_string(i / 1000) + "\tS\t"
                + std::string(40, char('a' + i % 26)) + '\n';
    }
    std::string deep;
    for (int i = 0; i < keys; ++i)
        deep += escaped(deepKey(i, 512, 116)) + "\tv\tD\t" + std::to_string(i) + '\n';
    std::string tooDeep;
    for (int i = 0; i < keys; ++i)
        tooDeep += escaped(deepKey(i, 20000, 1)) + "\tv\tD\t" + std::to_string(i) + '\n';

    const std::string count = std::to_string(keys);
    bool ok = measure(("flat, " + std::to_string(values) + " values").c_str(), flat, "Software\\Velko\\Key7", false);
    ok = measure((count + " keys of 512 parts, 60 KB").c_str(), deep, deepKey(keys - 1, 512, 116), false) && ok;
    ok = measure((count + " keys of 20,000 parts (skipped)").c_str(), tooDeep, deepKey(keys - 1, 20000, 1), true) && ok;
    printConditions("after");
    return ok ? 0 : 1;
}
