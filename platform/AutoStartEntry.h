#pragma once
#include <QString>

// Starting the program when the user logs in: the desktop's autostart entry
// "Nimbrel.desktop" under the user's configuration folder. On when the file
// exists, whatever it holds.
class AutoStartEntry {
public:
    static QString path();
    static bool isOn();
    // Writes the entry so that it starts program, whatever its path holds.
    static bool turnOn(const QString& program);
    static bool turnOff();

    // The Exec value for program: quoted as one argument, "%" doubled, then
    // escaped as any string value of the file.
    static QString execValue(const QString& program);
};
