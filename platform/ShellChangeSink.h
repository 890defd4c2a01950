#pragma once
#include <QString>

// Where "this item changed, redraw it" notices for the file manager go. No
// file manager here listens for them, so the system sink drops them; tests
// install a sink that records them.
class ShellChangeSink {
public:
    virtual ~ShellChangeSink() = default;
    // Returns once the notice has been taken.
    virtual void itemUpdated(const QString& path);

    static ShellChangeSink* instance();
    // Test seam: nullptr restores the system sink.
    static void setInstance(ShellChangeSink* sink);
};
