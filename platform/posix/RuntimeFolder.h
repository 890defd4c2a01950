#pragma once
#include <string>

// The per-user folder of the program's live objects (instance marker, command
// channel, status server): "$XDG_RUNTIME_DIR/nimbrel", or
// "$TMPDIR/nimbrel-<uid>" (TMPDIR defaulting to "/tmp") when XDG_RUNTIME_DIR
// is not set. It counts only when lstat shows a real folder of this user with
// mode 0700: another user's folder or a link planted in a shared /tmp must
// never receive our files. Empty when it cannot be had.
std::string runtimeFolder();

// Opens (with O_CREAT in flags: creates, mode 0600) a file of the runtime
// folder, never through a link and never inherited by a started program.
// -1 with errno set on failure; ENOENT when there is no usable folder.
int openRuntimeFile(const std::string& name, int flags);

// Creates a new file of the runtime folder under a name nobody can guess
// ("<prefix><32 random hex digits><suffix>"), holding data: created with
// O_EXCL and never through a link, mode 0600. The name, or empty with errno
// set.
std::string createRuntimeFile(const std::string& prefix, const std::string& suffix, const std::string& data);

// Removes a file of the runtime folder by name; false with errno set.
bool removeRuntimeFile(const std::string& name);
