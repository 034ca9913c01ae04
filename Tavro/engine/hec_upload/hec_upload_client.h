// The upload road's view of the HTTP Event Collector's client.
#pragma once

#include "Tavro/engine/upload_source.h"

namespace tavro::storage {
class SplunkHECClient;
}

namespace tavro::engine {

// A collector client as the upload road sees it: its requests from worker threads.
std::shared_ptr<UploadClient> uploadClientOf(std::shared_ptr<storage::SplunkHECClient> client);

// The client of a configuration's endpoint, token, index and sourcetype, or the refusal.
UploadClientMade makeHECUploadClient(const model::MonitorConfig& config);

}  // namespace tavro::engine

// The upload module's entry point (also linked in where the client is).
extern "C" void tavro_upload_make_client(const tavro::model::MonitorConfig& config,
                                         tavro::engine::UploadClientMade& made);
