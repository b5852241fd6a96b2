#pragma once

// The audio server's side of a prepared stream, as Android's audio server drives it: the three
// queues mapped from the descriptors the stream handed out, the event flag on the data queue's
// word, and one command at a time: data (for a write) and the command go in, the thread is woken
// with its bit, and the answer is awaited in the status queue.

#include <android/hardware/audio/6.0/IStreamIn.h>
#include <android/hardware/audio/6.0/IStreamOut.h>
#include <fmq/EventFlag.h>
#include <fmq/MessageQueue.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace audio_server {

using ::android::sp;
using ::android::hardware::EventFlag;
using ::android::hardware::kSynchronizedReadWrite;
using ::android::hardware::MessageQueue;
using ::android::hardware::audio::common::V6_0::ThreadInfo;
using ::android::hardware::audio::V6_0::IStreamIn;
using ::android::hardware::audio::V6_0::IStreamOut;
using ::android::hardware::audio::V6_0::Result;

// How long a command waits for its answer by default: longer than the service may spend
// reaching a CRAS server that is not there.
inline constexpr std::chrono::milliseconds kDefaultAnswerTimeout{3000};

// The queues and flag of one prepared stream. Command and Status are the stream's records.
template <class Command, class Status>
class StreamChannel {
 public:
  using CommandMQ = MessageQueue<Command, kSynchronizedReadWrite>;
  using DataMQ = MessageQueue<uint8_t, kSynchronizedReadWrite>;
  using StatusMQ = MessageQueue<Status, kSynchronizedReadWrite>;

  virtual ~StreamChannel();
  // Whether all three queues and the flag are usable.
  bool isValid() const { return mEventFlag != nullptr; }
  DataMQ& data() { return *mData; }
  // The other two queues as they are, for a peer that does not keep to the protocol.
  CommandMQ& commands() { return *mCommand; }
  StatusMQ& statuses() { return *mStatus; }
  const ThreadInfo& threadInfo() const { return mThreadInfo; }
  EventFlag* eventFlag() { return mEventFlag; }
  void setAnswerTimeout(std::chrono::milliseconds timeout) { mTimeout = timeout; }

  // The data queue's size in bytes.
  size_t dataBytes() const { return mData->getQuantumCount(); }

 protected:
  StreamChannel() = default;
  // Sends one command, wakes the thread with sendBit and waits (up to the answer time-out) for
  // the status, woken by replyBit. False when the command could not be queued or no answer came
  // in time. A late answer to an earlier command is dropped first (onStaleAnswer).
  bool call(const Command& command, uint32_t sendBit, uint32_t replyBit, Status* status);
  virtual void onStaleAnswer(const Status&) {}
  // Calls the stream's prepare (prepare(callback)) and maps the queues of its answer. Null on
  // failure (*result tells what the stream answered).
  template <class Client, class Prepare>
  static std::unique_ptr<Client> prepareWith(Prepare prepare, Result* result) {
    std::unique_ptr<Client> client(new Client());
    Result retval = Result::NOT_INITIALIZED;
    prepare([&](Result r, const auto& command, const auto& data, const auto& status,
                const ThreadInfo& threadInfo) {
      retval = r;
      if (r == Result::OK) client->map(command, data, status, threadInfo);
    });
    if (result != nullptr) *result = retval;
    if (retval != Result::OK || !client->isValid()) return nullptr;
    return client;
  }
  // Maps the queues; isValid() tells whether it worked.
  void map(const typename CommandMQ::Descriptor& command, const typename DataMQ::Descriptor& data,
           const typename StatusMQ::Descriptor& status, const ThreadInfo& threadInfo);

 private:
  std::unique_ptr<CommandMQ> mCommand;
  std::unique_ptr<DataMQ> mData;
  std::unique_ptr<StatusMQ> mStatus;
  EventFlag* mEventFlag = nullptr;
  ThreadInfo mThreadInfo;
  std::chrono::milliseconds mTimeout = kDefaultAnswerTimeout;
};

// An answer of the write thread, if one came.
struct WriteReply {
  bool answered = false;
  IStreamOut::WriteStatus status;
};

class OutputStreamClient : public StreamChannel<IStreamOut::WriteCommand, IStreamOut::WriteStatus> {
 public:
  // Prepares the stream for writing with these sizes and maps its queues. Null on failure
  // (*result tells what the stream answered).
  static std::unique_ptr<OutputStreamClient> Prepare(const sp<IStreamOut>& stream,
                                                     uint32_t frameSize, uint32_t framesCount,
                                                     Result* result = nullptr);

  // Puts as much of the bytes as the data queue has room for into it and sends WRITE; the reply
  // says how many the stream took (the rest must be written again).
  WriteReply write(const void* data, size_t bytes);
  WriteReply getPresentationPosition();
  WriteReply getLatency();
  // Any command code, known or not.
  WriteReply send(int32_t command);
};

// An answer of the read thread, if one came; for READ, the bytes read went to the caller.
struct ReadReply {
  bool answered = false;
  IStreamIn::ReadStatus status;
};

class InputStreamClient : public StreamChannel<IStreamIn::ReadParameters, IStreamIn::ReadStatus> {
 public:
  static std::unique_ptr<InputStreamClient> Prepare(const sp<IStreamIn>& stream, uint32_t frameSize,
                                                    uint32_t framesCount, Result* result = nullptr);

  // Asks for up to `bytes` and takes what the stream delivered into `out`.
  ReadReply read(void* out, size_t bytes);
  ReadReply getCapturePosition();
  ReadReply send(int32_t command, uint64_t bytes = 0);

 private:
  void onStaleAnswer(const IStreamIn::ReadStatus& status) override;

  std::unique_ptr<uint8_t[]> mDiscard;  // where data of a stale answer goes
};

}  // namespace audio_server
