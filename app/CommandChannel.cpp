#include "app/CommandChannel.h"

#include "app/ContextMenuHelper.h"

#include <QStringDecoder>
#include <cstring>

const char* const CommandChannel::MemoryKey = "VELKO_MOSSBANK_8C41D7A0-5E29-4f6b-B3C8-1E7A90D26F58";

bool CommandChannel::encode(const QStringList& arguments, QByteArray& message)
{
    message.clear();
    for (const QString& argument : arguments) {
        message += argument.toUtf8();
        message += '\0';
    }
    if (message.size() > BlockSize - 1) {
        message.clear();
        return false;
    }
    message += '\0';
    return true;
}

bool nextArgument(const char** cursor, int* offset)
{
    if (!*cursor)
        return false;
    const int left = CommandChannel::BlockSize - *offset;
    if (left <= 0)
        return false;
    // Bounded: a block without a 0 byte must not be read past its end.
    const std::size_t length = strnlen(*cursor, std::size_t(left));
    if (length == std::size_t(left))
        return false;
    *cursor += length + 1;
    *offset += int(length) + 1;
    return *offset < CommandChannel::BlockSize;
}

namespace {

enum class Taken { Word, End, Damaged };

Taken takeWord(const char** cursor, int* offset, QString& word)
{
    if (*offset >= CommandChannel::BlockSize)
        return Taken::End;
    const char* start = *cursor;
    nextArgument(cursor, offset);
    if (*cursor == start)
        return Taken::Damaged;
    if (*start == '\0')
        return Taken::End;
    // QString::fromUtf8 would drop a leading U+FEFF: a word keeps every
    // character it was sent with, and a sequence cut short by its 0 byte
    // still reads as a replacement character.
    QStringDecoder decode(QStringDecoder::Utf8,
                          QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    word = decode(QByteArrayView(start, *cursor - start - 1));
    return Taken::Word;
}

} // namespace

QList<CommandChannel::Command> CommandChannel::read(const char* block)
{
    QList<Command> commands;
    const char* cursor = block;
    int offset = 0;
    for (;;) {
        Command command;
        if (takeWord(&cursor, &offset, command.word) != Taken::Word)
            break;
        if (ContextMenuHelper::takesOperand(command.word)) {
            // The end marker taken as an empty operand also ends the walk:
            // what follows it is an older message.
            const Taken operand = takeWord(&cursor, &offset, command.operand);
            if (operand == Taken::Damaged)
                break;
            commands << command;
            if (operand == Taken::End)
                break;
            continue;
        }
        commands << command;
        if (command.word == QLatin1String("-close"))
            break;
    }
    return commands;
}
