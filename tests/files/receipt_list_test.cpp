// The device panel's receipt list as the journal changes under it: our own
// writes, receipts another program adds or removes, many receipts of a
// revoked grant, and the retention rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "files/journal.h"
#include "files/receipt_index.h"
#include "fixture.h"

namespace kestrune::files::test {
namespace {

using namespace std::chrono_literals;

class ReceiptList : public FilesFixture {
 protected:
  fs::path dir() const { return tmp_.path() / "journal" / kDevice; }

  // A receipt as another program (or an earlier run) leaves it, written age ago.
  std::string plant(std::chrono::seconds age, const std::string& grantID = "") {
    Operation op;
    op.DeviceID = kDevice;
    op.Owner = kOwner;
    op.GrantID = grantID.empty() ? grant_.ID : grantID;
    op.GrantVersion = grant_.Version;
    op.Result.Kind = "local_file";
    op.Result.Status = "completed";
    op.Result.OperationID = randomID();
    fs::create_directories(dir());
    auto path = dir() / (op.Result.OperationID + ".json");
    writeBytes(path, encodeOperation(op));
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return op.Result.OperationID;
  }

  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& r : files_->Results(kDevice, kOwner)) ids.push_back(r.OperationID);
    return ids;
  }

  std::string write(const std::string& name) {
    auto f = frame("local_write_file", {{"path", name}, {"content", "x"}});
    EXPECT_EQ(files_->Execute(Context::background(), f).Status, "completed");
    return f.CallID;
  }

  size_t receiptsOnDisk() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir())) n += e.path().extension() == ".json";
    return n;
  }
};

TEST_F(ReceiptList, OwnWritesComeFirstAndChangesByOthersAreSeen) {
  std::string old = plant(1h);
  ASSERT_EQ(listed(), std::vector<std::string>{old});

  // Written after the list was built, within one tick of the file system's
  // clock: still newest first.
  std::string a = write("a.txt");
  std::string b = write("b.txt");
  EXPECT_EQ(listed(), (std::vector<std::string>{b, a, old}));

  // Another program adds a receipt and removes one of ours, a tick of the
  // file system's clock later (within the tick of our own write, its change
  // would be seen only at the directory's next change).
  std::this_thread::sleep_for(30ms);
  std::string added = plant(0s);
  fs::remove(dir() / (a + ".json"));
  auto ids = listed();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), added), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), a), ids.end());

  // A receipt damaged by hand is skipped, the rest still listed.
  writeBytes(dir() / (old + ".json"), "{not json");
  ids = listed();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), old), ids.end());
}

TEST_F(ReceiptList, LiveReceiptsBehindManyOfARevokedGrantAreFound) {
  auto other = files_->Add(granted(), true, true);
  ASSERT_TRUE(other);
  std::vector<std::string> live;
  for (int i = 0; i < 25; ++i)
    live.push_back(plant(std::chrono::hours(2) + std::chrono::seconds(i)));
  // More receipts of the grant about to be revoked than the index holds.
  for (size_t i = 0; i < ReceiptIndex::kWindow + 10; ++i)
    plant(std::chrono::seconds(60 + static_cast<int>(i)), other->ID);
  ASSERT_EQ(listed().size(), 20u);
  files_->Revoke(other->ID);
  std::vector<std::string> expected(live.begin(), live.begin() + 20);
  EXPECT_EQ(listed(), expected);
}

TEST_F(ReceiptList, ListingWithoutADirectoryOrJournalIsEmpty) {
  EXPECT_TRUE(listed().empty());
  write("first.txt");
  EXPECT_EQ(listed().size(), 1u);
  fs::remove_all(dir());
  EXPECT_TRUE(listed().empty());
  write("again.txt");
  EXPECT_EQ(listed().size(), 1u);
}

struct RetentionCase {
  const char* name;
  JournalRetention rule;
  int fresh;      // receipts written minutes ago
  int old;        // receipts written 40 days ago
  size_t remain;  // receipts on disk after the first write of the run
};

class Retention : public ReceiptList, public ::testing::WithParamInterface<RetentionCase> {};

TEST_P(Retention, OldReceiptsGoAtTheFirstWriteOfARun) {
  const auto& c = GetParam();
  files_->setRetention(c.rule);
  for (int i = 0; i < c.fresh; ++i) plant(std::chrono::minutes(1 + i));
  std::vector<std::string> old;
  for (int i = 0; i < c.old; ++i)
    old.push_back(plant(std::chrono::days(40) + std::chrono::seconds(i)));
  std::string id = write("new.txt");
  EXPECT_EQ(receiptsOnDisk(), c.remain);
  // The new write is kept whatever the rule, and so is the newest old receipt
  // whenever anything old stays.
  EXPECT_TRUE(fs::exists(dir() / (id + ".json")));
  if (c.remain > static_cast<size_t>(c.fresh) + 1) {
    EXPECT_TRUE(fs::exists(dir() / (old.front() + ".json")));
  }
  // Pruning runs once a run: an old receipt that turns up later stays.
  plant(std::chrono::days(50));
  write("second.txt");
  EXPECT_EQ(receiptsOnDisk(), c.remain + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Retention,
    ::testing::Values(
        RetentionCase{"OldOnesGo", {std::chrono::days(30), 3}, 5, 4, 5 + 1},
        RetentionCase{"TheNewestStayWhateverTheirAge", {std::chrono::days(30), 8}, 2, 10, 9},
        RetentionCase{"ZeroAgeKeepsAll", {std::chrono::days(0), 1}, 2, 10, 13},
        RetentionCase{"YoungerThanTheAgeStays", {std::chrono::days(60), 1}, 2, 10, 13}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::files::test
