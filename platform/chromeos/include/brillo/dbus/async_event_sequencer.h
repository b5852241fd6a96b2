#pragma once

// Collects the completion of several asynchronous start-up steps and runs the completion
// actions once all of them have reported. A handler marked fatal aborts the process with its
// message when its step fails.

#include <base/functional/callback.h>
#include <base/memory/scoped_refptr.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brillo::dbus_utils {

class AsyncEventSequencer : public std::enable_shared_from_this<AsyncEventSequencer> {
 public:
  using Handler = base::RepeatingCallback<void(bool success)>;
  using ExportHandler = base::RepeatingCallback<void(const std::string& interface_name,
                                                     const std::string& method_name, bool success)>;
  using CompletionAction = base::OnceCallback<void(bool all_succeeded)>;
  using CompletionTask = base::OnceClosure;

  AsyncEventSequencer() = default;
  AsyncEventSequencer(const AsyncEventSequencer&) = delete;
  AsyncEventSequencer& operator=(const AsyncEventSequencer&) = delete;

  // Each handler must be run exactly once.
  Handler GetHandler(const std::string& descriptive_message, bool failure_is_fatal);
  ExportHandler GetExportHandler(const std::string& interface_name, const std::string& method_name,
                                 const std::string& descriptive_message, bool failure_is_fatal);

  // Runs the actions once every handler handed out so far (and later) has run; at once when
  // there are none outstanding.
  void OnAllTasksCompletedCall(CompletionAction action);
  void OnAllTasksCompletedCall(std::vector<CompletionAction> actions);

  static CompletionAction WrapCompletionTask(CompletionTask task);
  static CompletionAction GetDefaultCompletionAction();

 private:
  void HandleFinish(int registration_number, const std::string& error_message,
                    bool failure_is_fatal, bool success);
  void PossiblyRunCompletionActions();

  int registration_counter_ = 0;
  std::set<int> outstanding_registrations_;
  std::vector<CompletionAction> completion_actions_;
  bool started_ = false;
  bool completed_ = false;
  bool had_failures_ = false;
};

}  // namespace brillo::dbus_utils
