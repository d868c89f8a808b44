// The tray icon with its state drawn over it.
#pragma once

#include <QImage>

#include "shell/shell.h"

namespace kestrune::shell_qt {

// The base image with a round mark in its lower right quarter: blue for
// activity, orange for attention; the base unchanged for no badge.
QImage badgedTrayImage(const QImage& base, shell::TrayBadge badge);

}  // namespace kestrune::shell_qt
