// Where the application gets its collector client from. The installed
// application loads it from the upload module beside its executable at its
// first upload (or Test Connection), so that a run which never uploads maps
// neither the client nor Qt Network; tests and tools link it in
// (hec_upload/linked). Whoever links standardMonitorServices() links one of
// the two (hec_upload/loader or hec_upload/linked).
#pragma once

#include "Tavro/engine/monitor_services.h"

namespace tavro::engine {

using UploadClientMade = std::variant<std::shared_ptr<UploadClient>, storage::HECError>;

// Called once at the start of an application run: holds on to the upload
// module of this very installation.
void prepareUploadSource();

// The collector client of a configuration, or the refusal; a module that
// cannot be loaded gives a transport error that says why. Any thread.
UploadClientMade makeStandardUploadClient(const model::MonitorConfig& config);

}  // namespace tavro::engine
