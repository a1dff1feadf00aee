// libpq's keyword and value arrays for a connection's parameters, as
// PQconnectdbParams and PQconnectStartParams take them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/c_text.h"
#include "db/common/server_config.h"

namespace zolvet::db_postgres {

// Both arrays end with a null and point into `parameters`, which must
// outlive them.
struct ConnectParams {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
};

inline ConnectParams connect_params(const std::vector<std::pair<std::string, std::string>>& parameters) {
    ConnectParams out;
    for (const auto& [key, value] : parameters) {
        out.keywords.push_back(c_text(key, "connection parameter"));
        out.values.push_back(db_common::config_c_text(value, key));
    }
    out.keywords.push_back(nullptr);
    out.values.push_back(nullptr);
    return out;
}

}  // namespace zolvet::db_postgres
