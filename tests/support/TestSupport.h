#pragma once
#include <QString>

// A scratch folder private to this test process (run_test.sh provides it).
QString testTempDir();
