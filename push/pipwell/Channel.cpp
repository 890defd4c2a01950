/*
 * Stores the four values of a channel record as given, unchecked.
 */
#include "push/pipwell/Channel.h"

Channel::Channel(int number1, int number2, const QByteArray& text1, const QByteArray& text2)
    : m_number1(number1), m_number2(number2), m_text1(text1), m_text2(text2)
{
}
