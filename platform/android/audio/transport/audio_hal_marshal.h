#pragma once

// How the audio HAL's structures with strings, vectors or handles travel between processes; the
// plain ones go byte for byte.

#include <android/hardware/audio/6.0/types.h>
#include <android/hardware/audio/common/6.0/types.h>
#include <hidl/HidlRemote.h>

namespace android::hardware::audio::common::V6_0 {

void writeValue(Parcel& p, const AudioPort& v);
bool readValue(Parcel& p, AudioPort* v);
void writeValue(Parcel& p, const SourceMetadata& v);
bool readValue(Parcel& p, SourceMetadata* v);
void writeValue(Parcel& p, const SinkMetadata& v);
bool readValue(Parcel& p, SinkMetadata* v);

}  // namespace android::hardware::audio::common::V6_0

namespace android::hardware::audio::V6_0 {

void writeValue(Parcel& p, const DeviceAddress& v);
bool readValue(Parcel& p, DeviceAddress* v);
void writeValue(Parcel& p, const ParameterValue& v);
bool readValue(Parcel& p, ParameterValue* v);
void writeValue(Parcel& p, const MicrophoneInfo& v);
bool readValue(Parcel& p, MicrophoneInfo* v);
void writeValue(Parcel& p, const MmapBufferInfo& v);
bool readValue(Parcel& p, MmapBufferInfo* v);

}  // namespace android::hardware::audio::V6_0
