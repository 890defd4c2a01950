#pragma once
// The status protocol between the sync program and the file-manager
// extension: the names of its shared objects, the texts they carry and the
// handling of one request on the shared view. Texts are UTF-16 (little-endian,
// char16_t units) from byte 0 of a view, ending with a zero unit.
//
// Qt-free, so the extension links the same code as the program.
#include <cstddef>
#include <string>
#include <vector>

class SharedSegment;

namespace ShellIpc {

// Both deliverables meet through this text only.
inline constexpr const char* Guid = "9E07B2D4-1C63-4a88-B5F0-7A2D46E91C35";

// "Request_", "Respond_", "ExitThread_", "Mutex_", "Root_", "Shell_" + Guid:
// files of the user's runtime folder.
std::string objectName(const char* kind);
inline constexpr const char* RequestEvent = "Request_";
inline constexpr const char* RespondEvent = "Respond_";
inline constexpr const char* ExitEvent = "ExitThread_";
inline constexpr const char* Mutex = "Mutex_";
inline constexpr const char* RootMapping = "Root_";
inline constexpr const char* ShellMapping = "Shell_";

inline constexpr std::size_t ViewBytes = 4096;
inline constexpr std::size_t ViewUnits = ViewBytes / sizeof(char16_t);

// Milliseconds.
inline constexpr int MutexWait = 1000;
inline constexpr int RootListMutexWait = 500;
inline constexpr int ReplyWait = 3000;

enum class Kind { Status, Share };

// A path as a field of the texts below: a bar and a backslash are carried
// as backslash-bar and backslash-backslash, so any path fits and an ordinary
// one stands as it is. Readers split at the bars that are not escaped and
// read each field back; a backslash before any other unit stands for itself.
std::u16string escaped(const std::u16string& field);

// "<path>|F" or "<path>|S".
std::u16string requestText(const std::u16string& path, Kind kind);

// The text at the start of a view, up to its zero unit; false when the view
// holds no zero unit.
bool readText(const char16_t* view, std::size_t units, std::u16string& text);
// A shared view's units copied out (ViewUnits of them) and back in; false when
// the view's file was found cut short (a peer shrank it).
bool loadView(const SharedSegment& view, std::u16string& units);
bool storeView(SharedSegment& view, const std::u16string& units);

// Text and zero unit at the start of a view; false (nothing written) when
// they do not fit.
bool writeText(char16_t* view, std::size_t units, const std::u16string& text);

// A request as the client leaves it in the view: its text, the zero unit
// and, when there is room, AskedMark behind it. The server clears the mark
// as it takes the request, so a client woken by the answer to an earlier
// request can tell its own request, still waiting, from a reply of the same
// text ("<path>|F" is both the request and the reply "failed").
inline constexpr char16_t AskedMark = u'?';
bool writeRequest(char16_t* view, std::size_t units, const std::u16string& request);
bool isWaiting(const char16_t* view, std::size_t units, const std::u16string& request);

enum class Taken { Empty, Malformed, Request };
// The server's reading of a request from the view: Empty when the first unit
// is zero; else the text is read (Malformed without a zero unit in the view),
// the first unit and the asked mark cleared, so a request left unanswered
// never reads as its own answer, and the text split at unescaped bars without empty parts: exactly two
// parts make a request, of kind Share when the second is exactly "S".
Taken takeRequest(char16_t* view, std::size_t units, std::u16string& text, std::u16string& path, Kind& kind);
// "<path>|<letter>" over the request, the path escaped again.
bool putReply(char16_t* view, std::size_t units, const std::u16string& path, char letter);

// The root list: the count, then "|" and each sync folder (escaped).
std::u16string rootListText(const std::vector<std::u16string>& roots);
std::vector<std::u16string> rootsOf(const std::u16string& rootList);

// The answer in a reply for the asked path: the reply's first field must
// equal the path without regard to letter case, and a non-empty second field
// must follow. A reply to another client's request therefore never counts.
bool answerOf(const std::u16string& askedPath, const std::u16string& reply, std::u16string& answer);

std::u16string fromUtf8(const std::string& text);
std::string toUtf8(const std::u16string& text);

} // namespace ShellIpc
