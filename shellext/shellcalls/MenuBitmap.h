#pragma once
#include <cstddef>
#include <vector>

namespace ShellCalls {

// A picture handle for menu items: the image file's bytes as the module
// holds them (a PNG compiled in), never decoded here; hosts read them back.
class MenuBitmap {
public:
    // Null when there are no bytes.
    static MenuBitmap* create(const unsigned char* bytes, std::size_t size);
    // False for a null handle.
    static bool destroy(MenuBitmap* bitmap);
    // Bitmaps alive in the process.
    static int liveCount();

    const std::vector<unsigned char>& bytes() const { return data; }

private:
    explicit MenuBitmap(std::vector<unsigned char> data);
    ~MenuBitmap();
    std::vector<unsigned char> data;
};

} // namespace ShellCalls
