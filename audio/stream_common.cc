/*
 * Answers the stream queries that depend only on the configuration fixed at construction. Frame
 * and buffer sizes are derived from the stored AudioConfig, each supported-value list holds just
 * the configured value, and every setter refuses with NOT_SUPPORTED, since all four members are
 * const. StreamBase forwards its IStream getters and setters here.
 */
#include "stream_common.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/stream_common";

}  // namespace

StreamCommon::StreamCommon(int32_t ioHandle, const DeviceAddress& device, const AudioConfig& config,
                           int32_t flags)
    : mIoHandle(ioHandle), mDevice(device), mConfig(config), mFlags(flags) {}

Return<uint64_t> StreamCommon::getFrameSize() const {
  // The frame size is channels times bytes per sample: a mask counted as 2 channels with a format
  // of 2 bytes per sample gives 4.
  return uint64_t{util::countChannels(mConfig.channelMask) *
                  util::getBytesPerSample(mConfig.format)};
}

Return<uint64_t> StreamCommon::getFrameCount() const { return mConfig.frameCount; }

Return<uint64_t> StreamCommon::getBufferSize() const {
  // Built on getFrameSize, so a 4-byte frame and a frameCount of 1024 give 4096 bytes.
  return static_cast<uint64_t>(getFrameSize()) * mConfig.frameCount;
}

Return<uint32_t> StreamCommon::getSampleRate() const { return mConfig.sampleRateHz; }

Return<void> StreamCommon::getSupportedSampleRates(
    AudioFormat format, IStream::getSupportedSampleRates_cb _hidl_cb) const {
  hidl_vec<uint32_t> rates;
  // Any other format gets an empty list, still with Result::OK.
  if (format == mConfig.format) rates = hidl_vec<uint32_t>{mConfig.sampleRateHz};
  _hidl_cb(Result::OK, rates);
  return Void();
}

// The rate, like the rest of mConfig, is fixed for the stream's life.
Return<Result> StreamCommon::setSampleRate(uint32_t) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<uint32_t> StreamCommon::getChannelMask() const { return mConfig.channelMask; }

Return<void> StreamCommon::getSupportedChannelMasks(
    AudioFormat format, IStream::getSupportedChannelMasks_cb _hidl_cb) const {
  hidl_vec<uint32_t> masks;
  if (format == mConfig.format) masks = hidl_vec<uint32_t>{mConfig.channelMask};
  _hidl_cb(Result::OK, masks);
  return Void();
}

Return<Result> StreamCommon::setChannelMask(uint32_t) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<AudioFormat> StreamCommon::getFormat() const { return mConfig.format; }

Return<void> StreamCommon::getSupportedFormats(IStream::getSupportedFormats_cb _hidl_cb) const {
  _hidl_cb(Result::OK, hidl_vec<AudioFormat>{mConfig.format});
  return Void();
}

Return<Result> StreamCommon::setFormat(AudioFormat) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> StreamCommon::getAudioProperties(IStream::getAudioProperties_cb _hidl_cb) const {
  _hidl_cb(mConfig.sampleRateHz, mConfig.channelMask, mConfig.format);
  return Void();
}

Return<void> StreamCommon::getDevices(IStream::getDevices_cb _hidl_cb) const {
  _hidl_cb(Result::OK, hidl_vec<DeviceAddress>{mDevice});
  return Void();
}

Return<Result> StreamCommon::setDevices(const hidl_vec<DeviceAddress>&) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

}  // namespace android::hardware::audio::V6_0::implementation
