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
