/*
 * Checks the message channel, the poisoning lock, the file-replacing writer and media command
 * delivery. The channel tests cover timeouts, disconnection once the last sender is gone, the
 * receiver's on-send callback, and per-producer order under concurrent senders. The file tests
 * check that replace_file writes through symlinks, carries over only permission bits, and leaves
 * no temporary file when its rename step fails. The last test shows send_media_command tolerating
 * a missing or dropped receiver.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "media/commands.h"
#include "support/scoped_env.h"
#include "util/channel.h"
#include "util/guarded.h"
#include "util/replace_file.h"

namespace orvelle {
namespace {

using std::chrono::steady_clock;

TEST(Channel, ReceiveTellsValueTimeoutAndDisconnectionApart) {
  auto [sender, receiver] = make_channel<int>();
  const auto past = steady_clock::now() - std::chrono::seconds(1);
  // A deadline already past makes receive_until return at once, so an empty queue gives TimedOut
  // without waiting.
  EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.receive_until(past)));

  sender.send(7);
  // The copied sender feeds the same channel; the values come out in send order, 7 before 8.
  auto copy = sender;
  copy.send(8);
  EXPECT_EQ(std::get<int>(receiver.receive_until(past)), 7);

  // Queued values still arrive after the last sender is gone; then the channel reports it.
  { auto gone = std::move(sender); }
  { auto gone = std::move(copy); }
  EXPECT_EQ(std::get<int>(receiver.receive_until(past)), 8);
  // Disconnected is reported only after the queued 8 has been taken.
  EXPECT_TRUE(std::holds_alternative<Disconnected>(receiver.receive_until(past)));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(receiver); }
  // Once the receiver is destroyed, send returns false instead of queueing.
  EXPECT_FALSE(sender.send(2));
}

// A receiver that waits for something else is woken by each send, once its value is queued.
TEST(Channel, EachSendRunsTheReceiversWakeOnceItsValueIsQueued) {
  auto [sender, receiver] = make_channel<int>();
  std::vector<bool> pending_when_woken;
  EXPECT_FALSE(receiver.pending());
  // The callback runs after the value is queued, so pending() inside it is true.
  receiver.set_on_send([&] { pending_when_woken.push_back(receiver.pending()); });
  ASSERT_TRUE(sender.send(1));
  EXPECT_EQ(pending_when_woken, std::vector<bool>{true});
  EXPECT_EQ(std::get<int>(receiver.receive()), 1);
  EXPECT_FALSE(receiver.pending());
  receiver.set_on_send(nullptr);
  ASSERT_TRUE(sender.send(2));
  // After set_on_send(nullptr) the second send runs no callback and the vector stays at one entry.
  EXPECT_EQ(pending_when_woken.size(), 1u);
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  auto [sender, receiver] = make_channel<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kEach = 1000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // Each producer captures its own copy of the sender; the original is then dropped, and the
      // inner block ends by joining every jthread.
      producers.emplace_back([p, sender = sender] {
        for (int i = 0; i < kEach; ++i)
          sender.send({p, i});
      });
    }
    { auto gone = std::move(sender); }
  }
  // next[p] is the index expected next from producer p; order between producers is free, order
  // within each must hold.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  // Blocks until every producer has finished and dropped its sender.
  while (true) {
    auto value = receiver.receive();
    if (std::holds_alternative<Disconnected>(value)) break;
    auto [producer, index] = std::get<std::pair<int, int>>(value);
    EXPECT_EQ(index, next[producer]++);
    ++received;
  }
  EXPECT_EQ(received, kProducers * kEach);
}

TEST(Channel, ABlockedReceiverWakesForAValueFromAnotherThread) {
  auto [sender, receiver] = make_channel<int>();
  // The sender is moved into the thread and dropped when it ends; the 30s deadline below only
  // bounds a hung test.
  std::jthread producer([sender = std::move(sender)] { sender.send(42); });
  auto value = receiver.receive_until(steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(std::get<int>(value), 42);
}

TEST(Guarded, AHolderThatFailsPoisonsTheLock) {
  Guarded<int> value(1);
  try {
    auto held = value.lock();
    *held = 2;
    // Throwing while the guard from lock() is alive marks the Guarded as poisoned.
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW((void)value.lock(), LockPoisoned);

  // An ordinary release leaves the lock usable.
  Guarded<int> healthy(1);
  { *healthy.lock() = 5; }
  EXPECT_EQ(healthy.get(), 5);
}

namespace fs = std::filesystem;

// Lists a folder's file names, used to show that no temporary file is left behind.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// A file kept elsewhere and linked into place stays there, with the permissions it had.
TEST(ReplaceFile, WritesThroughALinkAndKeepsThePermissions) {
  testing::TempDir dir;
  const fs::path real = dir.path() / "kept" / "real.json";
  const fs::path link = dir.path() / "linked" / "settings.json";
  fs::create_directories(real.parent_path());
  fs::create_directories(link.parent_path());
  testing::write_file(real, "old and longer");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  // The relative target resolves from the link's folder to kept/real.json.
  fs::create_symlink(fs::path("..") / "kept" / "real.json", link);

  ASSERT_TRUE(replace_file(link, "new").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::read_file(real), "new");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Both folders hold only their original names: the replacement went to the real file and left no
  // temporary behind.
  EXPECT_EQ(names_in(real.parent_path()), std::set<std::string>{"real.json"});
  EXPECT_EQ(names_in(link.parent_path()), std::set<std::string>{"settings.json"});
}

// Only the read, write and run bits of the replaced file carry over: a program that was set-user-
// or set-group-ID is not replaced by one that is. A new file gets the umask's default.
TEST(ReplaceFile, KeepsOnlyTheReadWriteAndRunBits) {
  testing::TempDir dir;
  const fs::path program = dir.path() / "orvelle";
  testing::write_file(program, "old");
  const auto rwx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec;
  // Set-user-ID, set-group-ID and sticky bits are added here and must not survive the replacement.
  fs::permissions(program, rwx | fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit);
  ASSERT_TRUE(replace_file(program, "new").has_value());
  EXPECT_EQ(fs::status(program).permissions(), rwx);

  // With umask 027 a new file gets 0666 & ~027 = 0640, owner read-write and group read, as checked
  // below; the old mask is restored at once.
  const mode_t old_mask = ::umask(027);
  const auto made = replace_file(dir.path() / "new.json", "{}");
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(fs::status(dir.path() / "new.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(ReplaceFile, AFailedRenameIsReportedAndLeavesTheOldFileAlone) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "file";
  testing::write_file(path, "old");
  // The third argument stands in for the rename step; returning no_space_on_device makes it fail.
  const auto result = replace_file(path, "new", [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::no_space_on_device);
  });
  ASSERT_FALSE(result.has_value());
  // The error names the path and the system text of the error code.
  EXPECT_EQ(result.error().message,
            "couldn't write " + path.string() + ": " +
                std::make_error_code(std::errc::no_space_on_device).message());
  EXPECT_EQ(testing::read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
}

TEST(SendMediaCommand, DropsWithoutAReceiverAndDeliversWithOne) {
  AppState state(default_settings());
  // No sender is stored yet, so the command is dropped.
  send_media_command(state, MediaCommand::Next);  // before the watcher exists: dropped

  auto [sender, receiver] = make_channel<MediaCommand>();
  state.media_commands.set(sender);
  send_media_command(state, MediaCommand::Previous);
  EXPECT_EQ(receiver.try_receive(), MediaCommand::Previous);
  EXPECT_EQ(receiver.try_receive(), std::nullopt);

  // The receiver gone (the watcher ended): ignored without a word, and the field stays usable
  // for a watcher that stores a new sender.
  { auto gone = std::move(receiver); }
  ::testing::internal::CaptureStderr();
  // With the receiver gone the send is ignored: no exception and nothing written to stderr.
  EXPECT_NO_THROW(send_media_command(state, MediaCommand::PlayPause));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto [next_sender, next_receiver] = make_channel<MediaCommand>();
  // Storing a fresh sender makes delivery work again, so the field stays usable after a dead one.
  state.media_commands.set(std::move(next_sender));
  send_media_command(state, MediaCommand::Next);
  EXPECT_EQ(next_receiver.try_receive(), MediaCommand::Next);
}

}  // namespace
}  // namespace orvelle
