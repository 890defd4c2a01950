/*
 * Writes into a caller's buffer using only plain loops. m_length marks the end of the current
 * text, and a zero always follows it. Numbers are built backwards in a local array and then go
 * through add, so they are cut the same way as any other text.
 */
#include "platform/SignalSafeText.h"

SignalSafeText::SignalSafeText(char* buffer, std::size_t capacity) : m_buffer(buffer), m_capacity(capacity)
{
    if (m_capacity > 0)
        m_buffer[0] = '\0';
}

void SignalSafeText::clear()
{
    for (std::size_t i = 0; i < m_capacity; ++i)
        m_buffer[i] = '\0';
    m_length = 0;
}

SignalSafeText& SignalSafeText::add(const char* text)
{
    if (m_capacity == 0 || !text)
        return *this;
    // Copying stops while one byte is still free for the zero, so capacity 4 holds at most 3
    // bytes.
    while (*text && m_length + 1 < m_capacity)
        m_buffer[m_length++] = *text++;
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; };
    // If the first byte left behind continues a multibyte character, the copied part of that
    // character is removed: its continuation bytes first, then its lead byte.
    if (continuation(*text)) {
        // Cut inside a character: drop its first bytes too.
        while (m_length > 0 && continuation(m_buffer[m_length - 1]))
            --m_length;
        if (m_length > 0)
            --m_length;
    }
    m_buffer[m_length] = '\0';
    return *this;
}

SignalSafeText& SignalSafeText::endPiece()
{
    // Steps past the current zero so that it stays; with no room left, nothing changes.
    if (m_length + 1 < m_capacity)
        m_buffer[++m_length] = '\0';
    return *this;
}

SignalSafeText& SignalSafeText::addHex(std::uintptr_t value)
{
    // Two hex digits for each byte, plus the zero.
    char digits[2 * sizeof value + 1];
    std::size_t at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    return add(digits + at);
}

SignalSafeText& SignalSafeText::addDecimal(long value)
{
    char digits[24];
    std::size_t at = sizeof digits - 1;
    digits[at] = '\0';
    // Negative values are built from their negative digits, so the smallest
    // long needs no special case.
    const bool negative = value < 0;
    do {
        const long digit = value % 10;
        // For a negative value, % 10 gives zero or a negative digit: -123 % 10 is -3, and negating
        // the digit gives 3.
        digits[--at] = char('0' + (negative ? -digit : digit));
        value /= 10;
    } while (value != 0);
    if (negative)
        digits[--at] = '-';
    return add(digits + at);
}
