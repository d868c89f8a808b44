/*
 * Checks that a write leaves a receipt under its call ID and that the receipt, not a second
 * attempt, answers later calls. Tests run a write frame, then change or remove the output or the
 * receipt on disk and ask again: with the same frame, with a status frame, or through Results and
 * ResultPath. That only works if the frame is kept, because the fixture gives each new one another
 * call ID. The last tests cover saveReceipt by itself and the clearing of leftover temporary files
 * when a Files object is built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/sha256.h"
#include "files/journal.h"
#include "files/path_rules.h"
#include "fixture.h"

namespace kestrune::files::test {
namespace {

class Journal : public FilesFixture {
 protected:
  // Receipts are stored per device, one file per call ID.
  fs::path receipt(const std::string& id) const {
    return tmp_.path() / "journal" / kDevice / (id + ".json");
  }
  FileResult run(const Frame& f) { return files_->Execute(Context::background(), f); }
  // The operation asked about goes into the arguments; the status call has a call ID of its own.
  Frame status(const std::string& id) {
    return frame("local_operation_status", {{"operation_id", id}});
  }
};

TEST_F(Journal, WriteStoresAReceiptAndRepeatsReturnIt) {
  auto f = frame("local_write_file", {{"path", "out.txt"}, {"content", "hello"}});
  auto r = run(f);
  EXPECT_EQ(toJson(fileResultToJson(r)),
            R"({"kind":"local_file","status":"completed","path":"out.txt","sha256":")" +
                sha256Hex("hello") + R"(","bytes":5,"operation_id":")" + f.CallID + R"("})");
  EXPECT_EQ(readBytes(granted() / "out.txt"), "hello");
  // Output and receipt are open to their owner only, and so is the device's directory.
  EXPECT_EQ(fs::status(granted() / "out.txt").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(receipt(f.CallID)).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(receipt(f.CallID).parent_path()).permissions(), fs::perms(0700));
  std::string stored = readBytes(receipt(f.CallID));
  // Compared only up to the grant ID. The fields before it tie the result to its caller, and their
  // order is part of the stored format.
  EXPECT_TRUE(stored.starts_with(
      R"({"fingerprint":")" + fingerprint(f) + R"(","device_id":")" + std::string(kDevice) +
      R"(","owner":7,"agent_id":"agent-1","thread_id":"thread-1","grant_id":")"))
      << stored;
  EXPECT_FALSE(stored.ends_with("\n"));

  // The identical call again: the stored result, the output untouched.
  writeBytes(granted() / "out.txt", "changed by the employee");
  // Running the write again would fail because the output exists, so an equal result must come
  // from the receipt.
  EXPECT_EQ(run(f), r);
  EXPECT_EQ(readBytes(granted() / "out.txt"), "changed by the employee");
  // With the output gone a second attempt would succeed and create it again; its absence shows
  // that nothing was written.
  fs::remove(granted() / "out.txt");
  EXPECT_EQ(run(f), r);
  EXPECT_FALSE(fs::exists(granted() / "out.txt"));

  // Any change to the frame under the same call id is a conflict.
  std::vector<std::function<void(Frame&)>> changes = {
      [](Frame& g) {
        g.Arguments = json::object{{"path", "out.txt"}, {"content", "other"}};
      },
      [](Frame& g) { g.ExpiresAt += 1; },
      [](Frame& g) { g.ThreadID = "thread-2"; },
      [](Frame& g) { g.TaskID = "8a5c7a5c7a5c7a5c7a5c7a5c7a5c7a5c"; },
  };
  // Each change starts from the original frame, so one altered field is enough for a conflict.
  // Even a later expiry counts, so a retry must send the frame exactly as before.
  for (auto& change : changes) {
    Frame g = f;
    change(g);
    EXPECT_EQ(toJson(fileResultToJson(run(g))),
              R"({"kind":"local_error","status":"failed","error":"operation_id_conflict"})");
  }
  EXPECT_FALSE(fs::exists(granted() / "out.txt"));
}

TEST_F(Journal, ExistingOutputIsStoredAsARefusal) {
  // An existing output is found only after the call ID has been reserved, so this refusal is
  // stored and carries the operation ID. Refusals made before the journal, such as
  // content_too_large, leave no receipt.
  writeBytes(granted() / "taken.txt", "original");
  auto f = frame("local_write_file", {{"path", "taken.txt"}, {"content", "new"}});
  auto r = run(f);
  EXPECT_EQ(r.Kind, "local_error");
  EXPECT_EQ(r.Error, "output_exists_or_not_writable");
  EXPECT_EQ(r.OperationID, f.CallID);
  EXPECT_EQ(readBytes(granted() / "taken.txt"), "original");
  // The name is free now, so a new attempt would succeed.
  fs::remove(granted() / "taken.txt");
  EXPECT_EQ(run(f), r);  // the stored refusal, not a second attempt
  EXPECT_FALSE(fs::exists(granted() / "taken.txt"));
  auto stored = decodeOperation(readBytes(receipt(f.CallID)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Result, r);
}

TEST_F(Journal, StatusLookups) {
  auto f = frame("local_write_file", {{"path", "s.txt"}, {"content", "x"}});
  auto written = run(f);
  ASSERT_EQ(written.Status, "completed");
  // A status lookup returns the stored result itself, with the kind the write had, not a wrapper
  // around it.
  EXPECT_EQ(run(status(f.CallID)), written);

  // A well-formed ID without a receipt is a normal answer, not an error.
  std::string unknown = randomID();
  EXPECT_EQ(
      toJson(fileResultToJson(run(status(unknown)))),
      R"({"kind":"local_operation","status":"not_found","operation_id":")" + unknown + R"("})");
  // IDs are lower-case only. An upper-case or empty one is refused as malformed rather than
  // reported as not_found.
  std::string upper = f.CallID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(status(upper)).Error, "journal_unavailable");
  EXPECT_EQ(run(status("")).Error, "journal_unavailable");

  // The same user in another thread is refused too: ownership covers the thread as well as the
  // user.
  Frame other = status(f.CallID);
  other.ThreadID = "thread-2";
  EXPECT_EQ(run(other).Error, "operation_not_owned");
  Frame otherOwner = status(f.CallID);
  otherOwner.OwnerUserID = 8;
  EXPECT_EQ(run(otherOwner).Error, "operation_not_owned");

  // A receipt that cannot be decoded proves no owner, so it is answered like someone else's and
  // not as not_found.
  writeBytes(receipt(f.CallID), "{broken");
  EXPECT_EQ(run(status(f.CallID)).Error, "operation_not_owned");

  // The receipt is still broken here, so this error shows that the grant is checked before the
  // receipt is read.
  files_->Revoke(grant_.ID);
  EXPECT_EQ(run(status(f.CallID)).Error, "directory_permission_or_k9r_consent_required");
}

TEST_F(Journal, WithoutAJournalDirectory) {
  // The braces matter: with parentheses this line would declare a function instead of an object.
  Files noJournal{fs::path()};
  auto g = noJournal.Add(granted(), true, true);
  ASSERT_TRUE(g);
  auto f = frame("local_write_file", {{"path", "j.txt"}, {"content", "x"}});
  // Grants belong to one Files object, so the ID from the fixture's files_ would be unknown to
  // this one.
  f.GrantID = g->ID;
  // Without a place for the receipt the write is refused before any output is created.
  EXPECT_EQ(noJournal.Execute(Context::background(), f).Error, "journal_unavailable");
  EXPECT_FALSE(fs::exists(granted() / "j.txt"));
  EXPECT_TRUE(noJournal.Results(kDevice, kOwner).empty());
  EXPECT_EQ(noJournal.ResultPath(kDevice, kOwner, randomID()).error().message(),
            "receipt unavailable");
}

TEST_F(Journal, ResultsAreTheTwentyNewestOfLiveGrants) {
  auto second = files_->Add(granted(), true, true);
  ASSERT_TRUE(second);
  std::vector<std::string> ids;
  auto base = fs::file_time_type::clock::now();
  for (int i = 0; i < 25; ++i) {
    auto f =
        frame("local_write_file", {{"path", "r" + std::to_string(i) + ".txt"}, {"content", "x"}});
    // Every fifth write, i = 4, 9, 14, 19 and 24, belongs to the second grant, which leaves 20 for
    // the first.
    if (i % 5 == 4) f.GrantID = second->ID;
    ASSERT_EQ(run(f).Status, "completed");
    // The loop may finish within one tick of the file clock, so the times are set one second apart
    // to make the order certain.
    fs::last_write_time(receipt(f.CallID), base + std::chrono::seconds(i));
    ids.push_back(f.CallID);
  }
  // A stray temporary file and another owner's receipt are skipped.
  writeBytes(receipt(ids[0]).string() + ".0123.tmp", readBytes(receipt(ids[0])));
  auto results = files_->Results(kDevice, kOwner);
  ASSERT_EQ(results.size(), 20u);
  // Newest first: results[0] is ids[24] and results[19] is ids[5].
  for (int i = 0; i < 20; ++i) EXPECT_EQ(results[i].OperationID, ids[24 - i]);
  EXPECT_TRUE(files_->Results(kDevice, kOwner + 1).empty());
  EXPECT_TRUE(files_->Results("not-an-id", kOwner).empty());

  files_->Revoke(second->ID);
  results = files_->Results(kDevice, kOwner);
  ASSERT_EQ(results.size(), 20u);
  std::vector<std::string> expected;
  // Skipping the second grant's five leaves exactly twenty, from ids[23] down to ids[0].
  for (int i = 24; i >= 0 && expected.size() < 20; --i)
    if (i % 5 != 4) expected.push_back(ids[i]);
  // The revoked ones drop out and older receipts take their places.
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].OperationID, expected[i]);
}

TEST_F(Journal, ResultPathMessages) {
  fs::create_directories(granted() / "sub");
  auto f = frame("local_write_file", {{"path", "sub/done.txt"}, {"content", "x"}});
  ASSERT_EQ(run(f).Status, "completed");
  auto path = files_->ResultPath(kDevice, kOwner, f.CallID);
  ASSERT_TRUE(path) << path.error().message();
  // The expected path is made canonical because a grant resolves links, and the temporary
  // directory may itself lie behind one.
  EXPECT_EQ(*path, fs::canonical(granted()) / "sub" / "done.txt");

  writeBytes(granted() / "exists.txt", "");
  auto refused = frame("local_write_file", {{"path", "exists.txt"}, {"content", "x"}});
  ASSERT_EQ(run(refused).Error, "output_exists_or_not_writable");

  // Folds success and failure into one string, so that each case below is a single comparison.
  auto message = [&](std::string_view device, std::int64_t owner, std::string_view id) {
    auto r = files_->ResultPath(device, owner, id);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(message(kDevice, kOwner, "ABC"), "invalid operation");
  EXPECT_EQ(message("bad", kOwner, f.CallID), "invalid operation");
  EXPECT_EQ(message(kDevice, kOwner, randomID()), "receipt unavailable");
  EXPECT_EQ(message(kDevice, kOwner + 1, f.CallID), "result not owned");
  // The receipt exists and the owner is right, but it records a refusal, so there is no output to
  // point to.
  EXPECT_EQ(message(kDevice, kOwner, refused.CallID), "result not owned");

  // The output is looked up again on each call: moving it away breaks the answer and moving it
  // back restores it.
  fs::rename(granted() / "sub/done.txt", granted() / "sub/moved.txt");
  EXPECT_EQ(message(kDevice, kOwner, f.CallID), "path_unavailable");
  fs::rename(granted() / "sub/moved.txt", granted() / "sub/done.txt");
  EXPECT_EQ(message(kDevice, kOwner, f.CallID), "ok");

  fs::rename(granted(), tmp_.path() / "renamed");
  EXPECT_EQ(message(kDevice, kOwner, f.CallID), "directory moved; select it again");
  // The path is valid again but leads to another directory, so a matching name alone does not
  // satisfy the grant.
  fs::create_directories(granted());  // a different directory under the old name
  EXPECT_EQ(message(kDevice, kOwner, f.CallID), "directory moved; select it again");

  // The directory is still the wrong one, so this message shows that revocation is checked first.
  files_->Revoke(grant_.ID);
  EXPECT_EQ(message(kDevice, kOwner, f.CallID), "directory permission revoked");
}

TEST_F(Journal, ConcurrentCallsWithOneIdWriteOnce) {
  auto f = frame("local_write_file", {{"path", "once.txt"}, {"content", "x"}});
  // Sized before the threads start and never resized, so each thread can write to its own element
  // without a lock.
  std::vector<FileResult> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = run(f); });
  for (auto& t : threads) t.join();
  // Threads that lose the race must get the finished result, not a conflict or an intermediate
  // state.
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0].Status, "completed");
  EXPECT_EQ(readBytes(granted() / "once.txt"), "x");
}

TEST(SaveReceipt, ExclusiveRefusesAndReplacementLeavesNoTemporaryFile) {
  kestrune::test::TempDir tmp;
  Operation op;
  op.DeviceID = "d";
  op.Result = failure("x");
  auto path = tmp.path() / "r.json";
  // With exclusive set the receipt must not exist yet. This is what lets a call ID be reserved
  // only once, and even identical content is refused the second time.
  ASSERT_TRUE(saveReceipt(path, true, op));
  EXPECT_FALSE(saveReceipt(path, true, op));
  op.Owner = 9;
  ASSERT_TRUE(saveReceipt(path, false, op));
  EXPECT_EQ(decodeOperation(readBytes(path))->Owner, 9);
  // One entry means that the replacement left only the receipt itself behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // The missing parent is not created, and the failure leaves nothing in the directory above.
  EXPECT_FALSE(saveReceipt(tmp.path() / "missing" / "r.json", false, op));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(Journal, LeftoverTemporaryReceiptsAreRemovedAtStart) {
  auto f = frame("local_write_file", {{"path", "kept.txt"}, {"content", "x"}});
  ASSERT_EQ(run(f).Status, "completed");
  fs::path dir = receipt(f.CallID).parent_path();
  std::string hex32(32, 'a');
  // A leftover is named by an operation ID, ".json.", 32 hex digits and ".tmp". The second one has
  // no receipt beside it and must go all the same.
  std::vector<fs::path> leftovers = {
      dir / (f.CallID + ".json." + hex32 + ".tmp"),
      dir / (randomID() + ".json." + randomID() + ".tmp"),
  };
  std::vector<fs::path> others = {
      dir / "notes.tmp",                                                 // not a receipt's name
      dir / (f.CallID + ".json.0123.tmp"),                               // not 32 digits
      dir / ("ABC.json." + hex32 + ".tmp"),                              // not an operation id
      tmp_.path() / "journal" / (f.CallID + ".json." + hex32 + ".tmp"),  // no device directory
  };
  for (const auto& p : leftovers) writeBytes(p, "");
  for (const auto& p : others) writeBytes(p, "");

  // The clearing happens in the constructor, so a second object on the same journal stands in for
  // a restart.
  Files restarted(tmp_.path() / "journal");
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  // The finished receipt has to survive the clearing in readable form.
  EXPECT_TRUE(decodeOperation(readBytes(receipt(f.CallID))));
}

}  // namespace
}  // namespace kestrune::files::test
