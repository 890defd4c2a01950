/*
 * Copies the four fields exactly as given, converting none of them.
 */
#include "push/pipwell/User.h"

User::User(const QByteArray& id, const QByteArray& nickname, const QByteArray& extra1,
           const QByteArray& extra2)
    : m_id(id), m_nickname(nickname), m_extra1(extra1), m_extra2(extra2)
{
}
