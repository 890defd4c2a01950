/*
 * Creates and destroys menu bitmaps; the constructor and destructor keep a process-wide atomic
 * count of live ones.
 */
#include "shellext/shellcalls/MenuBitmap.h"

#include <atomic>

namespace ShellCalls {

namespace {
std::atomic<int> liveBitmaps{0};
}

MenuBitmap::MenuBitmap(std::vector<unsigned char> data) : data(std::move(data))
{
    ++liveBitmaps;
}

MenuBitmap::~MenuBitmap()
{
    --liveBitmaps;
}

MenuBitmap* MenuBitmap::create(const unsigned char* bytes, std::size_t size)
{
    if (!bytes || size == 0)
        return nullptr;
    // The bytes are copied into the vector, so the caller's array is not needed afterwards.
    return new MenuBitmap(std::vector<unsigned char>(bytes, bytes + size));
}

bool MenuBitmap::destroy(MenuBitmap* bitmap)
{
    if (!bitmap)
        return false;
    // destroy is a member, so it can reach the private destructor.
    delete bitmap;
    return true;
}

int MenuBitmap::liveCount()
{
    return liveBitmaps;
}

} // namespace ShellCalls
