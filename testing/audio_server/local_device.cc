/*
 * Implements a device whose only real work is opening output and input streams in this process.
 * The other queries answer NOT_SUPPORTED or OK without acting, and getMicrophones returns the
 * single entry from the util helper. Each open first runs the caller's configuration through the
 * util check with the direction and a per-direction constant (22 out, 15 in). When the check
 * fails, the caller gets INVALID_ARGUMENTS, no stream and the suggested configuration. A created
 * stream is handed this device and unrefDevice, whose only effect is to bump the process-wide
 * counter that streamReleases reads.
 */
#include "local_device.h"

#include "stream_in.h"
#include "stream_out.h"
#include "util.h"

namespace audio_server {

namespace impl = ::android::hardware::audio::V6_0::implementation;

// Atomic so that increments from different threads are not lost; it is shared by all LocalDevice
// instances and never reset here.
std::atomic<int> LocalDevice::sReleases{0};

Return<void> LocalDevice::getMasterVolume(getMasterVolume_cb cb) {
  cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<void> LocalDevice::getMicMute(getMicMute_cb cb) {
  cb(Result::NOT_SUPPORTED, false);
  return Void();
}

Return<void> LocalDevice::getMasterMute(getMasterMute_cb cb) {
  cb(Result::NOT_SUPPORTED, false);
  return Void();
}

Return<void> LocalDevice::getInputBufferSize(const AudioConfig&, getInputBufferSize_cb cb) {
  cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<void> LocalDevice::openOutputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                           const AudioConfig& config, int32_t flags,
                                           const SourceMetadata& sourceMetadata,
                                           openOutputStream_cb cb) {
  AudioConfig suggested;
  if (!impl::util::checkAudioConfig(true, 22, config, suggested)) {
    cb(Result::INVALID_ARGUMENTS, nullptr, suggested);
    return Void();
  }
  // The stream is built from `suggested` as the check filled it in, and it receives this device
  // with unrefDevice as its release callback, so every release shows up in streamReleases().
  sp<IStreamOut> stream = new impl::StreamOut(this, &LocalDevice::unrefDevice, ioHandle, device,
                                              suggested, flags, sourceMetadata);
  cb(Result::OK, stream, config);
  return Void();
}

Return<void> LocalDevice::openInputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                          const AudioConfig& config, int32_t flags,
                                          const SinkMetadata& sinkMetadata, openInputStream_cb cb) {
  AudioConfig suggested;
  if (!impl::util::checkAudioConfig(false, 15, config, suggested)) {
    cb(Result::INVALID_ARGUMENTS, nullptr, suggested);
    return Void();
  }
  sp<IStreamIn> stream = new impl::StreamIn(this, &LocalDevice::unrefDevice, ioHandle, device,
                                            suggested, flags, sinkMetadata);
  cb(Result::OK, stream, config);
  return Void();
}

Return<void> LocalDevice::createAudioPatch(const hidl_vec<AudioPortConfig>&,
                                           const hidl_vec<AudioPortConfig>&,
                                           createAudioPatch_cb cb) {
  cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<void> LocalDevice::updateAudioPatch(AudioPatchHandle previous,
                                           const hidl_vec<AudioPortConfig>&,
                                           const hidl_vec<AudioPortConfig>&,
                                           updateAudioPatch_cb cb) {
  // Refusing an update hands back the previous patch handle unchanged.
  cb(Result::NOT_SUPPORTED, previous);
  return Void();
}

Return<void> LocalDevice::getAudioPort(const AudioPort& port, getAudioPort_cb cb) {
  cb(Result::NOT_SUPPORTED, port);
  return Void();
}

Return<void> LocalDevice::getHwAvSync(getHwAvSync_cb cb) {
  cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<void> LocalDevice::getParameters(const hidl_vec<ParameterValue>&,
                                        const hidl_vec<hidl_string>&, getParameters_cb cb) {
  cb(Result::NOT_SUPPORTED, {});
  return Void();
}

Return<void> LocalDevice::getMicrophones(getMicrophones_cb cb) {
  cb(Result::OK, hidl_vec<MicrophoneInfo>{impl::util::getMicrophoneInfo()});
  return Void();
}

}  // namespace audio_server
