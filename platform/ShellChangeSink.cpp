/*
 * Holds the process's sink in a ReplaceableInstance; the system sink's itemUpdated does nothing
 * with the path.
 */
#include "platform/ShellChangeSink.h"

#include "platform/ReplaceableInstance.h"

namespace {
ReplaceableInstance<ShellChangeSink> current;
} // namespace

void ShellChangeSink::itemUpdated(const QString&)
{
}

ShellChangeSink* ShellChangeSink::instance()
{
    return current.get();
}

void ShellChangeSink::setInstance(ShellChangeSink* sink)
{
    current.set(sink);
}
