#include "shell_qt/asset_scheme.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell_qt/page_protocol.h"

namespace kestrune::shell_qt {

void registerPageScheme() {
  QWebEngineUrlScheme scheme(QByteArray(kPageScheme.data(), qsizetype(kPageScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure so that pages get a secure context; CORS-enabled so that pages of
  // the origin may fetch their own assets. Nothing here grants file access.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.host().toStdString() != kPageHost) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The query string is the page's own business; only the path names the asset.
  std::string path = assetPathFor(url.path(QUrl::FullyDecoded).toStdString());
  std::optional<std::string_view> bytes;
  if (!path.empty() && assets_) bytes = assets_(path);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The asset bytes live as long as the process; no copy is needed.
  auto* buffer = new QBuffer(job);
  buffer->setData(QByteArray::fromRawData(bytes->data(), qsizetype(bytes->size())));
  buffer->open(QIODevice::ReadOnly);
  std::string_view type = contentTypeFor(path);
  job->reply(QByteArray(type.data(), qsizetype(type.size())), buffer);
}

}  // namespace kestrune::shell_qt
