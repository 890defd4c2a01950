// The status server as the file manager meets it: 1,000 status and 1,000
// share requests about the items of one folder of a 100,000-row database,
// asked by the client program from a second process, against a floor that
// carries the same request and reply texts between two processes over a
// Unix socket (one message each way) and answers them with the same
// look-ups (takeRequest, fileState or shareState, putReply; the asking side
// builds the request and checks the answer with answerOf). The folder's
// files lie two levels below a share root, so every share answer walks two
// parents. Rounds alternate floor and server, kind by kind; prints the best
// and the median of each, their ratios (goal: at most 2) and the requests
// per second, with the load before and after.
// Usage: bench_statusserver [--smoke] [rounds, default 5, at least 3]
//   --smoke: 100 items of a 300-row database, three rounds.

#include "BenchSmoke.h"
#include "BenchTiming.h"
#include "StatusBench.h"

#include "platform/posix/ShellIpc.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace statusbench;

namespace {

constexpr std::size_t MessageBytes = ShellIpc::ViewBytes;

bool socketAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// The floor's asking side, in a process of its own (this program started
// again): prints "<answered> <nanoseconds>" as the client program does.
int floorClient(const char* socketPath, const char* kindWord, const char* pathsFile, int count)
{
    std::vector<std::u16string> paths;
    std::ifstream file(pathsFile);
    for (std::string line; std::getline(file, line);)
        paths.push_back(ShellIpc::fromUtf8(line));
    sockaddr_un address;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (paths.empty() || count <= 0 || fd < 0 || !socketAddress(socketPath, address)
        || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 2;
    const ShellIpc::Kind kind = std::strcmp(kindWord, "S") == 0 ? ShellIpc::Kind::Share : ShellIpc::Kind::Status;
    std::vector<char16_t> reply(ShellIpc::ViewUnits);
    int answered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::u16string& path = paths[std::size_t(i) % paths.size()];
        const std::u16string request = ShellIpc::requestText(path, kind);
        if (send(fd, request.c_str(), (request.size() + 1) * sizeof(char16_t), 0) < 0)
            return 3;
        const ssize_t got = recv(fd, reply.data(), MessageBytes, 0);
        std::u16string text, answer;
        if (got > 0 && ShellIpc::readText(reply.data(), std::size_t(got) / sizeof(char16_t), text)
            && ShellIpc::answerOf(path, text, answer) && answer.size() == 1)
            ++answered;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    std::printf("%d %lld\n", answered,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
    close(fd);
    return 0;
}

// The floor's answering side: a thread of this process serving one
// connection at a time with the server's own look-ups.
class SocketFloor {
public:
    SocketFloor(IPCThread& answers, const std::string& path) : answers(answers), path(path) {}
    ~SocketFloor()
    {
        stopping = true;
        if (listener >= 0)
            shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        if (listener >= 0)
            close(listener);
        unlink(path.c_str());
    }

    bool start()
    {
        sockaddr_un address;
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener < 0 || !socketAddress(path, address)
            || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0)
            return false;
        thread = std::thread([this] { serve(); });
        return true;
    }

private:
    void serve()
    {
        std::vector<char16_t> view(ShellIpc::ViewUnits);
        while (!stopping) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            for (;;) {
                std::fill(view.begin(), view.end(), u'\0');
                const ssize_t got = recv(connection, view.data(), MessageBytes, 0);
                if (got <= 0)
                    break;
                std::u16string text, asked;
                ShellIpc::Kind kind = ShellIpc::Kind::Status;
                if (ShellIpc::takeRequest(view.data(), ShellIpc::ViewUnits, text, asked, kind)
                    == ShellIpc::Taken::Request) {
                    const QString path = QString::fromUtf16(asked.data(), qsizetype(asked.size()));
                    char letter = 'X';
                    if (kind == ShellIpc::Kind::Share)
                        answers.shareState(path, letter);
                    else
                        answers.fileState(path, letter);
                    ShellIpc::putReply(view.data(), ShellIpc::ViewUnits, asked, letter);
                }
                std::u16string reply;
                ShellIpc::readText(view.data(), ShellIpc::ViewUnits, reply);
                if (send(connection, reply.c_str(), (reply.size() + 1) * sizeof(char16_t), 0) < 0)
                    break;
            }
            close(connection);
        }
    }

    IPCThread& answers;
    std::string path;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

struct Figures {
    std::vector<double> floor, server;
};

double best(std::vector<double> values)
{
    return *std::min_element(values.begin(), values.end());
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* what, const Figures& figures)
{
    const double floorBest = best(figures.floor), serverBest = best(figures.server);
    const double floorMedian = median(figures.floor), serverMedian = median(figures.server);
    std::printf("%-6s floor  best %7.1f ms median %7.1f ms (%7.0f requests/s)\n", what, floorBest * 1e3,
                floorMedian * 1e3, filesPerFolder / floorMedian);
    std::printf("%-6s server best %7.1f ms median %7.1f ms (%7.0f requests/s)   ratio best %.2f median %.2f\n",
                what, serverBest * 1e3, serverMedian * 1e3, filesPerFolder / serverMedian, serverBest / floorBest,
                serverMedian / floorMedian);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--floor-client") == 0)
        return floorClient(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    const bool smoke = takeSmokeFlag(argc, argv);
    if (smoke)
        useSmokeSizes();
    QCoreApplication app(argc, argv);
    const int rounds = smoke ? 3 : argc > 1 ? std::max(3, atoi(argv[1])) : 5;
    QTemporaryDir scratch;
    Folder folder;
    if (!prepare(scratch, folder))
        return 1;

    IPCThread server;
    if (!server.setRoot(diskId, folder.root))
        return 1;
    const std::string socketPath = QFile::encodeName(scratch.filePath("floor.socket")).toStdString();
    SocketFloor floor(server, socketPath);
    if (!floor.start())
        return 1;
    server.start();
    const auto askFloor = [&](const char* kind) {
        const qint64 spent = timeClient(QCoreApplication::applicationFilePath(),
                                        {"--floor-client", QString::fromStdString(socketPath), kind, folder.pathsFile,
                                         QString::number(filesPerFolder)},
                                        filesPerFolder);
        return spent < 0 ? -1.0 : spent / 1e9;
    };
    const auto askServer = [&](const char* kind) {
        const qint64 spent = askFromAnotherProcess(SHELLIPC_CLIENT, kind, folder.pathsFile, filesPerFolder);
        return spent < 0 ? -1.0 : spent / 1e9;
    };

    Figures status, share;
    printConditions("before the requests");
    for (int round = 0; round < rounds; ++round) {
        const std::pair<const char*, Figures*> kinds[] = {{"F", &status}, {"S", &share}};
        for (const auto& [kind, figures] : kinds) {
            const double onFloor = askFloor(kind);
            const double onServer = askServer(kind);
            if (onFloor < 0 || onServer < 0)
                return 1;
            figures->floor.push_back(onFloor);
            figures->server.push_back(onServer);
        }
    }
    printConditions("after the requests");
    server.stop();
    server.wait();

    std::printf("%d requests of each kind about one folder of %d files, %d interleaved rounds; floor: the same "
                "texts and look-ups between two processes over a Unix socket\n",
                filesPerFolder, folderCount * filesPerFolder, rounds);
    report("status", status);
    report("share", share);
    Figures both;
    for (int round = 0; round < rounds; ++round) {
        both.floor.push_back(status.floor[round] + share.floor[round]);
        both.server.push_back(status.server[round] + share.server[round]);
    }
    report("both", both);
    return 0;
}
