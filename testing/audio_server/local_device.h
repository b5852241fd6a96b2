#pragma once

// A device that opens the service's streams in this process, as the service's primary device
// does: the configuration is checked (22 ms periods out, 15 ms in), the stream gets the
// configuration the check suggests. Everything else a device offers is refused. The stand-in
// opens its streams through it until it reaches the service's own device.

#include <android/hardware/audio/6.0/IDevice.h>

#include <atomic>

namespace audio_server {

using namespace ::android::hardware::audio::V6_0;  // NOLINT: the device interface's vocabulary
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

class LocalDevice : public IDevice {
 public:
  // How often a stream let this device go (close or destruction), over all devices.
  static int streamReleases() { return sReleases.load(); }

  Return<Result> initCheck() override { return Result::OK; }
  Return<Result> setMasterVolume(float) override { return Result::NOT_SUPPORTED; }
  Return<void> getMasterVolume(getMasterVolume_cb cb) override;
  Return<Result> setMicMute(bool) override { return Result::NOT_SUPPORTED; }
  Return<void> getMicMute(getMicMute_cb cb) override;
  Return<Result> setMasterMute(bool) override { return Result::NOT_SUPPORTED; }
  Return<void> getMasterMute(getMasterMute_cb cb) override;
  Return<void> getInputBufferSize(const AudioConfig& config, getInputBufferSize_cb cb) override;
  Return<void> openOutputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                const AudioConfig& config, int32_t flags,
                                const SourceMetadata& sourceMetadata,
                                openOutputStream_cb cb) override;
  Return<void> openInputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                               const AudioConfig& config, int32_t flags,
                               const SinkMetadata& sinkMetadata, openInputStream_cb cb) override;
  Return<bool> supportsAudioPatches() override { return false; }
  Return<void> createAudioPatch(const hidl_vec<AudioPortConfig>&, const hidl_vec<AudioPortConfig>&,
                                createAudioPatch_cb cb) override;
  Return<void> updateAudioPatch(AudioPatchHandle previous, const hidl_vec<AudioPortConfig>&,
                                const hidl_vec<AudioPortConfig>&, updateAudioPatch_cb cb) override;
  Return<Result> releaseAudioPatch(AudioPatchHandle) override { return Result::OK; }
  Return<void> getAudioPort(const AudioPort& port, getAudioPort_cb cb) override;
  Return<Result> setAudioPortConfig(const AudioPortConfig&) override {
    return Result::NOT_SUPPORTED;
  }
  Return<void> getHwAvSync(getHwAvSync_cb cb) override;
  Return<Result> setScreenState(bool) override { return Result::OK; }
  Return<void> getParameters(const hidl_vec<ParameterValue>&, const hidl_vec<hidl_string>&,
                             getParameters_cb cb) override;
  Return<Result> setParameters(const hidl_vec<ParameterValue>&,
                               const hidl_vec<ParameterValue>&) override {
    return Result::OK;
  }
  Return<void> getMicrophones(getMicrophones_cb cb) override;
  Return<Result> setConnectedState(const DeviceAddress&, bool) override {
    return Result::NOT_SUPPORTED;
  }
  Return<Result> close() override { return Result::OK; }
  Return<Result> addDeviceEffect(AudioPortHandle, uint64_t) override {
    return Result::NOT_SUPPORTED;
  }
  Return<Result> removeDeviceEffect(AudioPortHandle, uint64_t) override {
    return Result::NOT_SUPPORTED;
  }

 private:
  static void unrefDevice(IDevice*) { sReleases++; }
  static std::atomic<int> sReleases;
};

}  // namespace audio_server
