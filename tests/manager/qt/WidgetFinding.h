// What the windows tests share: a widget found by its outlet name, and a
// screenshot of a window when QV_SCREENSHOT_DIR names a directory.
#pragma once

#include <QString>
#include <QWidget>

#include <cstdlib>
#include <gtest/gtest.h>

namespace qvtest {

template <class T>
T* find(QWidget& window, const char* name) {
    T* w = window.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

inline void screenshot(QWidget& window, const char* file) {
    if (const char* dir = std::getenv("QV_SCREENSHOT_DIR")) window.grab().save(QString(dir) + "/" + file);
}

} // namespace qvtest
