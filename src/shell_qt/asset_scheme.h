// Serves the desktop's own pages from the assets held in the executable,
// under the custom secure origin kestrune://app.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "shell/shell.h"

namespace kestrune::shell_qt {

// Registers the scheme with the web engine; must run before the first
// profile exists (before the QApplication is created).
void registerPageScheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit AssetSchemeHandler(shell::AssetLookup assets, QObject* parent = nullptr)
      : QWebEngineUrlSchemeHandler(parent), assets_(std::move(assets)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  shell::AssetLookup assets_;
};

}  // namespace kestrune::shell_qt
