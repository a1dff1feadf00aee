// A fresh account database file with the full schema, for the workspace
// store's tests.
#pragma once

#include <filesystem>
#include <memory>

#include "sync/db/boot.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync::testing {

inline std::unique_ptr<Connection> open_test_db(const std::filesystem::path& path) {
    return std::make_unique<Connection>(open_sync_connection(path));
}

}  // namespace zolvet::sync::testing
