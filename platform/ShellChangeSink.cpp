#include "platform/ShellChangeSink.h"

#include <atomic>

namespace {
ShellChangeSink systemSink;
std::atomic<ShellChangeSink*> current{nullptr};
} // namespace

void ShellChangeSink::itemUpdated(const QString&)
{
}

ShellChangeSink* ShellChangeSink::instance()
{
    ShellChangeSink* s = current.load();
    return s ? s : &systemSink;
}

void ShellChangeSink::setInstance(ShellChangeSink* sink)
{
    current.store(sink);
}
