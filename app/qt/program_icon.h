#pragma once
#include <QIcon>

namespace qv {

// The program's icon, drawn once: a chip with its pins.
QIcon programIcon();

}  // namespace qv
