// Linked into every test binary (nimbrel_tests). run_test.sh gives each test
// a private HOME, XDG folders and scratch folder; a binary started by hand
// gets the same folders here, before main(), so it never touches the real
// user's files. They are removed at exit.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Sandbox {
public:
    Sandbox()
    {
        // run_test.sh, or the test that started this process, made one.
        if (std::getenv("NIMBREL_TEST_TMP"))
            return;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nimbrel-test.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            refuse(pattern);
        top = pattern;
        for (const char* sub : {"home", "data", "config", "cache", "runtime", "tmp"}) {
            if (::mkdir((top + '/' + sub).c_str(), 0700) != 0)
                refuse(top + '/' + sub);
        }
        set("HOME", "home");
        set("XDG_DATA_HOME", "data");
        set("XDG_CONFIG_HOME", "config");
        set("XDG_CACHE_HOME", "cache");
        set("XDG_RUNTIME_DIR", "runtime");
        set("NIMBREL_TEST_TMP", "tmp");
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 1);
    }

    ~Sandbox()
    {
        if (top.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(top, ignored);
    }

private:
    void set(const char* name, const char* sub) { ::setenv(name, (top + '/' + sub).c_str(), 1); }

    // Without a private home the test would run on the real one: stop.
    [[noreturn]] static void refuse(const std::string& path)
    {
        std::fprintf(stderr, "no private test folder (%s: %s); not running\n", path.c_str(), std::strerror(errno));
        std::_Exit(1);
    }

    std::string top;
};

Sandbox sandbox;

} // namespace
