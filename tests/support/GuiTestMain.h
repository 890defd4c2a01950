#pragma once
#include "support/QtTestDefaults.h"
#include "ui/widgets/UiFont.h"
#include "ui/widgets/UiLanguage.h"

#include <QApplication>
#include <QtTest>

// The main() of every test that shows widgets: the application, then the
// Korean UI font and Qt's Korean texts, as the programs set them up.
#define NIMBREL_GUI_TEST_MAIN(TestObject)                                                                    \
  int main(int argc, char** argv) {                                                                           \
    QApplication app(argc, argv);                                                                             \
    UiFont::install();                                                                                        \
    UiLanguage::install();                                                                                    \
    TestObject tc;                                                                                            \
    QTEST_SET_MAIN_SOURCE_PATH                                                                                \
    return runTestObject(&tc, argc, argv);                                                                    \
  }
