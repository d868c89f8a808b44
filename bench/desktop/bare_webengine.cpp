// One window, one page, defaults everywhere: what any Qt WebEngine program
// pays to show the sign-in page. The page's files are served from a
// directory under a custom secure scheme, as the desktop serves its own, so
// that both load the same bytes the same way.
//
// usage: bare_webengine <directory> <page>   (QT_QPA_PLATFORM and the
// DevTools port come from the environment, as for the desktop)
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

class DirectoryHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit DirectoryHandler(QString root) : root_(std::move(root)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    QString path = job->requestUrl().path();
    QFile file(QDir(root_).filePath(path.mid(1)));
    if (path.contains(QStringLiteral("..")) || !file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(file.readAll());
    buffer->open(QIODevice::ReadOnly);
    QByteArray type = "application/octet-stream";
    if (path.endsWith(QStringLiteral(".html")))
      type = "text/html";
    else if (path.endsWith(QStringLiteral(".js")))
      type = "text/javascript";
    else if (path.endsWith(QStringLiteral(".css")))
      type = "text/css";
    else if (path.endsWith(QStringLiteral(".png")))
      type = "image/png";
    job->reply(type, buffer);
  }

 private:
  QString root_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    qWarning("usage: bare_webengine <directory> <page>");
    return 2;
  }
  QWebEngineUrlScheme scheme("bare");
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
  QApplication app(argc, argv);
  DirectoryHandler handler{QString::fromLocal8Bit(argv[1])};
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler("bare", &handler);
  QWebEngineView view;
  view.resize(1200, 800);
  view.setUrl(QUrl(QStringLiteral("bare://app/") + QString::fromLocal8Bit(argv[2])));
  view.show();
  return app.exec();
}
