#pragma once
#include <QByteArray>

// A channel record. No line of the protocol fills one; the subscription
// reply hands on an empty record.
class Channel {
public:
    Channel() = default;
    Channel(int number1, int number2, const QByteArray& text1, const QByteArray& text2);
    virtual ~Channel() = default;
    Channel(const Channel&) = default;
    Channel& operator=(const Channel&) = default;

    int number1() const { return m_number1; }
    int number2() const { return m_number2; }
    const QByteArray& text1() const { return m_text1; }
    const QByteArray& text2() const { return m_text2; }

private:
    int m_number1 = 0;
    int m_number2 = 0;
    QByteArray m_text1;
    QByteArray m_text2;
};
