// The queue of one long-lived reply: events come out in order, the queue never passes its bound
// (an event that would is refused and the queue emptied, so the producer sends something whole),
// an event always goes into an empty queue, and the connection is woken for every event queued.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/event_stream.hpp"

namespace monitor {
namespace {

std::shared_ptr<const std::string> event(size_t bytes, char c = 'x') {
  return std::make_shared<const std::string>(bytes, c);
}

TEST(EventStream, KeepsItsBound) {
  struct Case {
    const char* name;
    std::vector<size_t> pushes;  // sizes, in order, into a stream bounded at 100 bytes
    std::vector<bool> taken;
    size_t queuedAfter;
  };
  const std::vector<Case> cases = {
      {"within the bound", {40, 60}, {true, true}, 100},
      {"one past it empties the queue", {40, 60, 1}, {true, true, false}, 0},
      {"an empty queue takes any event", {500}, {true}, 500},
      {"after a refusal, the whole goes in", {90, 20, 300}, {true, false, true}, 300},
      {"a large event beside a small one", {1, 100}, {true, false}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStream s(100);
    for (size_t i = 0; i < c.pushes.size(); ++i)
      EXPECT_EQ(s.push(event(c.pushes[i])), c.taken[i]) << "push " << i;
    EXPECT_EQ(s.queuedBytes(), c.queuedAfter);
  }
}

TEST(EventStream, GivesEventsInOrderAndWakesForEach) {
  EventStream s(1000);
  int wakes = 0;
  s.setWaker([&] { ++wakes; });
  for (char c : std::string("abc")) ASSERT_TRUE(s.push(event(3, c)));
  EXPECT_EQ(wakes, 3);
  for (char c : std::string("abc")) {
    auto e = s.take();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, std::string(3, c));
  }
  EXPECT_EQ(s.take(), nullptr);
  EXPECT_EQ(s.queuedBytes(), 0u);
  // A refused event wakes no one: nothing was queued.
  ASSERT_TRUE(s.push(event(600)));
  EXPECT_FALSE(s.push(event(600)));
  EXPECT_EQ(wakes, 4);
  EXPECT_EQ(s.take(), nullptr);
}

}  // namespace
}  // namespace monitor
