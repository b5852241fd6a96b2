/*
 * Writes and reads the audio structs that hold strings, vectors, handles or a union, one field at
 * a time in declaration order, handing each field to the writeValue or readValue overload for its
 * type. A reader must consume fields in exactly the order the writer produced them, because the
 * parcel carries no field names. Each read is chained with &&, so it returns false at the first
 * field that fails and leaves the later fields as they were.
 */
#include "audio_hal_marshal.h"

namespace android::hardware::audio::common::V6_0 {

using ::android::hardware::readValue;
using ::android::hardware::writeValue;

// Declaring writeValue and readValue in this namespace hides the outer generic overloads from
// unqualified calls. The using-declarations above bring them back, so fields such as id, name and
// the vectors still resolve, while struct-typed fields go to their own overloads.
void writeValue(Parcel& p, const AudioPort& v) {
  writeValue(p, v.id);
  writeValue(p, v.role);
  writeValue(p, v.name);
  writeValue(p, v.sampleRates);
  writeValue(p, v.channelMasks);
  writeValue(p, v.formats);
  writeValue(p, v.gains);
  writeValue(p, v.activeConfig);
  writeValue(p, v.type);
}

bool readValue(Parcel& p, AudioPort* v) {
  return readValue(p, &v->id) && readValue(p, &v->role) && readValue(p, &v->name) &&
         readValue(p, &v->sampleRates) && readValue(p, &v->channelMasks) &&
         readValue(p, &v->formats) && readValue(p, &v->gains) && readValue(p, &v->activeConfig) &&
         readValue(p, &v->type);
}

void writeValue(Parcel& p, const SourceMetadata& v) { writeValue(p, v.tracks); }
bool readValue(Parcel& p, SourceMetadata* v) { return readValue(p, &v->tracks); }
void writeValue(Parcel& p, const SinkMetadata& v) { writeValue(p, v.tracks); }
bool readValue(Parcel& p, SinkMetadata* v) { return readValue(p, &v->tracks); }

}  // namespace android::hardware::audio::common::V6_0

namespace android::hardware::audio::V6_0 {

using ::android::hardware::readValue;
using ::android::hardware::writeValue;

void writeValue(Parcel& p, const DeviceAddress& v) {
  writeValue(p, v.device);
  // The union is sent as its raw sizeof(address) bytes, so whichever of mac, ipv4 or alsa is in
  // use arrives intact without the writer knowing which one it is. This matches the byte-wise
  // comparison in operator==.
  p.writeBytes(&v.address, sizeof(v.address));
  writeValue(p, v.busAddress);
  writeValue(p, v.rmAddress);
}

// If readBytes fails, for example because the parcel is too short, the chain stops before either
// string is read.
bool readValue(Parcel& p, DeviceAddress* v) {
  return readValue(p, &v->device) && p.readBytes(&v->address, sizeof(v->address)) &&
         readValue(p, &v->busAddress) && readValue(p, &v->rmAddress);
}

void writeValue(Parcel& p, const ParameterValue& v) {
  writeValue(p, v.key);
  writeValue(p, v.value);
}

bool readValue(Parcel& p, ParameterValue* v) {
  return readValue(p, &v->key) && readValue(p, &v->value);
}

void writeValue(Parcel& p, const MicrophoneInfo& v) {
  writeValue(p, v.deviceId);
  // deviceAddress goes through the DeviceAddress overload above, so its union is carried as raw
  // bytes here as well.
  writeValue(p, v.deviceAddress);
  writeValue(p, v.channelMapping);
  writeValue(p, v.location);
  writeValue(p, v.group);
  writeValue(p, v.indexInTheGroup);
  writeValue(p, v.sensitivity);
  writeValue(p, v.maxSpl);
  writeValue(p, v.minSpl);
  writeValue(p, v.directionality);
  writeValue(p, v.frequencyResponse);
  writeValue(p, v.position);
  writeValue(p, v.orientation);
}

bool readValue(Parcel& p, MicrophoneInfo* v) {
  return readValue(p, &v->deviceId) && readValue(p, &v->deviceAddress) &&
         readValue(p, &v->channelMapping) && readValue(p, &v->location) &&
         readValue(p, &v->group) && readValue(p, &v->indexInTheGroup) &&
         readValue(p, &v->sensitivity) && readValue(p, &v->maxSpl) && readValue(p, &v->minSpl) &&
         readValue(p, &v->directionality) && readValue(p, &v->frequencyResponse) &&
         readValue(p, &v->position) && readValue(p, &v->orientation);
}

// sharedMemory is written first, ahead of the sizes and flags, and readValue below takes it back
// in that same position.
void writeValue(Parcel& p, const MmapBufferInfo& v) {
  writeValue(p, v.sharedMemory);
  writeValue(p, v.bufferSizeFrames);
  writeValue(p, v.burstSizeFrames);
  writeValue(p, v.flags);
}

bool readValue(Parcel& p, MmapBufferInfo* v) {
  return readValue(p, &v->sharedMemory) && readValue(p, &v->bufferSizeFrames) &&
         readValue(p, &v->burstSizeFrames) && readValue(p, &v->flags);
}

}  // namespace android::hardware::audio::V6_0
