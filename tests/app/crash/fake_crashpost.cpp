// Stands in for the crash reporter: writes its pid, its arguments and the
// descriptors it holds to the file named by NIMBREL_FAKE_REPORT, then stays
// running for a while, as a reporter busy with its upload would.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const char* report = std::getenv("NIMBREL_FAKE_REPORT");
    if (!report)
        return 1;
    std::string text = "pid " + std::to_string(getpid()) + "\n";
    for (int i = 0; i < argc; ++i)
        text += std::string("arg ") + argv[i] + "\n";
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(fds))
                text += std::string("fd ") + entry->d_name + "\n";
        closedir(fds);
    }
    // Whole or not at all: the test reads the file as soon as it appears.
    const std::string part = std::string(report) + ".part";
    if (FILE* out = std::fopen(part.c_str(), "w")) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
        std::rename(part.c_str(), report);
    }
    sleep(60);
    return 0;
}
