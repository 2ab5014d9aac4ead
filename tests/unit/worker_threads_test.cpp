/*
 * Tests WorkerThreads, which runs named background threads, each with a body and an optional stop
 * step. Bodies report to the test through string channels, read with next. The tests check that
 * stop_all stops the latest worker first, running its stop step and then waiting for its thread,
 * and that a second start under a running name is refused. They also check that an exception ends
 * only its own thread and is written to standard error, and that a worker can drop the last owning
 * pointer without waiting for itself.
 */
#include "core/worker_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/channel.h"

namespace orvelle {
namespace {

using namespace std::chrono_literals;

// Waits for the next value, or fails the test after a generous limit.
template <class T>
T next(Receiver<T>& from) {
  // Ten seconds only limits a hang. On timeout the test fails and a default T is returned, so the
  // caller's comparison fails as well.
  auto got = from.receive_until(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(std::holds_alternative<T>(got)) << "nothing arrived";
  return std::holds_alternative<T>(got) ? std::get<T>(got) : T{};
}

TEST(WorkerThreads, StoppingRunsEachStopStepThenWaitsForTheThreadLaterOnesFirst) {
  auto [to_test, events] = make_channel<std::string>();
  WorkerThreads workers;
  for (std::string name : {"first", "second"}) {
    // Each body waits on a channel of its own until its stop step takes the sender away.
    auto wake = std::make_shared<std::optional<Sender<int>>>();
    auto [sender, receiver] = make_channel<int>();
    *wake = std::move(sender);
    ASSERT_TRUE(workers
                    .start(
                        name,
                        [name, to_test, receiver = std::move(receiver)]() mutable {
                          to_test.send(name + " runs");
                          (void)receiver.receive();
                          to_test.send(name + " ends");
                        },
                        [name, to_test, wake] {
                          to_test.send(name + " stops");
                          wake->reset();
                        })
                    .has_value());
    EXPECT_EQ(next(events), name + " runs");
    auto again = workers.start(
        name, [] {}, nullptr);
    EXPECT_FALSE(again.has_value()) << "one thread per worker";
  }
  EXPECT_TRUE(workers.running("first"));
  workers.stop_all();
  EXPECT_FALSE(workers.running("first"));
  std::vector<std::string> order;
  while (auto event = events.try_receive())
    order.push_back(*event);
  // The order is the reverse of the starts, and each worker's "ends" comes before the next
  // worker's "stops", so stop_all waits for one thread before it stops the next.
  EXPECT_EQ(order,
            (std::vector<std::string>{"second stops", "second ends", "first stops", "first ends"}));
  workers.stop_all();  // nothing left to stop
}

TEST(WorkerThreads, AFailureEndsOnlyItsOwnThreadAndIsReported) {
  ::testing::internal::CaptureStderr();
  {
    WorkerThreads workers;
    auto started = workers.start(
        "failing", [] { throw std::runtime_error("boom"); }, nullptr);
    ASSERT_TRUE(started.has_value());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "orvelle: a background task failed: boom\n");
}

TEST(WorkerThreads, AWorkerThatLetsItsOwnerGoLastDoesNotWaitForItself) {
  auto [handover, handed] = make_channel<std::shared_ptr<WorkerThreads>>();
  auto [to_test, events] = make_channel<std::string>();
  auto workers = std::make_shared<WorkerThreads>();
  ASSERT_TRUE(workers
                  ->start(
                      "last owner",
                      [handed = std::move(handed), to_test]() mutable {
                        auto owner = next(handed);
                        // The WorkerThreads is destroyed here, on one of its own threads. Its stop
                        // step runs, which is why "stopped" arrives first, and the body then goes
                        // on to send "owner gone" instead of blocking on a wait for itself.
                        owner.reset();  // the last owner: stops and lets go of this thread
                        to_test.send("owner gone");
                      },
                      [to_test] { to_test.send("stopped"); })
                  .has_value());
  handover.send(std::move(workers));
  EXPECT_EQ(next(events), "stopped");
  EXPECT_EQ(next(events), "owner gone");
}

}  // namespace
}  // namespace orvelle
