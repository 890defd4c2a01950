// The file manager's side of the status protocol as a process of its own,
// for the tests and the benchmark; no Qt. One line of output per answer:
// the letter, or "not-syncing", "send-failed", "timeout", "failed".
//
//   ask F|S <path>...      ask about each path
//   raw <asked> <text>     send the text as it stands, read the answer for asked
//   unterminated           fill the whole view without a zero unit and send it
//   hold <ms>              hold the mutex ("held" once had), then let go
//   wait <event kind>      wait on Request_/Respond_/ExitThread_ without limit
//   roots                  the published sync folders, a line each
//   watch <ms> <path>      "watching" once connected, then for that long, as
//                          a file manager showing a folder: reads the sync
//                          folders under the held mutex and asks F about
//                          path, over and over; then "watched"
//   bench F|S <file> <n>   ask n times about the paths of file (a line each);
//                          prints "<answered> <nanoseconds>"
#include "platform/posix/SegmentLock.h"
#include "platform/posix/SharedEvent.h"
#include "platform/posix/ShellIpc.h"
#include "platform/posix/ShellIpcClient.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string exchange(ShellIpcClient& client, const std::u16string& asked, const std::u16string& request)
{
    if (!ShellIpcClient::isSyncing())
        return "not-syncing";
    if (!client.sendRequest(request))
        return "send-failed";
    std::u16string reply;
    const int received = client.receiveReply(reply);
    if (received < 0)
        return "timeout";
    std::u16string answer;
    if (received == 0 || !ShellIpc::answerOf(asked, reply, answer))
        return "failed";
    return ShellIpc::toUtf8(answer);
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// "F" or "S"; false for any other word, which is a wrong call.
bool kindOf(const char* word, ShellIpc::Kind& kind)
{
    if (std::strcmp(word, "F") == 0)
        kind = ShellIpc::Kind::Status;
    else if (std::strcmp(word, "S") == 0)
        kind = ShellIpc::Kind::Share;
    else
        return false;
    return true;
}

int openClient(ShellIpcClient& client)
{
    int error = 0;
    if (client.open(error))
        return 0;
    std::fprintf(stderr, "cannot open the protocol's objects: %s\n", std::strerror(error));
    return 2;
}

const char usageText[] =
    "usage: shellipc_client <command> [arguments]\n"
    "The file manager's side of the status protocol: asks the running Nimbrel\n"
    "about paths of its sync folder. One line of output per answer: the letter,\n"
    "or not-syncing, send-failed, timeout, failed.\n"
    "\n"
    "  ask F|S <path>...      each path's status letter (F: G synced, T transferring,\n"
    "                         F failed, D deleted on the server, U upload pending,\n"
    "                         I left out or blocked, X not in the records) or its\n"
    "                         share letter (S: S shared, else X)\n"
    "  roots                  the published sync folders, a line each\n"
    "  raw <asked> <text>     send the text as it stands, read the answer for asked\n"
    "  unterminated           fill the whole view without a zero unit and send it\n"
    "  hold <ms>              hold the mutex (\"held\" once had), then let go\n"
    "  wait <event kind>      wait on Request_/Respond_/ExitThread_ without limit\n"
    "  watch <ms> <path>      \"watching\" once connected, then ask F about path\n"
    "                         over and over for that long, as a file manager\n"
    "                         showing a folder; then \"watched\"\n"
    "  bench F|S <file> <n>   ask n times about the paths of file (a line each);\n"
    "                         prints \"<answered> <nanoseconds>\"\n"
    "  --help                 this text\n"
    "\n"
    "Exit code 0; 1 when roots finds none published; 2 for a wrong call or when\n"
    "the protocol's objects cannot be opened.\n";

// A wrong call says how to call, where a script's error output shows it.
int usage(bool asked)
{
    std::fputs(usageText, asked ? stdout : stderr);
    return asked ? 0 : 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage(false);
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h")
        return usage(true);
    ShellIpcClient client;

    ShellIpc::Kind kind = ShellIpc::Kind::Status;
    if (mode == "ask" && argc >= 4 && kindOf(argv[2], kind)) {
        if (int failed = openClient(client))
            return failed;
        for (int i = 3; i < argc; ++i) {
            const std::u16string path = ShellIpc::fromUtf8(argv[i]);
            say(exchange(client, path, ShellIpc::requestText(path, kind)));
        }
        return 0;
    }
    if (mode == "raw" && argc == 4) {
        if (int failed = openClient(client))
            return failed;
        say(exchange(client, ShellIpc::fromUtf8(argv[2]), ShellIpc::fromUtf8(argv[3])));
        return 0;
    }
    if (mode == "unterminated") {
        if (int failed = openClient(client))
            return failed;
        int error = 0;
        auto mutex = SharedSegment::attach(ShellIpc::objectName(ShellIpc::Mutex), sizeof(unsigned), error);
        auto shell = SharedSegment::attach(ShellIpc::objectName(ShellIpc::ShellMapping), ShellIpc::ViewBytes, error);
        auto request = SharedEvent::createOrOpen(ShellIpc::objectName(ShellIpc::RequestEvent), error);
        if (!mutex || !shell || !request)
            return 2;
        {
            SegmentLock hold(*mutex, -1);
            auto* units = reinterpret_cast<char16_t*>(shell->data());
            for (std::size_t i = 0; i < ShellIpc::ViewUnits; ++i)
                units[i] = i % 2 ? u'|' : u'F';
        }
        request->set();
        std::u16string reply;
        const int received = client.receiveReply(reply);
        say(received < 0 ? "timeout" : received == 0 ? "failed" : "reply:" + ShellIpc::toUtf8(reply));
        return 0;
    }
    if (mode == "hold" && argc == 3) {
        int error = 0;
        auto mutex = SharedSegment::createOrAttach(ShellIpc::objectName(ShellIpc::Mutex), sizeof(unsigned), error);
        if (!mutex)
            return 2;
        mutex->keepNameWhenReleased();
        {
            SegmentLock hold(*mutex, -1);
            say(hold.held ? "held" : "failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        }
        say("released");
        return 0;
    }
    if (mode == "wait" && argc == 3) {
        int error = 0;
        auto event = SharedEvent::createOrOpen(ShellIpc::objectName(argv[2]), error);
        if (!event)
            return 2;
        say("waiting");
        say(event->wait(-1, error) == SharedEvent::Wait::Signalled ? "woke" : "failed");
        return 0;
    }
    if (mode == "roots") {
        std::vector<std::u16string> roots;
        if (!ShellIpcClient::readRoots(roots))
            return 1;
        for (const std::u16string& root : roots)
            say(ShellIpc::toUtf8(root));
        return 0;
    }
    if (mode == "watch" && argc == 4) {
        if (int failed = openClient(client))
            return failed;
        say("watching");
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
        const std::u16string path = ShellIpc::fromUtf8(argv[3]);
        while (std::chrono::steady_clock::now() < end) {
            std::vector<std::u16string> roots;
            client.loadRoots(roots);
            exchange(client, path, ShellIpc::requestText(path, ShellIpc::Kind::Status));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        say("watched");
        return 0;
    }
    if (mode == "bench" && argc == 5 && kindOf(argv[2], kind)) {
        if (int failed = openClient(client))
            return failed;
        std::vector<std::u16string> paths;
        std::ifstream file(argv[3]);
        for (std::string line; std::getline(file, line);)
            paths.push_back(ShellIpc::fromUtf8(line));
        const int rounds = std::atoi(argv[4]);
        if (paths.empty() || rounds <= 0)
            return 2;
        int answered = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            const std::u16string& path = paths[std::size_t(i) % paths.size()];
            if (exchange(client, path, ShellIpc::requestText(path, kind)).size() == 1)
                ++answered;
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        say(std::to_string(answered) + ' '
            + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
        return 0;
    }
    return usage(false);
}
