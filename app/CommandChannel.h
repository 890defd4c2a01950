#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// What a second start leaves for the running instance in the command memory:
// every argument as its UTF-8 bytes and a 0 byte, then one more 0 byte (an
// empty word) that ends the list, all within one block. Bytes behind the end
// are left from earlier messages and are never read. Any process of the user
// can write the block, so reading it trusts nothing but its size.
//
// Behind the block three 32-bit words say what became of a message: how many
// senders placed one, how many the receiver took (a sender waits on this
// word, so a hand-over is done only once a running instance took it), and
// whether the receiver is ending (it takes nothing more: a sender then knows
// at once that nobody will). A message waits in the block until it is
// taken or its sender withdraws it; a later sender waits its turn.
namespace CommandChannel {

constexpr int BlockSize = 4096;
constexpr int PlacedOffset = BlockSize;
constexpr int TakenOffset = BlockSize + 4;
constexpr int EndingOffset = BlockSize + 8;
constexpr int SegmentSize = BlockSize + 12;
// The longest either end waits for the memory's lock, in milliseconds.
constexpr int LockWaitMs = 1000;
// The receiver tries again this often to make a channel it could not make
// (and looks at its channel's name this often when the runtime folder
// cannot be watched); a sender looks for a receiver, and waits for it to
// take the message, this long.
constexpr int RoundMs = 1000;
constexpr int ReceiverWaitMs = 3000;
extern const char* const MemoryKey;

// The encoded list with its end marker; false, and nothing to send, when the
// arguments with their 0 bytes take more than BlockSize - 1 bytes.
bool encode(const QStringList& arguments, QByteArray& message);

// One word of a received list, with the word after it when it is a switch
// that takes an operand (empty when the list ends there).
struct Command {
    QString word;
    QString operand;
    bool operator==(const Command& other) const { return word == other.word && operand == other.operand; }
};

// The words of a block of BlockSize bytes, in list order. The walk ends at
// the end marker, after "-close", when the block is used up, or at a word
// whose 0 byte is not inside the block; that word, and a switch waiting for
// it as operand, are left out.
QList<Command> read(const char* block);

} // namespace CommandChannel

// Moves *cursor (at *offset bytes into a block) over the word it points at and
// says whether the offset is still inside the block. A word without its 0
// byte inside the block leaves both where they are and gives false, as does
// a null cursor.
bool nextArgument(const char** cursor, int* offset);
