// The least a Qt WebEngine program can be: one view in one window showing
// one static page from a file, defaults everywhere, nothing else. The anchor
// of the desktop's memory: whatever the desktop weighs above it is its own.
//
// usage: minimal_webengine <page.html>
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  if (argc < 2) {
    qWarning("usage: minimal_webengine <page.html>");
    return 2;
  }
  QApplication app(argc, argv);
  QWebEngineView view;
  view.setUrl(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])));
  view.show();
  return app.exec();
}
