// What the cloud service answers vault sync: the "meta" answer that the
// enrolment and the cold start read (with the meta payload and key block it
// carries), and the rows of the re-encryption sweep's stale listing. Bytes
// in, a value or one of our errors out, never a crash or a foreign exception.
#include "core/error.h"
#include "core/json.h"
#include "fuzz/fuzz.h"
#include "sync/engine/wire_records.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/wire.h"
#include "vault/sync/cloud_meta.h"
#include "vault/sync/sweep.h"

namespace v = zolvet::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zolvet::fuzz::as_text(data, size);
    zolvet::Json reply;
    try {
        reply = zolvet::sync::decode_json_document(text);
    } catch (const zolvet::sync::WireDecodeError&) {
        return 0;
    }
    v::CloudMetaAnswer answer = v::read_cloud_meta_answer(reply);
    try {
        v::check_cloud_meta_before_enrol(reply, "0191d3a4-5b6c-4d8e-9f00-112233445566");
    } catch (const zolvet::Error&) {
    }
    if (answer.payload) {
        (void)zolvet::vault_core::blob_version_is_newer(true, *answer.payload);
        try {
            zolvet::vault_core::MetaPayload payload = zolvet::vault_core::parse_vault_meta_payload(*answer.payload);
            (void)zolvet::vault_core::parse_vault_kdf(payload.kdf);
        } catch (const zolvet::Error&) {
        } catch (const zolvet::vault_core::KdfError&) {
        }
    }
    if (reply.is_object()) {
        auto rows = reply.find("rows");
        if (rows != reply.end() && rows->is_array()) {
            for (const zolvet::Json& row : *rows) {
                std::optional<v::StaleRecord> record = v::read_stale_record(row);
                FUZZ_CHECK(!record || record->uid != "__meta__");
            }
        }
    }
    return 0;
}
