// The audio HAL interfaces across processes: a proxy per interface, sending every method by
// name with its arguments, and the method tables the serving side dispatches with. Registered
// when the library loads, so that any process linking the interfaces can serve and call them.

#include <android/hardware/audio/6.0/IDevicesFactory.h>
#include <android/hardware/audio/6.0/IPrimaryDevice.h>
#include <android/hardware/audio/6.0/IStreamIn.h>
#include <android/hardware/audio/6.0/IStreamOut.h>
#include <hidl/HidlRemote.h>

#include "audio_hal_marshal.h"

// What the interface headers refer to, so that every user of the interfaces loads this library.
extern "C" const int android_hardware_audio_V6_0_interfaces = 1;

namespace android::hardware::audio::V6_0 {
namespace {

using ::android::hardware::remote::MethodTable;
using ::android::hardware::remote::ProxyBase;
using ::android::hidl::base::V1_0::IBase;
using common::V6_0::AudioConfig;
using common::V6_0::AudioFormat;
using common::V6_0::AudioHwSync;
using common::V6_0::AudioIoHandle;
using common::V6_0::AudioMode;
using common::V6_0::AudioPatchHandle;
using common::V6_0::AudioPort;
using common::V6_0::AudioPortConfig;
using common::V6_0::AudioPortHandle;
using common::V6_0::SinkMetadata;
using common::V6_0::SourceMetadata;
using Connection = std::shared_ptr<::android::hardware::remote::Connection>;

// This is the factory handed to registerInterface for each interface. It builds the proxy over the
// shared connection and the remote object's handle, and returns it as sp<IBase>, which takes the
// first strong reference. Every proxy type must therefore be constructible from (Connection,
// uint64_t), which each one gets by inheriting ProxyBase's constructor.
template <class Proxy>
sp<IBase> MakeProxy(Connection connection, uint64_t handle) {
  // The connection is moved rather than copied, so the shared_ptr count is not raised and then
  // dropped again for each proxy.
  return new Proxy(std::move(connection), handle);
}

// This is the calling side of IDevicesFactory. Each override forwards its arguments under the
// method's name and passes the caller's callback along for the reply.
class DevicesFactoryProxy : public IDevicesFactory, public ProxyBase {
 public:
  using ProxyBase::ProxyBase;
  bool isRemote() const override { return true; }
  Return<void> openDevice(const hidl_string& device, openDevice_cb cb) override {
    // The string is the name the serving side dispatches on, so it must stay spelled exactly as
    // the method appears in DevicesFactoryMethods.
    return callWithCallback("openDevice", cb, device);
  }
  Return<void> openPrimaryDevice(openPrimaryDevice_cb cb) override {
    return callWithCallback("openPrimaryDevice", cb);
  }
};

// This one template serves both IDevice and IPrimaryDevice: Base is the interface being
// implemented, so the IDevice method bodies are shared and PrimaryDeviceProxy only adds the
// primary-only methods. Callback types are spelled IDevice:: because, inside a template,
// unqualified lookup does not find names from the dependent base Base.
template <class Base>
class DeviceProxy : public Base, public ProxyBase {
 public:
  using ProxyBase::ProxyBase;
  bool isRemote() const override { return true; }
  // Methods that return a value use callValue with the reply type named explicitly. Methods whose
  // results come back through a callback use callWithCallback with the caller's cb.
  Return<Result> initCheck() override { return callValue<Result>("initCheck"); }
  Return<Result> setMasterVolume(float volume) override {
    return callValue<Result>("setMasterVolume", volume);
  }
  // The template argument of callValue must match the override's Return<> type.
  Return<void> getMasterVolume(IDevice::getMasterVolume_cb cb) override {
    return callWithCallback("getMasterVolume", cb);
  }
  Return<Result> setMicMute(bool mute) override { return callValue<Result>("setMicMute", mute); }
  Return<void> getMicMute(IDevice::getMicMute_cb cb) override {
    return callWithCallback("getMicMute", cb);
  }
  Return<Result> setMasterMute(bool mute) override {
    return callValue<Result>("setMasterMute", mute);
  }
  Return<void> getMasterMute(IDevice::getMasterMute_cb cb) override {
    return callWithCallback("getMasterMute", cb);
  }
  Return<void> getInputBufferSize(const AudioConfig& config,
                                  IDevice::getInputBufferSize_cb cb) override {
    return callWithCallback("getInputBufferSize", cb, config);
  }
  // Arguments are forwarded in parameter order. DeviceAddress and SourceMetadata have their own
  // writeValue overloads in audio_hal_marshal.h.
  Return<void> openOutputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                const AudioConfig& config, int32_t flags,
                                const SourceMetadata& sourceMetadata,
                                IDevice::openOutputStream_cb cb) override {
    return callWithCallback("openOutputStream", cb, ioHandle, device, config, flags,
                            sourceMetadata);
  }
  Return<void> openInputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                               const AudioConfig& config, int32_t flags,
                               const SinkMetadata& sinkMetadata,
                               IDevice::openInputStream_cb cb) override {
    return callWithCallback("openInputStream", cb, ioHandle, device, config, flags, sinkMetadata);
  }
  Return<bool> supportsAudioPatches() override { return callValue<bool>("supportsAudioPatches"); }
  Return<void> createAudioPatch(const hidl_vec<AudioPortConfig>& sources,
                                const hidl_vec<AudioPortConfig>& sinks,
                                IDevice::createAudioPatch_cb cb) override {
    return callWithCallback("createAudioPatch", cb, sources, sinks);
  }
  // previousPatch goes first, then the sources vector and the sinks vector, in the same order as
  // the parameters.
  Return<void> updateAudioPatch(AudioPatchHandle previousPatch,
                                const hidl_vec<AudioPortConfig>& sources,
                                const hidl_vec<AudioPortConfig>& sinks,
                                IDevice::updateAudioPatch_cb cb) override {
    return callWithCallback("updateAudioPatch", cb, previousPatch, sources, sinks);
  }
  Return<Result> releaseAudioPatch(AudioPatchHandle patch) override {
    return callValue<Result>("releaseAudioPatch", patch);
  }
  Return<void> getAudioPort(const AudioPort& port, IDevice::getAudioPort_cb cb) override {
    return callWithCallback("getAudioPort", cb, port);
  }
  Return<Result> setAudioPortConfig(const AudioPortConfig& config) override {
    return callValue<Result>("setAudioPortConfig", config);
  }
  Return<void> getHwAvSync(IDevice::getHwAvSync_cb cb) override {
    return callWithCallback("getHwAvSync", cb);
  }
  Return<Result> setScreenState(bool turnedOn) override {
    return callValue<Result>("setScreenState", turnedOn);
  }
  Return<void> getParameters(const hidl_vec<ParameterValue>& context,
                             const hidl_vec<hidl_string>& keys,
                             IDevice::getParameters_cb cb) override {
    return callWithCallback("getParameters", cb, context, keys);
  }
  Return<Result> setParameters(const hidl_vec<ParameterValue>& context,
                               const hidl_vec<ParameterValue>& parameters) override {
    return callValue<Result>("setParameters", context, parameters);
  }
  Return<void> getMicrophones(IDevice::getMicrophones_cb cb) override {
    return callWithCallback("getMicrophones", cb);
  }
  // The whole DeviceAddress is sent, union bytes included, so the service receives exactly the
  // address the caller built.
  Return<Result> setConnectedState(const DeviceAddress& address, bool connected) override {
    return callValue<Result>("setConnectedState", address, connected);
  }
  Return<Result> close() override { return callValue<Result>("close"); }
  Return<Result> addDeviceEffect(AudioPortHandle device, uint64_t effectId) override {
    return callValue<Result>("addDeviceEffect", device, effectId);
  }
  Return<Result> removeDeviceEffect(AudioPortHandle device, uint64_t effectId) override {
    return callValue<Result>("removeDeviceEffect", device, effectId);
  }
};

// Adds the IPrimaryDevice-only methods on top of DeviceProxy<IPrimaryDevice>. Callback types need
// no qualification here, because this base is a concrete specialization rather than a dependent
// one.
class PrimaryDeviceProxy : public DeviceProxy<IPrimaryDevice> {
 public:
  using DeviceProxy::DeviceProxy;
  Return<Result> setVoiceVolume(float volume) override {
    return callValue<Result>("setVoiceVolume", volume);
  }
  // AudioMode is an int32_t enum, so the mode is sent as that number; for example, IN_CALL is sent
  // as 2.
  Return<Result> setMode(AudioMode mode) override { return callValue<Result>("setMode", mode); }
  Return<Result> setBtScoHeadsetDebugName(const hidl_string& name) override {
    return callValue<Result>("setBtScoHeadsetDebugName", name);
  }
  Return<void> getBtScoNrecEnabled(getBtScoNrecEnabled_cb cb) override {
    return callWithCallback("getBtScoNrecEnabled", cb);
  }
  Return<Result> setBtScoNrecEnabled(bool enabled) override {
    return callValue<Result>("setBtScoNrecEnabled", enabled);
  }
  Return<void> getBtScoWidebandEnabled(getBtScoWidebandEnabled_cb cb) override {
    return callWithCallback("getBtScoWidebandEnabled", cb);
  }
  Return<Result> setBtScoWidebandEnabled(bool enabled) override {
    return callValue<Result>("setBtScoWidebandEnabled", enabled);
  }
  Return<void> getBtHfpEnabled(getBtHfpEnabled_cb cb) override {
    return callWithCallback("getBtHfpEnabled", cb);
  }
  Return<Result> setBtHfpEnabled(bool enabled) override {
    return callValue<Result>("setBtHfpEnabled", enabled);
  }
  Return<Result> setBtHfpSampleRate(uint32_t sampleRateHz) override {
    return callValue<Result>("setBtHfpSampleRate", sampleRateHz);
  }
  Return<Result> setBtHfpVolume(float volume) override {
    return callValue<Result>("setBtHfpVolume", volume);
  }
  Return<void> getTtyMode(getTtyMode_cb cb) override { return callWithCallback("getTtyMode", cb); }
  Return<Result> setTtyMode(TtyMode mode) override { return callValue<Result>("setTtyMode", mode); }
  Return<void> getHacEnabled(getHacEnabled_cb cb) override {
    return callWithCallback("getHacEnabled", cb);
  }
  Return<Result> setHacEnabled(bool enabled) override {
    return callValue<Result>("setHacEnabled", enabled);
  }
  Return<Result> updateRotation(Rotation rotation) override {
    return callValue<Result>("updateRotation", rotation);
  }
};

// Holds the IStream methods shared by output and input streams, where Base is IStreamOut or
// IStreamIn. Callback types are qualified with IStream:: for the same dependent-base reason as in
// DeviceProxy.
template <class Base>
class StreamProxy : public Base, public ProxyBase {
 public:
  using ProxyBase::ProxyBase;
  bool isRemote() const override { return true; }
  // Frame size, frame count and buffer size come back as uint64_t and the sample rate as uint32_t;
  // each callValue argument mirrors the matching Return<> type.
  Return<uint64_t> getFrameSize() override { return callValue<uint64_t>("getFrameSize"); }
  Return<uint64_t> getFrameCount() override { return callValue<uint64_t>("getFrameCount"); }
  Return<uint64_t> getBufferSize() override { return callValue<uint64_t>("getBufferSize"); }
  Return<uint32_t> getSampleRate() override { return callValue<uint32_t>("getSampleRate"); }
  Return<void> getSupportedSampleRates(AudioFormat format,
                                       IStream::getSupportedSampleRates_cb cb) override {
    return callWithCallback("getSupportedSampleRates", cb, format);
  }
  Return<Result> setSampleRate(uint32_t sampleRateHz) override {
    return callValue<Result>("setSampleRate", sampleRateHz);
  }
  Return<uint32_t> getChannelMask() override { return callValue<uint32_t>("getChannelMask"); }
  Return<void> getSupportedChannelMasks(AudioFormat format,
                                        IStream::getSupportedChannelMasks_cb cb) override {
    return callWithCallback("getSupportedChannelMasks", cb, format);
  }
  // The mask is a plain uint32_t of AudioChannelMask bits, as in the config structs, so it crosses
  // as an integer; for example, OUT_STEREO is sent as 0x3.
  Return<Result> setChannelMask(uint32_t mask) override {
    return callValue<Result>("setChannelMask", mask);
  }
  Return<AudioFormat> getFormat() override { return callValue<AudioFormat>("getFormat"); }
  Return<void> getSupportedFormats(IStream::getSupportedFormats_cb cb) override {
    return callWithCallback("getSupportedFormats", cb);
  }
  Return<Result> setFormat(AudioFormat format) override {
    return callValue<Result>("setFormat", format);
  }
  Return<void> getAudioProperties(IStream::getAudioProperties_cb cb) override {
    return callWithCallback("getAudioProperties", cb);
  }
  Return<Result> addEffect(uint64_t effectId) override {
    return callValue<Result>("addEffect", effectId);
  }
  Return<Result> removeEffect(uint64_t effectId) override {
    return callValue<Result>("removeEffect", effectId);
  }
  Return<Result> standby() override { return callValue<Result>("standby"); }
  Return<void> getDevices(IStream::getDevices_cb cb) override {
    return callWithCallback("getDevices", cb);
  }
  // Each DeviceAddress in the vector goes through its own overload, so every element's union
  // travels as raw bytes.
  Return<Result> setDevices(const hidl_vec<DeviceAddress>& devices) override {
    return callValue<Result>("setDevices", devices);
  }
  // AudioHwSync is an alias of uint32_t, so the sync id is sent as that integer.
  Return<Result> setHwAvSync(AudioHwSync hwAvSync) override {
    return callValue<Result>("setHwAvSync", hwAvSync);
  }
  Return<void> getParameters(const hidl_vec<ParameterValue>& context,
                             const hidl_vec<hidl_string>& keys,
                             IStream::getParameters_cb cb) override {
    return callWithCallback("getParameters", cb, context, keys);
  }
  Return<Result> setParameters(const hidl_vec<ParameterValue>& context,
                               const hidl_vec<ParameterValue>& parameters) override {
    return callValue<Result>("setParameters", context, parameters);
  }
  Return<Result> start() override { return callValue<Result>("start"); }
  Return<Result> stop() override { return callValue<Result>("stop"); }
  Return<void> createMmapBuffer(int32_t minSizeFrames, IStream::createMmapBuffer_cb cb) override {
    return callWithCallback("createMmapBuffer", cb, minSizeFrames);
  }
  Return<void> getMmapPosition(IStream::getMmapPosition_cb cb) override {
    return callWithCallback("getMmapPosition", cb);
  }
  Return<Result> close() override { return callValue<Result>("close"); }
};

// Adds the output-only methods over StreamProxy<IStreamOut>. Each one is a single named call with
// its arguments in parameter order.
class StreamOutProxy : public StreamProxy<IStreamOut> {
 public:
  using StreamProxy::StreamProxy;
  Return<uint32_t> getLatency() override { return callValue<uint32_t>("getLatency"); }
  // left and right are sent as two separate floats, left first.
  Return<Result> setVolume(float left, float right) override {
    return callValue<Result>("setVolume", left, right);
  }
  Return<void> prepareForWriting(uint32_t frameSize, uint32_t framesCount,
                                 prepareForWriting_cb cb) override {
    return callWithCallback("prepareForWriting", cb, frameSize, framesCount);
  }
  Return<void> getRenderPosition(getRenderPosition_cb cb) override {
    return callWithCallback("getRenderPosition", cb);
  }
  Return<void> getNextWriteTimestamp(getNextWriteTimestamp_cb cb) override {
    return callWithCallback("getNextWriteTimestamp", cb);
  }
  // The caller's own objects do not travel to the service: a callback cannot be set from here.
  Return<Result> setCallback(const sp<IStreamOutCallback>& callback) override {
    return callValue<Result>("setCallback", callback);
  }
  Return<Result> clearCallback() override { return callValue<Result>("clearCallback"); }
  Return<Result> setEventCallback(const sp<IStreamOutEventCallback>& callback) override {
    return callValue<Result>("setEventCallback", callback);
  }
  Return<void> supportsPauseAndResume(supportsPauseAndResume_cb cb) override {
    return callWithCallback("supportsPauseAndResume", cb);
  }
  Return<Result> pause() override { return callValue<Result>("pause"); }
  Return<Result> resume() override { return callValue<Result>("resume"); }
  Return<bool> supportsDrain() override { return callValue<bool>("supportsDrain"); }
  Return<Result> drain(AudioDrain type) override { return callValue<Result>("drain", type); }
  Return<Result> flush() override { return callValue<Result>("flush"); }
  Return<void> getPresentationPosition(getPresentationPosition_cb cb) override {
    return callWithCallback("getPresentationPosition", cb);
  }
  Return<Result> selectPresentation(int32_t presentationId, int32_t programId) override {
    return callValue<Result>("selectPresentation", presentationId, programId);
  }
  // updateSourceMetadata has no result, so it uses callVoid. The caller gets only the Return<void>
  // transport status, with no value and no callback.
  Return<void> updateSourceMetadata(const SourceMetadata& sourceMetadata) override {
    return callVoid("updateSourceMetadata", sourceMetadata);
  }
  Return<void> getDualMonoMode(getDualMonoMode_cb cb) override {
    return callWithCallback("getDualMonoMode", cb);
  }
  Return<Result> setDualMonoMode(DualMonoMode mode) override {
    return callValue<Result>("setDualMonoMode", mode);
  }
  Return<void> getAudioDescriptionMixLevel(getAudioDescriptionMixLevel_cb cb) override {
    return callWithCallback("getAudioDescriptionMixLevel", cb);
  }
  // AudioDescriptionMixLevel is an alias of float, so the level is sent as a float.
  Return<Result> setAudioDescriptionMixLevel(AudioDescriptionMixLevel leveldB) override {
    return callValue<Result>("setAudioDescriptionMixLevel", leveldB);
  }
  Return<void> getPlaybackRateParameters(getPlaybackRateParameters_cb cb) override {
    return callWithCallback("getPlaybackRateParameters", cb);
  }
  // PlaybackRate holds only numbers and enums, and it has no overload in audio_hal_marshal.h.
  Return<Result> setPlaybackRateParameters(const PlaybackRate& playbackRate) override {
    return callValue<Result>("setPlaybackRateParameters", playbackRate);
  }
};

// Adds the input-only methods over StreamProxy<IStreamIn>. Like its output counterpart,
// updateSinkMetadata returns nothing and goes through callVoid.
class StreamInProxy : public StreamProxy<IStreamIn> {
 public:
  using StreamProxy::StreamProxy;
  Return<void> getAudioSource(getAudioSource_cb cb) override {
    return callWithCallback("getAudioSource", cb);
  }
  Return<Result> setGain(float gain) override { return callValue<Result>("setGain", gain); }
  Return<void> updateSinkMetadata(const SinkMetadata& sinkMetadata) override {
    return callVoid("updateSinkMetadata", sinkMetadata);
  }
  Return<void> prepareForReading(uint32_t frameSize, uint32_t framesCount,
                                 prepareForReading_cb cb) override {
    return callWithCallback("prepareForReading", cb, frameSize, framesCount);
  }
  Return<uint32_t> getInputFramesLost() override {
    return callValue<uint32_t>("getInputFramesLost");
  }
  Return<void> getCapturePosition(getCapturePosition_cb cb) override {
    return callWithCallback("getCapturePosition", cb);
  }
  Return<void> getActiveMicrophones(getActiveMicrophones_cb cb) override {
    return callWithCallback("getActiveMicrophones", cb);
  }
  // MicrophoneDirection is an int32_t enum, so the direction crosses as its number; for example,
  // BACK is sent as 2.
  Return<Result> setMicrophoneDirection(MicrophoneDirection direction) override {
    return callValue<Result>("setMicrophoneDirection", direction);
  }
  Return<Result> setMicrophoneFieldDimension(float zoom) override {
    return callValue<Result>("setMicrophoneFieldDimension", zoom);
  }
};

// Lists the IDevicesFactory methods the serving side dispatches. Every name the proxy sends has a
// matching entry here, so adding a method means adding it both to the proxy and to this table.
MethodTable DevicesFactoryMethods() {
  return {HIDL_REMOTE_METHOD(IDevicesFactory, openDevice),
          HIDL_REMOTE_METHOD(IDevicesFactory, openPrimaryDevice)};
}

// Lists all 25 IDevice methods, the same set that DeviceProxy overrides. This table is also the
// starting point for PrimaryDeviceMethods.
MethodTable DeviceMethods() {
  return {HIDL_REMOTE_METHOD(IDevice, initCheck),
          HIDL_REMOTE_METHOD(IDevice, setMasterVolume),
          HIDL_REMOTE_METHOD(IDevice, getMasterVolume),
          HIDL_REMOTE_METHOD(IDevice, setMicMute),
          HIDL_REMOTE_METHOD(IDevice, getMicMute),
          HIDL_REMOTE_METHOD(IDevice, setMasterMute),
          HIDL_REMOTE_METHOD(IDevice, getMasterMute),
          HIDL_REMOTE_METHOD(IDevice, getInputBufferSize),
          HIDL_REMOTE_METHOD(IDevice, openOutputStream),
          HIDL_REMOTE_METHOD(IDevice, openInputStream),
          HIDL_REMOTE_METHOD(IDevice, supportsAudioPatches),
          HIDL_REMOTE_METHOD(IDevice, createAudioPatch),
          HIDL_REMOTE_METHOD(IDevice, updateAudioPatch),
          HIDL_REMOTE_METHOD(IDevice, releaseAudioPatch),
          HIDL_REMOTE_METHOD(IDevice, getAudioPort),
          HIDL_REMOTE_METHOD(IDevice, setAudioPortConfig),
          HIDL_REMOTE_METHOD(IDevice, getHwAvSync),
          HIDL_REMOTE_METHOD(IDevice, setScreenState),
          HIDL_REMOTE_METHOD(IDevice, getParameters),
          HIDL_REMOTE_METHOD(IDevice, setParameters),
          HIDL_REMOTE_METHOD(IDevice, getMicrophones),
          HIDL_REMOTE_METHOD(IDevice, setConnectedState),
          HIDL_REMOTE_METHOD(IDevice, close),
          HIDL_REMOTE_METHOD(IDevice, addDeviceEffect),
          HIDL_REMOTE_METHOD(IDevice, removeDeviceEffect)};
}

MethodTable PrimaryDeviceMethods() {
  // Starts from its own copy of the IDevice table, so a primary device served remotely answers
  // every IDevice call as well as the 16 primary-only methods merged below.
  MethodTable methods = DeviceMethods();
  // None of these names appears in the IDevice table, so the merge only adds entries.
  methods.merge(MethodTable{HIDL_REMOTE_METHOD(IPrimaryDevice, setVoiceVolume),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setMode),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setBtScoHeadsetDebugName),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, getBtScoNrecEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setBtScoNrecEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, getBtScoWidebandEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setBtScoWidebandEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, getBtHfpEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setBtHfpEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setBtHfpSampleRate),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setBtHfpVolume),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, getTtyMode),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setTtyMode),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, getHacEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, setHacEnabled),
                            HIDL_REMOTE_METHOD(IPrimaryDevice, updateRotation)});
  return methods;
}

// The 26 methods every stream has, matching StreamProxy's overrides. It is used only as the shared
// base of the output and input tables.
MethodTable StreamMethods() {
  return {HIDL_REMOTE_METHOD(IStream, getFrameSize),
          HIDL_REMOTE_METHOD(IStream, getFrameCount),
          HIDL_REMOTE_METHOD(IStream, getBufferSize),
          HIDL_REMOTE_METHOD(IStream, getSampleRate),
          HIDL_REMOTE_METHOD(IStream, getSupportedSampleRates),
          HIDL_REMOTE_METHOD(IStream, setSampleRate),
          HIDL_REMOTE_METHOD(IStream, getChannelMask),
          HIDL_REMOTE_METHOD(IStream, getSupportedChannelMasks),
          HIDL_REMOTE_METHOD(IStream, setChannelMask),
          HIDL_REMOTE_METHOD(IStream, getFormat),
          HIDL_REMOTE_METHOD(IStream, getSupportedFormats),
          HIDL_REMOTE_METHOD(IStream, setFormat),
          HIDL_REMOTE_METHOD(IStream, getAudioProperties),
          HIDL_REMOTE_METHOD(IStream, addEffect),
          HIDL_REMOTE_METHOD(IStream, removeEffect),
          HIDL_REMOTE_METHOD(IStream, standby),
          HIDL_REMOTE_METHOD(IStream, getDevices),
          HIDL_REMOTE_METHOD(IStream, setDevices),
          HIDL_REMOTE_METHOD(IStream, setHwAvSync),
          HIDL_REMOTE_METHOD(IStream, getParameters),
          HIDL_REMOTE_METHOD(IStream, setParameters),
          HIDL_REMOTE_METHOD(IStream, start),
          HIDL_REMOTE_METHOD(IStream, stop),
          HIDL_REMOTE_METHOD(IStream, createMmapBuffer),
          HIDL_REMOTE_METHOD(IStream, getMmapPosition),
          HIDL_REMOTE_METHOD(IStream, close)};
}

MethodTable StreamOutMethods() {
  // The output table is the 26 stream methods plus the 23 output-only methods below, the same set
  // that StreamOutProxy overrides.
  MethodTable methods = StreamMethods();
  methods.merge(MethodTable{HIDL_REMOTE_METHOD(IStreamOut, getLatency),
                            HIDL_REMOTE_METHOD(IStreamOut, setVolume),
                            HIDL_REMOTE_METHOD(IStreamOut, prepareForWriting),
                            HIDL_REMOTE_METHOD(IStreamOut, getRenderPosition),
                            HIDL_REMOTE_METHOD(IStreamOut, getNextWriteTimestamp),
                            HIDL_REMOTE_METHOD(IStreamOut, setCallback),
                            HIDL_REMOTE_METHOD(IStreamOut, clearCallback),
                            HIDL_REMOTE_METHOD(IStreamOut, setEventCallback),
                            HIDL_REMOTE_METHOD(IStreamOut, supportsPauseAndResume),
                            HIDL_REMOTE_METHOD(IStreamOut, pause),
                            HIDL_REMOTE_METHOD(IStreamOut, resume),
                            HIDL_REMOTE_METHOD(IStreamOut, supportsDrain),
                            HIDL_REMOTE_METHOD(IStreamOut, drain),
                            HIDL_REMOTE_METHOD(IStreamOut, flush),
                            HIDL_REMOTE_METHOD(IStreamOut, getPresentationPosition),
                            HIDL_REMOTE_METHOD(IStreamOut, selectPresentation),
                            HIDL_REMOTE_METHOD(IStreamOut, updateSourceMetadata),
                            HIDL_REMOTE_METHOD(IStreamOut, getDualMonoMode),
                            HIDL_REMOTE_METHOD(IStreamOut, setDualMonoMode),
                            HIDL_REMOTE_METHOD(IStreamOut, getAudioDescriptionMixLevel),
                            HIDL_REMOTE_METHOD(IStreamOut, setAudioDescriptionMixLevel),
                            HIDL_REMOTE_METHOD(IStreamOut, getPlaybackRateParameters),
                            HIDL_REMOTE_METHOD(IStreamOut, setPlaybackRateParameters)});
  return methods;
}

MethodTable StreamInMethods() {
  // The input table is the 26 stream methods plus the 9 input-only methods below, the same set
  // that StreamInProxy overrides.
  MethodTable methods = StreamMethods();
  methods.merge(MethodTable{HIDL_REMOTE_METHOD(IStreamIn, getAudioSource),
                            HIDL_REMOTE_METHOD(IStreamIn, setGain),
                            HIDL_REMOTE_METHOD(IStreamIn, updateSinkMetadata),
                            HIDL_REMOTE_METHOD(IStreamIn, prepareForReading),
                            HIDL_REMOTE_METHOD(IStreamIn, getInputFramesLost),
                            HIDL_REMOTE_METHOD(IStreamIn, getCapturePosition),
                            HIDL_REMOTE_METHOD(IStreamIn, getActiveMicrophones),
                            HIDL_REMOTE_METHOD(IStreamIn, setMicrophoneDirection),
                            HIDL_REMOTE_METHOD(IStreamIn, setMicrophoneFieldDimension)});
  return methods;
}

// A namespace-scope constant with a dynamic initializer, so the lambda runs during the library's
// static initialization. That is how the interfaces are registered when the library loads, whether
// at process start or when it is opened at run time. Nothing reads the value, hence
// [[maybe_unused]].
[[maybe_unused]] const bool kRegistered = [] {
  using ::android::hardware::remote::registerInterface;
  registerInterface(IDevicesFactory::descriptor, MakeProxy<DevicesFactoryProxy>,
                    DevicesFactoryMethods());
  // IDevice and IPrimaryDevice are registered separately, and a plain device gets
  // DeviceProxy<IDevice>, which has no primary-only methods.
  registerInterface(IDevice::descriptor, MakeProxy<DeviceProxy<IDevice>>, DeviceMethods());
  registerInterface(IPrimaryDevice::descriptor, MakeProxy<PrimaryDeviceProxy>,
                    PrimaryDeviceMethods());
  registerInterface(IStreamOut::descriptor, MakeProxy<StreamOutProxy>, StreamOutMethods());
  registerInterface(IStreamIn::descriptor, MakeProxy<StreamInProxy>, StreamInMethods());
  return true;
}();

}  // namespace
}  // namespace android::hardware::audio::V6_0
