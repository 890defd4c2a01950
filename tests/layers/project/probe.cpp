/*
 * Checks that the layered project built into one program with all its parts: the panel's resource,
 * the panel's own form, the dialog's form from the shared forms folder, and label functions
 * defined in two folders. Each missing piece is printed and counted, and the count is the exit
 * status, so any miss fails the run.
 */
#include "ui/Labels.h"
#include "ui/dialogs/Dialog.h"
#include "ui/panel/Panel.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Registers the resource collection named panel so that the ":/panel" path below can be
    // opened.
    Q_INIT_RESOURCE(panel);
    int faults = 0;
    auto expect = [&faults](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "missing: %s\n", what);
            ++faults;
        }
    };
    QFile resource(QStringLiteral(":/panel/greeting.txt"));
    expect(resource.open(QIODevice::ReadOnly) && resource.readAll() == "hello\n", "the panel's resource");
    Panel panel;
    QLabel* greeting = panel.findChild<QLabel*>(QStringLiteral("greeting"));
    expect(greeting && greeting->text() == QStringLiteral("Panel form"), "the panel's own form");
    Dialog dialog;
    QLabel* shared = dialog.findChild<QLabel*>(QStringLiteral("shared"));
    expect(shared && shared->text() == QStringLiteral("Shared form"), "the dialog's form from ui/forms");
    expect(parentLayerLabel() == QStringLiteral("ui") && panelLabel() == QStringLiteral("panel"),
           "the parent folder and its subfolder as two layers");
    return faults;
}
