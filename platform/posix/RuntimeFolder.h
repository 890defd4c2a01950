#pragma once
#include <string>
#include <vector>

// The per-user folder of the program's live objects (instance marker, command
// channel, status server): "$XDG_RUNTIME_DIR/nimbrel", or, when
// XDG_RUNTIME_DIR is not set, "nimbrel-runtime" in the user's cache folder
// ($XDG_CACHE_HOME, else "~/.cache"), which no other user can make first as
// one could in a shared /tmp. It counts only when lstat shows a real folder
// of this user with mode 0700: another user's folder or a link must never
// receive our files. Empty when it cannot be had; runtimeFolderProblem() then
// names the folder and why.
//
// Resolved once per process and environment: the answer is kept while the
// variables it was built from stay the same.
std::string runtimeFolder();
std::string runtimeFolderProblem();

// Opens (with O_CREAT in flags: creates, mode 0600) a file of the runtime
// folder, never through a link, never blocking, never inherited by a started
// program. Only a regular file of this user counts: anything else under the
// name (a FIFO, a folder, a link, a device, another user's file) is refused
// as if there were nothing (ENOENT); with O_CREAT it is removed first and the
// file made in its place. -1 with errno set on failure; ENOENT also when
// there is no usable folder.
int openRuntimeFile(const std::string& name, int flags);

// Removes whatever stands under the name when it is not a regular file of
// this user (a folder only when empty); true when nothing odd is left.
bool removeOddRuntimeEntry(const std::string& name);

// Creates a new file of the runtime folder under a name nobody can guess
// ("<prefix><32 random hex digits><suffix>"), holding data: created with
// O_EXCL and never through a link, mode 0600. The name, or empty with errno
// set.
std::string createRuntimeFile(const std::string& prefix, const std::string& suffix, const std::string& data);

// The names of this user's regular files in the runtime folder that
// createRuntimeFile could have made with prefix and suffix; nothing else.
std::vector<std::string> createdRuntimeFiles(const std::string& prefix, const std::string& suffix);

// Removes a file of the runtime folder by name; false with errno set.
bool removeRuntimeFile(const std::string& name);
