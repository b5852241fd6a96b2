/*
 * Declares the audio device interface that a factory's openDevice hands back, and that an
 * implementation such as the default factory's UsbDevice overrides method by method. Settings
 * return a Result directly, while getters such as getMasterVolume return Return<void> and pass
 * their value to a callback. Each callback type here takes the Result first, so a caller reads
 * values only inside that callback, after checking the Result. Streams come out of
 * openOutputStream and openInputStream as IStreamOut and IStreamIn, which is why both headers are
 * included.
 */
#pragma once

#include <android/hardware/audio/6.0/IStreamIn.h>
#include <android/hardware/audio/6.0/IStreamOut.h>
#include <android/hardware/audio/6.0/types.h>
#include <android/hardware/audio/common/6.0/types.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Status.h>

#include <functional>

namespace android::hardware::audio::V6_0 {

// Every method is pure virtual, so an implementation must override all of them even to refuse
// them, as UsbDevice does by answering NOT_SUPPORTED for most.
struct IDevice : public ::android::hidl::base::V1_0::IBase {
  // Declares the interface's descriptor under the quoted fully qualified name; the input transport
  // shows such a descriptor being passed to registerInterface as the key.
  DECLARE_HIDL_SERVICE_INTERFACE(IDevice, "android.hardware.audio@6.0::IDevice")

  using AudioConfig = common::V6_0::AudioConfig;
  using AudioIoHandle = common::V6_0::AudioIoHandle;
  using AudioPatchHandle = common::V6_0::AudioPatchHandle;
  using AudioPortHandle = common::V6_0::AudioPortHandle;
  using AudioPort = common::V6_0::AudioPort;
  using AudioPortConfig = common::V6_0::AudioPortConfig;
  using AudioHwSync = common::V6_0::AudioHwSync;
  using SourceMetadata = common::V6_0::SourceMetadata;
  using SinkMetadata = common::V6_0::SinkMetadata;

  using getMasterVolume_cb = std::function<void(Result retval, float volume)>;
  using getMicMute_cb = std::function<void(Result retval, bool mute)>;
  using getMasterMute_cb = std::function<void(Result retval, bool mute)>;
  using getInputBufferSize_cb = std::function<void(Result retval, uint64_t bufferSize)>;
  using openOutputStream_cb = std::function<void(Result retval, const sp<IStreamOut>& outStream,
                                                 const AudioConfig& suggestedConfig)>;
  using openInputStream_cb = std::function<void(Result retval, const sp<IStreamIn>& inStream,
                                                const AudioConfig& suggestedConfig)>;
  using createAudioPatch_cb = std::function<void(Result retval, AudioPatchHandle patch)>;
  using updateAudioPatch_cb = std::function<void(Result retval, AudioPatchHandle patch)>;
  using getAudioPort_cb = std::function<void(Result retval, const AudioPort& resultPort)>;
  using getHwAvSync_cb = std::function<void(Result retval, AudioHwSync hwAvSync)>;
  using getParameters_cb =
      std::function<void(Result retval, const hidl_vec<ParameterValue>& parameters)>;
  using getMicrophones_cb =
      std::function<void(Result retval, const hidl_vec<MicrophoneInfo>& microphones)>;

  // UsbDevice answers OK here even though it refuses almost everything else, so OK means the
  // device exists, not that its features work.
  virtual Return<Result> initCheck() = 0;
  virtual Return<Result> setMasterVolume(float volume) = 0;
  // UsbDevice replies NOT_SUPPORTED with volume 0.0, so the 0.0 is not a real volume and the
  // Result has to be checked first.
  virtual Return<void> getMasterVolume(getMasterVolume_cb _hidl_cb) = 0;
  virtual Return<Result> setMicMute(bool mute) = 0;
  virtual Return<void> getMicMute(getMicMute_cb _hidl_cb) = 0;
  virtual Return<Result> setMasterMute(bool mute) = 0;
  virtual Return<void> getMasterMute(getMasterMute_cb _hidl_cb) = 0;
  // The size arrives as uint64_t in the callback; UsbDevice reports 0 together with NOT_SUPPORTED.
  virtual Return<void> getInputBufferSize(const AudioConfig& config,
                                          getInputBufferSize_cb _hidl_cb) = 0;
  // flags: bitfield<AudioOutputFlag>
  virtual Return<void> openOutputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                        const AudioConfig& config, int32_t flags,
                                        const SourceMetadata& sourceMetadata,
                                        openOutputStream_cb _hidl_cb) = 0;
  // flags: bitfield<AudioInputFlag>
  virtual Return<void> openInputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                       const AudioConfig& config, int32_t flags,
                                       const SinkMetadata& sinkMetadata,
                                       openInputStream_cb _hidl_cb) = 0;
  // Answered as a bare bool with no Result; UsbDevice says false, and in line with that its
  // createAudioPatch replies NOT_SUPPORTED with handle 0 and its releaseAudioPatch returns
  // NOT_SUPPORTED.
  virtual Return<bool> supportsAudioPatches() = 0;
  virtual Return<void> createAudioPatch(const hidl_vec<AudioPortConfig>& sources,
                                        const hidl_vec<AudioPortConfig>& sinks,
                                        createAudioPatch_cb _hidl_cb) = 0;
  // Takes the handle of the patch being replaced; UsbDevice echoes previousPatch back with
  // NOT_SUPPORTED, so getting the same handle back does not by itself mean success.
  virtual Return<void> updateAudioPatch(AudioPatchHandle previousPatch,
                                        const hidl_vec<AudioPortConfig>& sources,
                                        const hidl_vec<AudioPortConfig>& sinks,
                                        updateAudioPatch_cb _hidl_cb) = 0;
  virtual Return<Result> releaseAudioPatch(AudioPatchHandle patch) = 0;
  // The port goes in as an argument and comes back through the callback; UsbDevice returns the
  // caller's port unchanged with NOT_SUPPORTED.
  virtual Return<void> getAudioPort(const AudioPort& port, getAudioPort_cb _hidl_cb) = 0;
  virtual Return<Result> setAudioPortConfig(const AudioPortConfig& config) = 0;
  virtual Return<void> getHwAvSync(getHwAvSync_cb _hidl_cb) = 0;
  virtual Return<Result> setScreenState(bool turnedOn) = 0;
  // Keys select the values wanted, and context carries extra pairs. UsbDevice answers only a key
  // list that is exactly one entry, "name", with OK and name=usb. Any other list, whether empty,
  // holding "name" among other keys, or holding another key, gets NOT_SUPPORTED and no values.
  virtual Return<void> getParameters(const hidl_vec<ParameterValue>& context,
                                     const hidl_vec<hidl_string>& keys,
                                     getParameters_cb _hidl_cb) = 0;
  virtual Return<Result> setParameters(const hidl_vec<ParameterValue>& context,
                                       const hidl_vec<ParameterValue>& parameters) = 0;
  virtual Return<void> getMicrophones(getMicrophones_cb _hidl_cb) = 0;
  virtual Return<Result> setConnectedState(const DeviceAddress& address, bool connected) = 0;
  // UsbDevice returns OK here, as it does for initCheck.
  virtual Return<Result> close() = 0;
  // The effect is named by a 64-bit id on a port handle; removeDeviceEffect takes the same pair.
  virtual Return<Result> addDeviceEffect(AudioPortHandle device, uint64_t effectId) = 0;
  virtual Return<Result> removeDeviceEffect(AudioPortHandle device, uint64_t effectId) = 0;
};

}  // namespace android::hardware::audio::V6_0
