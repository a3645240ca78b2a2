#pragma once

#include <QApplication>
#include <cstdlib>

namespace quintarrow::test {

/// The one QApplication of the test process, made on first use on the offscreen platform
/// (unless the environment names another). It lives until the process ends: destroying it
/// among the exit handlers would run after Qt's own input devices are gone.
inline QApplication& qtTestApplication() {
    static int argc = 1;
    static char name[] = "quintarrow_ui_tests";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static auto* const application = new QApplication(argc, argv);
    return *application;
}

}  // namespace quintarrow::test
