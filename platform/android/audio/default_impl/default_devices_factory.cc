// The platform's default audio implementation, as far as the service needs one: a factory
// serving the "usb" device (which plays nothing and refuses what it cannot do) and answering
// every other name with INVALID_ARGUMENTS, as a missing module would be.
//
// Built three ways for the service's start-up checks: whole (DEFAULT_IMPL_VARIANT 0), without
// its entry point (1), and with an entry point that returns no factory (2).

#include <android/hardware/audio/6.0/IDevicesFactory.h>

namespace {

using namespace ::android::hardware::audio::V6_0;  // NOLINT: the device interface's vocabulary
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hardware::audio::common::V6_0::AudioConfig;
using ::android::hardware::audio::common::V6_0::AudioIoHandle;
using ::android::hardware::audio::common::V6_0::AudioPatchHandle;
using ::android::hardware::audio::common::V6_0::AudioPort;
using ::android::hardware::audio::common::V6_0::AudioPortConfig;
using ::android::hardware::audio::common::V6_0::AudioPortHandle;
using ::android::hardware::audio::common::V6_0::SinkMetadata;
using ::android::hardware::audio::common::V6_0::SourceMetadata;

constexpr Result kNo = Result::NOT_SUPPORTED;

// Answers "name" with the device's name, so a caller can tell which device it reached.
class UsbDevice : public IDevice {
 public:
  Return<Result> initCheck() override { return Result::OK; }
  Return<Result> setMasterVolume(float) override { return kNo; }
  Return<void> getMasterVolume(getMasterVolume_cb cb) override { return reply(cb, 0.0f); }
  Return<Result> setMicMute(bool) override { return kNo; }
  Return<void> getMicMute(getMicMute_cb cb) override { return reply(cb, false); }
  Return<Result> setMasterMute(bool) override { return kNo; }
  Return<void> getMasterMute(getMasterMute_cb cb) override { return reply(cb, false); }
  Return<void> getInputBufferSize(const AudioConfig&, getInputBufferSize_cb cb) override {
    return reply(cb, uint64_t{0});
  }
  Return<void> openOutputStream(AudioIoHandle, const DeviceAddress&, const AudioConfig& config,
                                int32_t, const SourceMetadata&, openOutputStream_cb cb) override {
    cb(kNo, nullptr, config);
    return Void();
  }
  Return<void> openInputStream(AudioIoHandle, const DeviceAddress&, const AudioConfig& config,
                               int32_t, const SinkMetadata&, openInputStream_cb cb) override {
    cb(kNo, nullptr, config);
    return Void();
  }
  Return<bool> supportsAudioPatches() override { return false; }
  Return<void> createAudioPatch(const hidl_vec<AudioPortConfig>&, const hidl_vec<AudioPortConfig>&,
                                createAudioPatch_cb cb) override {
    return reply(cb, AudioPatchHandle{0});
  }
  Return<void> updateAudioPatch(AudioPatchHandle previous, const hidl_vec<AudioPortConfig>&,
                                const hidl_vec<AudioPortConfig>&, updateAudioPatch_cb cb) override {
    return reply(cb, previous);
  }
  Return<Result> releaseAudioPatch(AudioPatchHandle) override { return kNo; }
  Return<void> getAudioPort(const AudioPort& port, getAudioPort_cb cb) override {
    return reply(cb, port);
  }
  Return<Result> setAudioPortConfig(const AudioPortConfig&) override { return kNo; }
  Return<void> getHwAvSync(getHwAvSync_cb cb) override { return reply(cb, 0u); }
  Return<Result> setScreenState(bool) override { return kNo; }
  Return<void> getParameters(const hidl_vec<ParameterValue>&, const hidl_vec<hidl_string>& keys,
                             getParameters_cb cb) override {
    if (keys.size() == 1 && keys[0] == "name") {
      cb(Result::OK, hidl_vec<ParameterValue>{{"name", "usb"}});
    } else {
      cb(kNo, {});
    }
    return Void();
  }
  Return<Result> setParameters(const hidl_vec<ParameterValue>&,
                               const hidl_vec<ParameterValue>&) override {
    return kNo;
  }
  Return<void> getMicrophones(getMicrophones_cb cb) override {
    cb(kNo, {});
    return Void();
  }
  Return<Result> setConnectedState(const DeviceAddress&, bool) override { return kNo; }
  Return<Result> close() override { return Result::OK; }
  Return<Result> addDeviceEffect(AudioPortHandle, uint64_t) override { return kNo; }
  Return<Result> removeDeviceEffect(AudioPortHandle, uint64_t) override { return kNo; }

 private:
  template <class Callback, class Value>
  static Return<void> reply(const Callback& cb, const Value& value) {
    cb(kNo, value);
    return Void();
  }
};

class DefaultDevicesFactory : public IDevicesFactory {
 public:
  Return<void> openDevice(const hidl_string& device, openDevice_cb cb) override {
    if (device == "usb") {
      cb(Result::OK, new UsbDevice());
    } else {
      cb(Result::INVALID_ARGUMENTS, nullptr);
    }
    return Void();
  }
  Return<void> openPrimaryDevice(openPrimaryDevice_cb cb) override {
    cb(Result::NOT_SUPPORTED, nullptr);
    return Void();
  }
};

}  // namespace

#if DEFAULT_IMPL_VARIANT == 0
extern "C" IDevicesFactory* HIDL_FETCH_IDevicesFactory(const char* /*name*/) {
  return new DefaultDevicesFactory();
}
#elif DEFAULT_IMPL_VARIANT == 2
extern "C" IDevicesFactory* HIDL_FETCH_IDevicesFactory(const char* /*name*/) { return nullptr; }
#else
// No entry point; the factory is still built so that the library is otherwise the same.
extern "C" IDevicesFactory* kel_default_devices_factory() { return new DefaultDevicesFactory(); }
#endif
