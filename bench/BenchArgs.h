#pragma once
// The benches' own options, taken out of their arguments as they are read,
// so that what is left (a scratch folder) reads as before.
#include <QList>
#include <QString>
#include <QStringList>

// The value after name, both taken out; empty when name is not there or
// has no value after it.
inline QString takeOption(QStringList& args, const QString& name)
{
    const qsizetype at = args.indexOf(name);
    if (at < 0 || at + 1 >= args.size())
        return QString();
    const QString value = args.at(at + 1);
    args.remove(at, 2);
    return value;
}

// The numbers above 0 of an "N,N,..." list.
template <typename T = int>
QList<T> positiveNumbers(const QString& list)
{
    QList<T> numbers;
    for (const QString& n : list.split(QLatin1Char(',')))
        if (n.toLongLong() > 0)
            numbers << T(n.toLongLong());
    return numbers;
}
