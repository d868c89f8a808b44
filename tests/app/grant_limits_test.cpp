// Which directories may be granted: the built-in denials (the data
// directory, the journal folder, ~/.ssh, ~/.gnupg, the root), the policy's
// roots and denials, and the texts the device panel shows for each.
#include <gtest/gtest.h>

#include "app/grant_limits.h"
#include "app/policy.h"
#include "platform/managed_policy.h"
#include "test_support/temp_dir.h"

using namespace kestrune;
using namespace kestrune::app;
namespace fs = std::filesystem;

namespace {

struct Layout {
  test::TempDir tmp;
  fs::path home, data, config, ssh, gnupg, projects;
  Layout() {
    home = tmp.path() / "home";
    data = home / ".kestrune";
    config = home / ".config" / "kestrune";
    ssh = home / ".ssh";
    gnupg = home / ".gnupg";
    projects = home / "Projects";
    for (const auto& d : {data / "company-ui", config / "company-operations", ssh, gnupg,
                          projects / "alpha", projects / "secret" / "inner"})
      fs::create_directories(d);
  }
  GrantLimits limits() const {
    GrantLimits l;
    l.ownData = {data, config};
    l.secrets = {ssh, gnupg};
    return l;
  }
};

std::string refusal(const fs::path& dir, const GrantLimits& limits) {
  auto r = checkGrantDirectory(dir, limits);
  return r ? std::string() : r.error().message();
}

std::string protectedText(const fs::path& p) {
  return "不能授权此目录：它位于受保护的位置 " + p.string() +
         " / This directory cannot be granted: it lies in the protected location " + p.string();
}

}  // namespace

TEST(GrantLimits, BuiltInDenialsWithThePanelsText) {
  Layout l;
  GrantLimits limits = l.limits();
  struct Case {
    fs::path dir;
    std::string refused;  // empty: allowed
  } cases[] = {
      {l.data, protectedText(l.data)},
      {l.data / "company-ui", protectedText(l.data)},
      {l.config, protectedText(l.config)},
      {l.config / "company-operations", protectedText(l.config)},
      {l.ssh, protectedText(l.ssh)},
      {l.gnupg, protectedText(l.gnupg)},
      {"/", "不能授权系统根目录 / The system's root directory cannot be granted"},
      // The home holds the data directory only under hidden names, which
      // the file tools never reach: it stays grantable, as do its siblings.
      {l.home, ""},
      {l.projects, ""},
      {l.projects / "alpha", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    EXPECT_EQ(refusal(c.dir, limits), c.refused);
  }
}

TEST(GrantLimits, ADirectoryFromWhichTheToolsCouldReachTheDataIsRefused) {
  Layout l;
  // A data directory under a visible name (as a KESTRUNE_HOME may give).
  fs::path data = l.home / "kestrune-data" / "profile";
  fs::create_directories(data);
  GrantLimits limits = l.limits();
  limits.ownData = {data};
  std::string contains =
      "不能授权此目录：它包含受保护的位置 " + data.string() +
      " / This directory cannot be granted: it contains the protected location " + data.string();
  EXPECT_EQ(refusal(data.parent_path(), limits), contains);
  EXPECT_EQ(refusal(l.home, limits), contains);
  EXPECT_EQ(refusal(data, limits), protectedText(data));
  EXPECT_EQ(refusal(l.projects, limits), "");
}

TEST(GrantLimits, ALinkToAProtectedDirectoryIsTheDirectory) {
  Layout l;
  fs::path link = l.projects / "keys";
  fs::create_directory_symlink(l.ssh, link);
  EXPECT_EQ(refusal(link, l.limits()), protectedText(l.ssh));
  // A missing directory is not judged here: granting it reports the system's error.
  EXPECT_EQ(refusal(l.projects / "missing", l.limits()), "");
}

TEST(GrantLimits, ThePolicysRootsAndDenials) {
  Layout l;
  GrantLimits limits = l.limits();
  limits.roots = std::vector<fs::path>{l.projects};
  EXPECT_EQ(refusal(l.projects, limits), "");
  EXPECT_EQ(refusal(l.projects / "alpha", limits), "");
  EXPECT_EQ(refusal(l.home, limits),
            "由组织管理：只能授权以下位置中的目录：" + l.projects.string() +
                " / Managed by your organization: only directories within " + l.projects.string() +
                " can be granted");
  limits.denied = {l.projects / "secret"};
  EXPECT_EQ(refusal(l.projects / "alpha", limits), "");
  std::string denied = "由组织管理：组织策略禁止授权 " + (l.projects / "secret").string() +
                       " / Managed by your organization: the policy forbids granting " +
                       (l.projects / "secret").string();
  EXPECT_EQ(refusal(l.projects / "secret", limits), denied);
  EXPECT_EQ(refusal(l.projects / "secret" / "inner", limits), denied);
  // Containing a denied path is refused too, even where roots allow it.
  EXPECT_EQ(refusal(l.projects, limits), denied);
  limits.roots.reset();
  EXPECT_EQ(refusal(l.home, limits), denied);
  // The built-in denials hold inside the roots as well.
  limits.roots = std::vector<fs::path>{l.home};
  EXPECT_EQ(refusal(l.ssh, limits), protectedText(l.ssh));
}

TEST(GrantLimits, LimitsOfThisDesktopComeFromItsFoldersAndThePolicy) {
  platform::PolicyContent content;
  content.present = true;
  content.document = R"({"grantRoots": ["/srv"], "denyGrantPaths": ["/srv/hr"]})";
  PolicyState policy = policyState("policy.json", content, "/home/employee");
  GrantLimits limits = grantLimits("/data/kestrune", policy);
  ASSERT_FALSE(limits.ownData.empty());
  EXPECT_EQ(limits.ownData.front(), fs::path("/data/kestrune"));
  EXPECT_EQ(limits.roots, (std::vector<fs::path>{"/srv"}));
  EXPECT_EQ(limits.denied, (std::vector<fs::path>{"/srv/hr"}));
  EXPECT_FALSE(grantLimits("/data/kestrune", PolicyState{}).roots);
}
