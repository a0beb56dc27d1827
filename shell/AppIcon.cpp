#include "shell/AppIcon.h"

#include <QtGlobal>

namespace
{
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
}

// Q_INIT_RESOURCE must stand outside any namespace; it also makes the linker
// keep the resources of this static library.
static void InitShellResources()
{
    Q_INIT_RESOURCE(shell);
}

QIcon AppIcon()
{
    static const bool registered = (InitShellResources(), true);
    (void)registered;
    QIcon icon;
    for (const int size : kIconSizes)
        icon.addFile(QStringLiteral(":/icons/KemvarAgentApp-%1.png").arg(size), QSize(size, size));
    return icon;
}
