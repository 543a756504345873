/*
 * Loads the drawing from the Qt resources built into the application.
 */
#include "App/AppIcon.h"

QIcon applicationIcon()
{
    return QIcon(QStringLiteral(":/vemblark/vemblark.svg"));
}
