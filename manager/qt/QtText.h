// Small pieces the pages' widgets share: text across the Qt boundary and a
// button that carries its outlet name.
#pragma once

#include <QPushButton>
#include <QString>

#include <string>

namespace qv {

inline QString qtext(const std::string& s) { return QString::fromStdString(s); }

inline QPushButton* namedButton(const char* title, const char* name, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(name);
    return b;
}

} // namespace qv
