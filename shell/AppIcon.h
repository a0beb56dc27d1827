#pragma once

#include <QIcon>

// The agent's own icon (a robot head with a medical cross), from the
// executable's resources, in every size we ship.
QIcon AppIcon();
