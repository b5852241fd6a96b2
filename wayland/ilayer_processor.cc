/*
 * Supplies the empty defaults of the layer processor interface, so a processor overrides only the
 * steps it handles.
 */
#include "ilayer_processor.h"

#include "sub_surface.h"

namespace peloos {

ILayerProcessor::~ILayerProcessor() = default;
void ILayerProcessor::process(hwc_layer_1*) {}
void ILayerProcessor::processOverlay(hwc_layer_1*) {}
void ILayerProcessor::processBackground(hwc_layer_1*) {}
void ILayerProcessor::processDone() {}
void ILayerProcessor::release() {}

}  // namespace peloos
