/*
 * Adapts the Splunk client, whose calls return futures, to the upload interface the monitor works
 * with. Configuration goes in at the factory functions, which return either a wrapped client or
 * the error that refused it; batches then go through the wrapper, either waited for on the spot or
 * handed back as pending.
 */
#include "Tavro/engine/hec_upload/hec_upload_client.h"

#include "Tavro/storage/hec/splunk_hec_client.h"

namespace tavro::engine {

namespace {

// The collector client on its own network thread; the monitor calls it from
// worker threads and waits for each answer there.
class HECUploadClient : public UploadClient {
public:
    explicit HECUploadClient(std::shared_ptr<storage::SplunkHECClient> client) : client_(std::move(client)) {}

    // Blocks the calling thread until the answer is there; startBatch returns without waiting for
    // it.
    storage::BatchResult sendBatch(const storage::HECEvents& events) override {
        return client_->sendBatch(events).result();
    }
    PendingBatch startBatch(const storage::HECEvents& events) override {
        return pending(client_->sendBatch(events));
    }
    PendingBatch startSharedBatch(std::shared_ptr<const storage::HECEvents> events) override {
        return pending(client_->sendBatch(std::move(events)));
    }
    storage::ConnectionResult testConnection() override { return client_->testConnection().result(); }
    void close() override { client_->close(); }

private:
    // Both functions hold copies of one future and so see the same result. The first blocks until
    // it is ready, the second only asks whether it is.
    static PendingBatch pending(QFuture<storage::BatchResult> future) {
        return PendingBatch([future]() mutable { return future.result(); }, [future] { return future.isFinished(); });
    }
    std::shared_ptr<storage::SplunkHECClient> client_;
};

}  // namespace

std::shared_ptr<UploadClient> uploadClientOf(std::shared_ptr<storage::SplunkHECClient> client) {
    return std::make_shared<HECUploadClient>(std::move(client));
}

UploadClientMade makeHECUploadClient(const model::MonitorConfig& c) {
    auto made = storage::SplunkHECClient::create(c.hecEndpoint, c.hecToken, c.splunkIndex, c.sourcetype, c.verifySSL);
    // A refused configuration returns the error itself, and no wrapper is made.
    if (auto* refused = std::get_if<storage::HECError>(&made)) return *refused;
    return uploadClientOf(std::get<std::shared_ptr<storage::SplunkHECClient>>(std::move(made)));
}

}  // namespace tavro::engine

// C linkage gives this entry point an unmangled name. The result, client or error, replaces
// whatever the caller's object held.
extern "C" void tavro_upload_make_client(const tavro::model::MonitorConfig& config,
                                         tavro::engine::UploadClientMade& made) {
    made = tavro::engine::makeHECUploadClient(config);
}
