/*
 * Declares PrimaryDevice, whose overrides cover both IDevice and IPrimaryDevice and run on binder
 * threads, possibly at the same time. The only state shared between calls is three atomics, each
 * written by its setter and read by its getter. unrefDevice is static with a plain function
 * signature, so its address can be handed to every stream the device opens.
 */
#pragma once

// The device the service serves itself: master volume and mute state, the configuration check
// behind the buffer size and the stream opens, and the streams that play and record through
// CRAS. Everything else a device can do is refused.

#include <android/hardware/audio/6.0/IPrimaryDevice.h>

#include <atomic>

#include "util.h"

namespace android::hardware::audio::V6_0::implementation {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::audio::common::V6_0::AudioIoHandle;
using ::android::hardware::audio::common::V6_0::AudioMode;
using ::android::hardware::audio::common::V6_0::AudioPatchHandle;
using ::android::hardware::audio::common::V6_0::AudioPort;
using ::android::hardware::audio::common::V6_0::AudioPortConfig;
using ::android::hardware::audio::common::V6_0::AudioPortHandle;
using ::android::hardware::audio::common::V6_0::SinkMetadata;
using ::android::hardware::audio::common::V6_0::SourceMetadata;
using ::android::hardware::audio::V6_0::ParameterValue;

// The class has no constructor arguments. Both stream opens pass this object to the new stream
// together with the address of unrefDevice.
class PrimaryDevice : public IPrimaryDevice {
 public:
  // IDevice
  Return<Result> initCheck() override;
  // Each set and get pair shares one atomic. The getter reports the last value set, or the initial
  // one: volume 1.0, unmuted.
  Return<Result> setMasterVolume(float volume) override;
  Return<void> getMasterVolume(getMasterVolume_cb _hidl_cb) override;
  Return<Result> setMicMute(bool mute) override;
  Return<void> getMicMute(getMicMute_cb _hidl_cb) override;
  Return<Result> setMasterMute(bool mute) override;
  Return<void> getMasterMute(getMasterMute_cb _hidl_cb) override;
  // This reports OK with a byte count, or INVALID_ARGUMENTS with 0, using the same check
  // openInputStream applies.
  Return<void> getInputBufferSize(const AudioConfig& config,
                                  getInputBufferSize_cb _hidl_cb) override;
  // On success the callback gets the new stream and the caller's own config. On refusal it gets a
  // null stream and the suggested config.
  Return<void> openOutputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                const AudioConfig& config, int32_t flags,
                                const SourceMetadata& sourceMetadata,
                                openOutputStream_cb _hidl_cb) override;
  Return<void> openInputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                               const AudioConfig& config, int32_t flags,
                               const SinkMetadata& sinkMetadata,
                               openInputStream_cb _hidl_cb) override;
  // This returns false. createAudioPatch, updateAudioPatch, getAudioPort and setAudioPortConfig
  // all answer NOT_SUPPORTED, and releaseAudioPatch alone returns OK.
  Return<bool> supportsAudioPatches() override;
  Return<void> createAudioPatch(const hidl_vec<AudioPortConfig>& sources,
                                const hidl_vec<AudioPortConfig>& sinks,
                                createAudioPatch_cb _hidl_cb) override;
  Return<void> updateAudioPatch(AudioPatchHandle previousPatch,
                                const hidl_vec<AudioPortConfig>& sources,
                                const hidl_vec<AudioPortConfig>& sinks,
                                updateAudioPatch_cb _hidl_cb) override;
  Return<Result> releaseAudioPatch(AudioPatchHandle patch) override;
  Return<void> getAudioPort(const AudioPort& port, getAudioPort_cb _hidl_cb) override;
  Return<Result> setAudioPortConfig(const AudioPortConfig& config) override;
  Return<void> getHwAvSync(getHwAvSync_cb _hidl_cb) override;
  Return<Result> setScreenState(bool turnedOn) override;
  // This succeeds only for an empty key list.
  Return<void> getParameters(const hidl_vec<ParameterValue>& context,
                             const hidl_vec<hidl_string>& keys, getParameters_cb _hidl_cb) override;
  // Every parameter is accepted and dropped.
  Return<Result> setParameters(const hidl_vec<ParameterValue>& context,
                               const hidl_vec<ParameterValue>& parameters) override;
  Return<void> getMicrophones(getMicrophones_cb _hidl_cb) override;
  Return<Result> setConnectedState(const DeviceAddress& address, bool connected) override;
  // This always returns OK and changes no state.
  Return<Result> close() override;
  Return<Result> addDeviceEffect(AudioPortHandle device, uint64_t effectId) override;
  Return<Result> removeDeviceEffect(AudioPortHandle device, uint64_t effectId) override;

  // IPrimaryDevice
  Return<Result> setVoiceVolume(float volume) override;
  // This is a range check only: values 0 to 3 give OK and every other value gives
  // INVALID_ARGUMENTS.
  Return<Result> setMode(AudioMode mode) override;
  // Every Bluetooth, TTY, HAC and rotation call from here on answers NOT_SUPPORTED and stores
  // nothing.
  Return<Result> setBtScoHeadsetDebugName(const hidl_string& name) override;
  Return<void> getBtScoNrecEnabled(getBtScoNrecEnabled_cb _hidl_cb) override;
  Return<Result> setBtScoNrecEnabled(bool enabled) override;
  Return<void> getBtScoWidebandEnabled(getBtScoWidebandEnabled_cb _hidl_cb) override;
  Return<Result> setBtScoWidebandEnabled(bool enabled) override;
  Return<void> getBtHfpEnabled(getBtHfpEnabled_cb _hidl_cb) override;
  Return<Result> setBtHfpEnabled(bool enabled) override;
  Return<Result> setBtHfpSampleRate(uint32_t sampleRateHz) override;
  Return<Result> setBtHfpVolume(float volume) override;
  Return<void> getTtyMode(getTtyMode_cb _hidl_cb) override;
  Return<Result> setTtyMode(TtyMode mode) override;
  Return<void> getHacEnabled(getHacEnabled_cb _hidl_cb) override;
  Return<Result> setHacEnabled(bool enabled) override;
  Return<Result> updateRotation(Rotation rotation) override;

  // What the streams call when they let the device go: nothing, the strong references they
  // hold keep the device alive.
  static void unrefDevice(IDevice* device);

 private:
  // State only: nothing in the audio path reads these. Binder threads write and read them
  // without a lock; relaxed atomics keep that free of data races without promising any
  // ordering between calls.
  std::atomic<float> mMasterVolume{1.0f};
  std::atomic<bool> mMasterMute{false};
  // This starts false, and setMicMute stores whichever value it receives.
  std::atomic<bool> mMicMute{false};
};

}  // namespace android::hardware::audio::V6_0::implementation
