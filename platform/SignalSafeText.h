#pragma once
#include <cstddef>
#include <cstdint>

// Builds text in a fixed buffer without allocating, so it can be used inside
// a signal handler. Text that does not fit is cut off, never inside a UTF-8
// character; the buffer always stays terminated.
class SignalSafeText {
public:
    SignalSafeText(char* buffer, std::size_t capacity);

    // Empties the whole buffer (every byte becomes 0).
    void clear();
    SignalSafeText& add(const char* text);
    // Lower-case hexadecimal without prefix or leading zeros ("0" for 0).
    SignalSafeText& addHex(std::uintptr_t value);
    SignalSafeText& addDecimal(long value);
    // Ends the current piece: its terminating zero stays, and later text
    // starts after it (for a list of strings in one buffer).
    SignalSafeText& endPiece();

    const char* text() const { return m_buffer; }
    std::size_t length() const { return m_length; }

private:
    char* m_buffer;
    std::size_t m_capacity;
    std::size_t m_length = 0;
};
