#pragma once
#include <QString>
#include <functional>

class QObject;

// How the application layer reaches the windows without linking against them.
// The window layers link against this one; at start-up, before main() runs,
// they fill these hooks. A hook left empty only traces the call (and a
// question is then answered "cancelled").
class UserInterface {
public:
    // The hidden tray owner window ("MainDialog"), built by main() after the
    // controller, owned by main(). main() wires it by name: its signals
    // SyncToServer() and SyncFromServer(), its slots onShowEnv() and
    // onShowDuplicateToast().
    std::function<QObject*()> createMainDialog;
    // The setup wizard in first set-up mode, or on its login page with an id.
    std::function<void()> showWizard;
    std::function<void(const QString& id)> showLogin;
    // The removal confirmation, modal: true when accepted, with the state
    // of its check box at acceptance in checked.
    std::function<bool(bool& checked)> confirmRemoval;

    static UserInterface& hooks();

    static QObject* mainDialog();
    static void wizard();
    static void loginPage(const QString& id);
    static bool askRemoval(bool& checked);
};
