#pragma once

#include <QColor>
#include <QIcon>

#include "shell/LinkStatus.h"

// The agent's own icon (a robot head with a medical cross), from the
// executable's resources, in every size we ship.
QIcon AppIcon();

// The colour that stands for a health: green, amber, red.
QColor HealthColour(LinkHealth health);

// The tray icon for the agent's overall health: its own icon with a badge in
// the lower right corner, a green disc with a tick (all well), an amber one
// with an exclamation mark (degraded) or a red one with a cross (down), so the
// states differ by shape as well as by colour.
QIcon StatusIcon(LinkHealth health);

// A small disc of the health's colour, for the status strip.
QPixmap HealthDot(LinkHealth health, int size);
