/*
 * Drives a stream's three message queues from the client side: commands go out on one queue,
 * samples travel on the data queue and answers come back on the status queue. An event flag on the
 * data queue's flag word wakes the other side and lets the client sleep while waiting. map must
 * have produced valid queues and a flag before call runs, since call dereferences all of them.
 * Each call drains answers left over from earlier timed-out calls, sends one command and waits up
 * to mTimeout for one answer. Output clients queue samples before sending WRITE, and input clients
 * send READ and then take what was queued.
 */
#include "stream_clients.h"

#include <algorithm>
#include <cstring>

namespace audio_server {
namespace {

using WriteCommand = IStreamOut::WriteCommand;
using WriteStatus = IStreamOut::WriteStatus;
using ReadCommand = IStreamIn::ReadCommand;
using ReadParameters = IStreamIn::ReadParameters;
using ReadStatus = IStreamIn::ReadStatus;

// The same two bits serve both directions with their roles swapped: output sends on kNotEmpty and
// waits on kNotFull, while input sends on kNotFull and waits on kNotEmpty.
constexpr uint32_t kNotEmpty = 1 << 0;
constexpr uint32_t kNotFull = 1 << 1;

// Zero-fills the whole struct byte by byte, padding included, so a status that no answer
// overwrites reads as zero.
template <class Status>
Status Zeroed() {
  Status status;
  memset(static_cast<void*>(&status), 0, sizeof(status));
  return status;
}

}  // namespace

template <class Command, class Status>
StreamChannel<Command, Status>::~StreamChannel() {
  if (mEventFlag != nullptr) EventFlag::deleteEventFlag(&mEventFlag);
}

template <class Command, class Status>
void StreamChannel<Command, Status>::map(const typename CommandMQ::Descriptor& command,
                                         const typename DataMQ::Descriptor& data,
                                         const typename StatusMQ::Descriptor& status,
                                         const ThreadInfo& threadInfo) {
  mCommand = std::make_unique<CommandMQ>(command);
  mData = std::make_unique<DataMQ>(data);
  mStatus = std::make_unique<StatusMQ>(status);
  mThreadInfo = threadInfo;
  // The queue objects are kept even when invalid; mEventFlag then stays null.
  if (!mCommand->isValid() || !mData->isValid() || !mStatus->isValid()) return;
  EventFlag* flag = nullptr;
  if (EventFlag::createEventFlag(mData->getEventFlagWord(), &flag) == ::android::OK) {
    mEventFlag = flag;
  }
}

template <class Command, class Status>
bool StreamChannel<Command, Status>::call(const Command& command, uint32_t sendBit,
                                          uint32_t replyBit, Status* status) {
  // Without this drain, a late answer to an earlier timed-out call would be taken as the answer to
  // this one.
  Status stale;
  while (mStatus->read(&stale)) onStaleAnswer(stale);
  if (!mCommand->write(&command)) return false;
  mEventFlag->wake(sendBit);
  const auto deadline = std::chrono::steady_clock::now() + mTimeout;
  for (;;) {
    if (mStatus->read(status)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    // Returns false once the deadline has passed, leaving any later answer for the next call to
    // drain.
    if (left.count() <= 0) return false;
    // The bits are only a hint: the status queue says whether the answer is there.
    uint32_t state = 0;
    mEventFlag->wait(replyBit, &state, left.count());
  }
}

template class StreamChannel<WriteCommand, WriteStatus>;
template class StreamChannel<ReadParameters, ReadStatus>;

std::unique_ptr<OutputStreamClient> OutputStreamClient::Prepare(const sp<IStreamOut>& stream,
                                                                uint32_t frameSize,
                                                                uint32_t framesCount,
                                                                Result* result) {
  return prepareWith<OutputStreamClient>(
      [&](const auto& reply) { stream->prepareForWriting(frameSize, framesCount, reply); }, result);
}

WriteReply OutputStreamClient::write(const void* data, size_t bytes) {
  // Only as many bytes as the queue has room for are queued; the rest is not sent.
  const size_t n = std::min(bytes, this->data().availableToWrite());
  WriteReply reply;
  // A failed queue write returns the default-constructed reply without sending any command.
  if (!this->data().write(static_cast<const uint8_t*>(data), n)) return reply;
  return send(static_cast<int32_t>(WriteCommand::WRITE));
}

WriteReply OutputStreamClient::getPresentationPosition() {
  return send(static_cast<int32_t>(WriteCommand::GET_PRESENTATION_POSITION));
}

WriteReply OutputStreamClient::getLatency() {
  return send(static_cast<int32_t>(WriteCommand::GET_LATENCY));
}

WriteReply OutputStreamClient::send(int32_t command) {
  WriteReply reply;
  reply.status = Zeroed<WriteStatus>();
  reply.answered = call(static_cast<WriteCommand>(command), kNotEmpty, kNotFull, &reply.status);
  return reply;
}

std::unique_ptr<InputStreamClient> InputStreamClient::Prepare(const sp<IStreamIn>& stream,
                                                              uint32_t frameSize,
                                                              uint32_t framesCount,
                                                              Result* result) {
  auto client = prepareWith<InputStreamClient>(
      [&](const auto& reply) { stream->prepareForReading(frameSize, framesCount, reply); }, result);
  // The scratch buffer is as large as the whole data queue, so onStaleAnswer can throw away queued
  // bytes without needing a destination from the caller.
  if (client) client->mDiscard.reset(new uint8_t[client->dataBytes()]);
  return client;
}

ReadReply InputStreamClient::read(void* out, size_t bytes) {
  ReadReply reply = send(static_cast<int32_t>(ReadCommand::READ), bytes);
  if (!reply.answered || reply.status.replyTo != ReadCommand::READ) return reply;
  // The thread queued what it read before answering.
  const size_t n = std::min<uint64_t>(reply.status.reply.read, bytes);
  // A failed queue read reports 0 bytes read but keeps the answer's other fields.
  if (!data().read(static_cast<uint8_t*>(out), n)) reply.status.reply.read = 0;
  return reply;
}

ReadReply InputStreamClient::getCapturePosition() {
  return send(static_cast<int32_t>(ReadCommand::GET_CAPTURE_POSITION));
}

ReadReply InputStreamClient::send(int32_t command, uint64_t bytes) {
  ReadParameters parameters;
  memset(static_cast<void*>(&parameters), 0, sizeof(parameters));
  parameters.command = static_cast<ReadCommand>(command);
  parameters.params.read = bytes;
  ReadReply reply;
  reply.status = Zeroed<ReadStatus>();
  reply.answered = call(parameters, kNotFull, kNotEmpty, &reply.status);
  return reply;
}

void InputStreamClient::onStaleAnswer(const ReadStatus& status) {
  if (status.replyTo != ReadCommand::READ) return;
  // Bytes queued for an answer nobody waited for are read into the scratch buffer and dropped, so
  // the next READ starts on fresh data; the amount is capped by what is queued and by the buffer
  // size.
  const size_t n = std::min<uint64_t>(status.reply.read, data().availableToRead());
  data().read(mDiscard.get(), std::min(n, dataBytes()));
}

}  // namespace audio_server
