// The installed application's collector client: the upload module beside its
// executable, loaded at the first upload.
#include "Tavro/engine/upload_source.h"

#include "platform/on_demand_module.h"

namespace tavro::engine {
namespace {

#ifdef TAVRO_UPLOAD_MODULE_NAME
constexpr const char* kUploadModuleName = TAVRO_UPLOAD_MODULE_NAME;
#else
constexpr const char* kUploadModuleName = "libtavro-upload.so";
#endif

using ClientMaker = void (*)(const model::MonitorConfig&, UploadClientMade&);

// Built on the first call and then shared, so preparing and making a client work on the same
// module object; initialising a local static is thread-safe.
platform::OnDemandModule& uploadModule() {
    static platform::OnDemandModule module(kUploadModuleName, "upload");
    return module;
}

}  // namespace

void prepareUploadSource() { uploadModule().prepare(); }

UploadClientMade makeStandardUploadClient(const model::MonitorConfig& config) {
    std::string error;
    // The compiler cannot check this cast: ClientMaker must keep the signature that
    // hec_upload_client.h declares for the extern "C" entry.
    auto make = reinterpret_cast<ClientMaker>(uploadModule().entry("tavro_upload_make_client", error));
    if (!make) return storage::HECError::transportError(storage::HECError::Transport::other, error);
    // The entry fills this through the reference; if it leaves it untouched, the caller gets an
    // invalid-response error.
    UploadClientMade made = storage::HECError::invalidResponse();
    make(config, made);
    return made;
}

}  // namespace tavro::engine
