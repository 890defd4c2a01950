#pragma once
#include <QByteArray>

// One member of a channel as a user-list reply line gives it.
class User {
public:
    User() = default;
    User(const QByteArray& id, const QByteArray& nickname, const QByteArray& extra1,
         const QByteArray& extra2);
    virtual ~User() = default;
    User(const User&) = default;
    User& operator=(const User&) = default;

    const QByteArray& id() const { return m_id; }
    const QByteArray& nickname() const { return m_nickname; } // unescaped
    const QByteArray& extra1() const { return m_extra1; }     // passed on raw
    const QByteArray& extra2() const { return m_extra2; }

private:
    QByteArray m_id;
    QByteArray m_nickname;
    QByteArray m_extra1;
    QByteArray m_extra2;
};
