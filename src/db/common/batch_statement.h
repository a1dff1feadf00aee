// One statement of a transactional batch, as the batch commands of every
// engine read it: {"sql": "...", "params": [...]} or ["sql"] / ["sql", [...]].
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "lib/args.h"

namespace zolvet::db_common {

struct BatchStatement {
    std::string sql;
    std::vector<Json> params;
};

}  // namespace zolvet::db_common

namespace zolvet::lib {

template <>
struct ArgDecoder<db_common::BatchStatement> {
    static db_common::BatchStatement decode(const Json& v) {
        db_common::BatchStatement out;
        if (v.is_array()) {
            if (v.empty() || v.size() > 2) {
                throw DecodeFailure(fmt::format("invalid length {}, expected one or two elements", v.size()));
            }
            out.sql = ArgDecoder<std::string>::decode(v[0]);
            if (v.size() == 2) out.params = ArgDecoder<std::vector<Json>>::decode(v[1]);
            return out;
        }
        RecordReader record(v, "struct BatchStatement");
        out.sql = record.required<std::string>("sql");
        // Present but null is refused like any other non-array.
        if (v.contains("params")) out.params = ArgDecoder<std::vector<Json>>::decode(v["params"]);
        return out;
    }
};

}  // namespace zolvet::lib
