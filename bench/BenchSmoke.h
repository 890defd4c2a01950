#pragma once
#include <cstring>

// "--smoke": the bench's smallest sizes, once, so that CI sees every bench
// still run end to end (label bench-smoke). Its figures mean nothing then and
// no goal decides the exit code; only a bench that could not run fails.
// Takes the flag out of argv, so the bench's own arguments read as before.
inline bool takeSmokeFlag(int& argc, char** argv)
{
    bool smoke = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return smoke;
}
