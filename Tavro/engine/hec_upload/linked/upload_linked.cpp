// Tests and tools: the collector client linked in.
#include "Tavro/engine/hec_upload/hec_upload_client.h"

namespace tavro::engine {

void prepareUploadSource() {}

UploadClientMade makeStandardUploadClient(const model::MonitorConfig& config) { return makeHECUploadClient(config); }

}  // namespace tavro::engine
