/*
 * Implements cancellation as a tree of shared State nodes: a child registers a callback in its
 * parent, so cancelNow() on one node runs down to its descendants. Copies of a Context share one
 * node. The mutex covers the flag, the callbacks and the token counter. Deadlines are copied down
 * at creation and compared with the clock when asked, so a passed deadline sets no flag and fires
 * no callback.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace kestrune {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextToken = 1;
  // Link to the parent so that its cancel reaches us; removed when we go away.
  std::shared_ptr<State> parent;
  std::uint64_t parentToken = 0;

  ~State() {
    if (parent) {
      std::lock_guard lock(parent->mu);
      // Once the parent has been cancelled its map no longer holds this token, and the erase does
      // nothing.
      parent->callbacks.erase(parentToken);
    }
  }

  void cancelNow() {
    std::map<std::uint64_t, std::function<void()>> fire;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // Emptying the map makes each callback run at most once, and lets it run unlocked: one that
      // calls removeOnDone or drops the last reference to a child locks this mutex again.
      fire.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [token, fn] : fire) fn();
  }

  bool expired() const { return deadline && Clock::now() >= *deadline; }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  // The child owns its parent, so a strong reference back would form a cycle and keep both alive.
  std::weak_ptr<State> weak = child;
  bool parentCancelled = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      parentCancelled = true;
    } else {
      child->parent = state_;
      child->parentToken = state_->nextToken++;
      state_->callbacks.emplace(child->parentToken, [weak] {
        if (auto s = weak.lock()) s->cancelNow();
      });
    }
  }
  if (parentCancelled) child->cancelled = true;
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  // An inherited deadline can only be shortened: with 5 s left on the parent, withTimeout of 10 s
  // still ends after 5 s.
  if (!child.state_->deadline || deadline < *child.state_->deadline)
    child.state_->deadline = deadline;
  return child;
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel() const { state_->cancelNow(); }

bool Context::done() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return true;
  }
  return state_->expired();
}

Error Context::err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      // A cancel that happens because the deadline passed still reads as a deadline.
      if (state_->expired()) return Error(kDeadlineExceeded);
      return Error(kContextCanceled);
    }
  }
  if (state_->expired()) return Error(kDeadlineExceeded);
  return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

std::uint64_t Context::onDone(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    lock.unlock();
    fn();
    return 0;
  }
  auto token = state_->nextToken++;
  state_->callbacks.emplace(token, std::move(fn));
  return token;
}

// Does not wait for a callback that cancelNow() has already taken out; it may still run after this
// returns.
void Context::removeOnDone(std::uint64_t token) const {
  if (token == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(token);
}

bool Context::waitFor(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  std::unique_lock lock(state_->mu);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  if (state_->cancelled) return true;
  return state_->expired();
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
}

}  // namespace kestrune
