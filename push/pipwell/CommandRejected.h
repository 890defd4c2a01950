#pragma once
#include <QByteArray>
#include <exception>

// Thrown by a request's constructor when its tokens do not fit; the factory
// catches it, so it never leaves the library.
class CommandRejected : public std::exception {
public:
    explicit CommandRejected(const char* className)
        : m_what(QByteArray(className) + ":InvalidParams")
    {
    }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QByteArray m_what;
};
