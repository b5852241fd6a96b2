#pragma once

// Traits of thread-pool tasks. Every pool thread may block, so MayBlock is accepted and changes
// nothing; at shutdown, tasks not yet started are skipped (they are only destroyed).

namespace base {

enum class TaskPriority { BEST_EFFORT, USER_VISIBLE, USER_BLOCKING };
enum class TaskShutdownBehavior { CONTINUE_ON_SHUTDOWN, SKIP_ON_SHUTDOWN, BLOCK_SHUTDOWN };

struct MayBlock {};
struct WithBaseSyncPrimitives {};

class TaskTraits {
 public:
  template <typename... Args>
  constexpr TaskTraits(Args... args) {  // NOLINT(runtime/explicit)
    (Apply(args), ...);
  }

  constexpr bool may_block() const { return may_block_; }
  constexpr TaskPriority priority() const { return priority_; }
  constexpr TaskShutdownBehavior shutdown_behavior() const { return shutdown_behavior_; }

 private:
  constexpr void Apply(MayBlock) { may_block_ = true; }
  constexpr void Apply(WithBaseSyncPrimitives) {}
  constexpr void Apply(TaskPriority p) { priority_ = p; }
  constexpr void Apply(TaskShutdownBehavior b) { shutdown_behavior_ = b; }

  bool may_block_ = false;
  TaskPriority priority_ = TaskPriority::USER_VISIBLE;
  TaskShutdownBehavior shutdown_behavior_ = TaskShutdownBehavior::SKIP_ON_SHUTDOWN;
};

}  // namespace base
