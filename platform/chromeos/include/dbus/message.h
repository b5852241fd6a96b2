#pragma once

// A method call as its handler sees it: who sent it. The sender's Unix user is the one the bus
// daemon recorded for the sender's connection (its peer credentials), not anything the caller
// claims in the message.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace dbus {

class Message {
 public:
  Message(std::string sender, std::optional<uid_t> sender_uid)
      : sender_(std::move(sender)), sender_uid_(sender_uid) {}

  const std::string& GetSender() const { return sender_; }
  // None when the bus could not be asked.
  std::optional<uid_t> GetSenderUid() const { return sender_uid_; }

 private:
  std::string sender_;
  std::optional<uid_t> sender_uid_;
};

}  // namespace dbus
