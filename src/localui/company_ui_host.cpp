/*
 * Keeps one server running for the current root and builds the address that leads into it. Each
 * entry call first settles which server to use, then asks it for an address and puts the locale
 * into the query.
 */
#include "localui/company_ui_host.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kestrune::localui {

namespace urls = boost::urls;

CompanyUIHost::~CompanyUIHost() { close(); }

void CompanyUIHost::close() {
  if (server_) server_->close();
  // With the pointer cleared, the next entry starts a new server even for the same root.
  server_.reset();
}

Result<std::string> CompanyUIHost::entry(std::string_view root, std::string_view fragment, std::string_view locale,
                                         const std::function<Result<std::string>()>& readArchive,
                                         const std::filesystem::path& recordsDir, const StartOptions& options) {
  if (!server_ || server_->base() != root) {
    auto archive = readArchive();
    if (!archive) return fail(archive.error());
    auto started = Server::start(root, *archive, recordsDir, options);
    if (!started) return fail(started.error());
    if (server_) server_->close();
    server_ = std::move(*started);
  }
  std::string address = server_->entry(fragment);
  auto parsed = urls::parse_uri(address);
  if (!parsed) return fail("parse " + address + ": " + parsed.error().message());
  // The parse result only views the address text; this copy owns its text and can be edited.
  urls::url url(*parsed);
  // Clearing first leaves ui_locale as the sole parameter; the fragment is untouched.
  url.params().clear();
  url.params().append({"ui_locale", locale});
  return std::string(url.buffer());
}

std::filesystem::path companyUIRecordsDir(const std::filesystem::path& dataDir) { return dataDir / "company-ui"; }

}  // namespace kestrune::localui
