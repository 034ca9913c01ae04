// The upload module's entry point, tavro_upload_make_client, comes from the
// collector client's archive; this keeps it in the module.
#include "Tavro/engine/hec_upload/hec_upload_client.h"

[[gnu::used]] static void (*const keepEntry)(const tavro::model::MonitorConfig&,
                                             tavro::engine::UploadClientMade&) = &tavro_upload_make_client;
