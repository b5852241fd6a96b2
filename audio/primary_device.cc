/*
 * Serves the primary device over HIDL. The master volume and the master and mic mutes are stored
 * and read back. Each configuration goes through util::checkAudioConfig before a buffer size is
 * reported or a stream is built. Almost every other request is either accepted as OK with no
 * effect, or answered NOT_SUPPORTED and logged through AUDIO_LOG_FAILURE. Methods with a callback
 * call it exactly once on every path, and new streams go back through it as strong pointers.
 */
#include "primary_device.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>

#include "stream_in.h"
#include "stream_out.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/primary_device";

// Buffer durations the configuration check suggests frame counts for.
constexpr size_t kOutputBufferMs = 22;
// Both getInputBufferSize and openInputStream pass this to the same check with the same direction
// flag. So the size reported for a configuration matches the buffer an input stream opened with it
// is built from.
constexpr size_t kInputBufferMs = 15;

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void PrimaryDevice::unrefDevice(IDevice* /*device*/) {}

// The device has no setup that could fail, so this always reports OK.
Return<Result> PrimaryDevice::initCheck() { return Result::OK; }

Return<Result> PrimaryDevice::setMasterVolume(float volume) {
  // Any float is stored as given, with no range check. getMasterVolume returns the last value
  // stored, or 1.0 before any call.
  mMasterVolume.store(volume, kRelaxed);
  return Result::OK;
}

Return<void> PrimaryDevice::getMasterVolume(getMasterVolume_cb _hidl_cb) {
  _hidl_cb(Result::OK, mMasterVolume.load(kRelaxed));
  return Void();
}

Return<Result> PrimaryDevice::setMicMute(bool mute) {
  // This only records the value; the getter reads it back.
  mMicMute.store(mute, kRelaxed);
  return Result::OK;
}

Return<void> PrimaryDevice::getMicMute(getMicMute_cb _hidl_cb) {
  _hidl_cb(Result::OK, mMicMute.load(kRelaxed));
  return Void();
}

Return<Result> PrimaryDevice::setMasterMute(bool mute) {
  mMasterMute.store(mute, kRelaxed);
  return Result::OK;
}

Return<void> PrimaryDevice::getMasterMute(getMasterMute_cb _hidl_cb) {
  _hidl_cb(Result::OK, mMasterMute.load(kRelaxed));
  return Void();
}

Return<void> PrimaryDevice::getInputBufferSize(const AudioConfig& config,
                                               getInputBufferSize_cb _hidl_cb) {
  AudioConfig suggested{};
  // false selects the input direction, as in openInputStream. A refused configuration reports a
  // size of 0.
  if (!util::checkAudioConfig(false, kInputBufferMs, config, suggested)) {
    ALOGE("PrimaryDevice::%s:%d failed", __func__, __LINE__);
    AUDIO_LOG_FAILURE(Result::INVALID_ARGUMENTS);
    _hidl_cb(Result::INVALID_ARGUMENTS, 0);
    return Void();
  }
  // Bytes for the suggested buffer are frames × channels × bytes per sample. For example, 720
  // frames with 2 channels and 2 bytes per sample give 720 × 2 × 2 = 2880.
  _hidl_cb(Result::OK, suggested.frameCount * util::countChannels(suggested.channelMask) *
                           util::getBytesPerSample(suggested.format));
  return Void();
}

Return<void> PrimaryDevice::openOutputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                             const AudioConfig& config, int32_t flags,
                                             const SourceMetadata& sourceMetadata,
                                             openOutputStream_cb _hidl_cb) {
  AudioConfig suggested{};
  // true selects the output direction with the 22 ms buffer. On refusal the caller gets a null
  // stream along with suggested as the check left it.
  if (!util::checkAudioConfig(true, kOutputBufferMs, config, suggested)) {
    ALOGE("PrimaryDevice::%s:%d failed", __func__, __LINE__);
    AUDIO_LOG_FAILURE(Result::INVALID_ARGUMENTS);
    _hidl_cb(Result::INVALID_ARGUMENTS, nullptr, suggested);
    return Void();
  }
  // sp takes the first strong reference to the new stream. The callback receives that reference,
  // and the local one drops when the method returns.
  sp<IStreamOut> stream = new StreamOut(this, &PrimaryDevice::unrefDevice, ioHandle, device,
                                        suggested, flags, sourceMetadata);
  // The caller gets its own configuration back; the stream runs with the suggested one, which
  // carries the frame count the check chose.
  _hidl_cb(Result::OK, stream, config);
  return Void();
}

Return<void> PrimaryDevice::openInputStream(AudioIoHandle ioHandle, const DeviceAddress& device,
                                            const AudioConfig& config, int32_t flags,
                                            const SinkMetadata& sinkMetadata,
                                            openInputStream_cb _hidl_cb) {
  AudioConfig suggested{};
  if (!util::checkAudioConfig(false, kInputBufferMs, config, suggested)) {
    ALOGE("PrimaryDevice::%s:%d failed", __func__, __LINE__);
    AUDIO_LOG_FAILURE(Result::INVALID_ARGUMENTS);
    _hidl_cb(Result::INVALID_ARGUMENTS, nullptr, suggested);
    return Void();
  }
  // This follows openOutputStream, with the input check and sink metadata in place of source
  // metadata.
  sp<IStreamIn> stream = new StreamIn(this, &PrimaryDevice::unrefDevice, ioHandle, device,
                                      suggested, flags, sinkMetadata);
  _hidl_cb(Result::OK, stream, config);
  return Void();
}

// This reports false because createAudioPatch refuses every request.
Return<bool> PrimaryDevice::supportsAudioPatches() { return false; }

Return<void> PrimaryDevice::createAudioPatch(const hidl_vec<AudioPortConfig>& /*sources*/,
                                             const hidl_vec<AudioPortConfig>& /*sinks*/,
                                             createAudioPatch_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

Return<void> PrimaryDevice::updateAudioPatch(AudioPatchHandle previousPatch,
                                             const hidl_vec<AudioPortConfig>& /*sources*/,
                                             const hidl_vec<AudioPortConfig>& /*sinks*/,
                                             updateAudioPatch_cb _hidl_cb) {
  // The handle is echoed back with NOT_SUPPORTED, and unlike its neighbours this logs nothing.
  _hidl_cb(Result::NOT_SUPPORTED, previousPatch);
  return Void();
}

// Any handle is accepted, even though createAudioPatch never hands one out.
Return<Result> PrimaryDevice::releaseAudioPatch(AudioPatchHandle /*patch*/) { return Result::OK; }

Return<void> PrimaryDevice::getAudioPort(const AudioPort& port, getAudioPort_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  // The port the caller passed goes back unchanged.
  _hidl_cb(Result::NOT_SUPPORTED, port);
  return Void();
}

Return<Result> PrimaryDevice::setAudioPortConfig(const AudioPortConfig& /*config*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> PrimaryDevice::getHwAvSync(getHwAvSync_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, 0);
  return Void();
}

// The screen state is accepted and ignored.
Return<Result> PrimaryDevice::setScreenState(bool /*turnedOn*/) { return Result::OK; }

Return<void> PrimaryDevice::getParameters(const hidl_vec<ParameterValue>& /*context*/,
                                          const hidl_vec<hidl_string>& keys,
                                          getParameters_cb _hidl_cb) {
  // An empty key list asks for nothing, so it succeeds with no values. A single key of any name
  // refuses the whole call.
  if (keys.size() == 0) {
    _hidl_cb(Result::OK, {});
    return Void();
  }
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, {});
  return Void();
}

Return<Result> PrimaryDevice::setParameters(const hidl_vec<ParameterValue>& /*context*/,
                                            const hidl_vec<ParameterValue>& /*parameters*/) {
  // Every parameter is accepted and dropped, so getParameters can never answer one back.
  return Result::OK;
}

Return<void> PrimaryDevice::getMicrophones(getMicrophones_cb _hidl_cb) {
  // The list always holds exactly one microphone: the one util::getMicrophoneInfo returns.
  _hidl_cb(Result::OK, hidl_vec<MicrophoneInfo>{util::getMicrophoneInfo()});
  return Void();
}

Return<Result> PrimaryDevice::setConnectedState(const DeviceAddress& /*address*/,
                                                bool /*connected*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

// Open streams keep working: they hold their own references to the device.
Return<Result> PrimaryDevice::close() { return Result::OK; }

Return<Result> PrimaryDevice::addDeviceEffect(AudioPortHandle /*device*/, uint64_t /*effectId*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> PrimaryDevice::removeDeviceEffect(AudioPortHandle /*device*/,
                                                 uint64_t /*effectId*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

// The voice volume is accepted without any range check and is not stored.
Return<Result> PrimaryDevice::setVoiceVolume(float /*volume*/) { return Result::OK; }

Return<Result> PrimaryDevice::setMode(AudioMode mode) {
  // Compared unsigned, so negative values are refused with the too-large ones.
  if (static_cast<uint32_t>(mode) >= 4u) {
    AUDIO_LOG_FAILURE(Result::INVALID_ARGUMENTS);
    return Result::INVALID_ARGUMENTS;
  }
  // Modes 0 to 3 pass, while 4, or -1 (4294967295 as unsigned), are refused. An accepted mode is
  // not stored anywhere.
  return Result::OK;
}

Return<Result> PrimaryDevice::setBtScoHeadsetDebugName(const hidl_string& /*name*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> PrimaryDevice::getBtScoNrecEnabled(getBtScoNrecEnabled_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  // Unsupported getters still pass a value, false here, so the callback runs on every path.
  _hidl_cb(Result::NOT_SUPPORTED, false);
  return Void();
}

Return<Result> PrimaryDevice::setBtScoNrecEnabled(bool /*enabled*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> PrimaryDevice::getBtScoWidebandEnabled(getBtScoWidebandEnabled_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, false);
  return Void();
}

Return<Result> PrimaryDevice::setBtScoWidebandEnabled(bool /*enabled*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> PrimaryDevice::getBtHfpEnabled(getBtHfpEnabled_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, false);
  return Void();
}

Return<Result> PrimaryDevice::setBtHfpEnabled(bool /*enabled*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> PrimaryDevice::setBtHfpSampleRate(uint32_t /*sampleRateHz*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> PrimaryDevice::setBtHfpVolume(float /*volume*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> PrimaryDevice::getTtyMode(getTtyMode_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  // TtyMode::OFF is the value that accompanies the refusal.
  _hidl_cb(Result::NOT_SUPPORTED, TtyMode::OFF);
  return Void();
}

Return<Result> PrimaryDevice::setTtyMode(TtyMode /*mode*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<void> PrimaryDevice::getHacEnabled(getHacEnabled_cb _hidl_cb) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  _hidl_cb(Result::NOT_SUPPORTED, false);
  return Void();
}

Return<Result> PrimaryDevice::setHacEnabled(bool /*enabled*/) {
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

Return<Result> PrimaryDevice::updateRotation(Rotation /*rotation*/) {
  // Rotation is refused like the other unsupported settings above.
  AUDIO_LOG_FAILURE(Result::NOT_SUPPORTED);
  return Result::NOT_SUPPORTED;
}

}  // namespace android::hardware::audio::V6_0::implementation
