// The command memory as any bytes: every block of exactly BlockSize bytes
// (any process of the user can write one) is read without a byte outside it,
// and a list the sender encoded comes back as the commands it holds.
#include "FuzzSupport.h"
#include "app/CommandChannel.h"
#include "app/ContextMenuHelper.h"

#include <cstring>
#include <memory>

namespace {

constexpr int Block = CommandChannel::BlockSize;

// Exactly one block on the heap, so a read past it is caught.
struct HeapBlock {
    HeapBlock() : bytes(new char[Block]) {}
    char* data() { return bytes.get(); }
    std::unique_ptr<char[]> bytes;
};

// The bytes repeated to fill the block, so short inputs still make blocks
// whose last word runs into the end.
void fillRepeating(HeapBlock& block, const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        std::memset(block.data(), 0, Block);
        return;
    }
    for (int i = 0; i < Block; ++i)
        block.data()[i] = bytes.at(i % bytes.size());
}

void checkWalk(const QList<CommandChannel::Command>& commands)
{
    FUZZ_CHECK(commands.size() <= Block / 2);
    for (qsizetype i = 0; i < commands.size(); ++i) {
        const CommandChannel::Command& command = commands.at(i);
        FUZZ_CHECK(!command.word.isEmpty());
        if (!ContextMenuHelper::takesOperand(command.word))
            FUZZ_CHECK(command.operand.isEmpty());
        // The walk ends after "-close".
        if (command.word == QLatin1String("-close"))
            FUZZ_CHECK(i == commands.size() - 1);
    }
}

// The commands a reader must find in an encoded list, from what the header
// promises.
QList<CommandChannel::Command> expectedCommands(const QStringList& arguments)
{
    QList<CommandChannel::Command> commands;
    bool switched = false;
    for (qsizetype i = 0; i < arguments.size(); i += switched ? 2 : 1) {
        // A switch last in the list takes the end marker as its operand.
        switched = ContextMenuHelper::takesOperand(arguments.at(i));
        const bool hasOperand = switched && i + 1 < arguments.size();
        commands << CommandChannel::Command{arguments.at(i), hasOperand ? arguments.at(i + 1) : QString()};
        if (arguments.at(i) == QLatin1String("-close"))
            break;
    }
    return commands;
}

// The input cut at its 0 bytes into arguments, encoded and read back from a
// block whose bytes after the list are left from an older message.
void checkRoundTrip(const QByteArray& bytes)
{
    QStringList arguments;
    for (const QByteArray& part : bytes.split('\0')) {
        // An empty word would be the end marker; a word's text is what
        // travels, so it is taken as it decodes.
        const QString word = QString::fromUtf8(part);
        if (!word.isEmpty())
            arguments << word;
    }
    QByteArray message;
    if (!CommandChannel::encode(arguments, message)) {
        FUZZ_CHECK(message.isEmpty());
        return;
    }
    FUZZ_CHECK(message.size() <= Block && message.endsWith(QByteArray(2, '\0')) == !arguments.isEmpty());
    HeapBlock block;
    std::memset(block.data(), 'x', Block);
    std::memcpy(block.data(), message.constData(), size_t(message.size()));
    FUZZ_CHECK(CommandChannel::read(block.data()) == expectedCommands(arguments));
}

void checkNextArgument(HeapBlock& block, int start)
{
    const char* cursor = block.data() + start;
    int offset = start;
    const void* zero = std::memchr(cursor, 0, size_t(Block - start));
    const bool inside = nextArgument(&cursor, &offset);
    if (!zero) {
        FUZZ_CHECK(!inside && cursor == block.data() + start && offset == start);
        return;
    }
    const int step = int(static_cast<const char*>(zero) - (block.data() + start)) + 1;
    FUZZ_CHECK(offset == start + step && cursor == block.data() + offset);
    FUZZ_CHECK(inside == (offset < Block));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = fuzz::inputBytes(data, size);
    HeapBlock block;
    fillRepeating(block, bytes);
    checkWalk(CommandChannel::read(block.data()));
    // The whole input as the block, the rest of it zero.
    std::memset(block.data(), 0, Block);
    std::memcpy(block.data(), bytes.constData(), size_t(qMin<qsizetype>(bytes.size(), Block)));
    checkWalk(CommandChannel::read(block.data()));

    fillRepeating(block, bytes);
    const int start = size >= 2 ? int((data[0] << 8 | data[1]) % Block) : 0;
    checkNextArgument(block, start);
    const char* none = nullptr;
    int offset = 0;
    FUZZ_CHECK(!nextArgument(&none, &offset) && !none && offset == 0);

    checkRoundTrip(bytes);
    return 0;
}
