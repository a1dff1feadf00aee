// A process-wide map from connection key ("<extension id>:<connection id>")
// to a pool handle, one per engine. The lock covers one map operation only,
// never the opening, pinging or closing of a pool. Any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::db_common {

// Joined as given: neither id is checked or escaped.
inline std::string connection_key(std::string_view extension_id, std::string_view conn_id) {
    std::string key;
    key.reserve(extension_id.size() + 1 + conn_id.size());
    key.append(extension_id).push_back(':');
    key.append(conn_id);
    return key;
}

template <class Handle>
class PoolRegistry {
public:
    std::optional<Handle> lookup(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

    // Answers the handle it replaced, if any.
    std::optional<Handle> insert(const std::string& key, Handle handle) {
        std::lock_guard<std::mutex> lock(mu_);
        retired_.erase(key);
        auto [it, inserted] = entries_.try_emplace(key, handle);
        if (inserted) return std::nullopt;
        Handle old = std::move(it->second);
        it->second = std::move(handle);
        return old;
    }

    std::optional<Handle> remove(const std::string& key) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        Handle old = std::move(it->second);
        entries_.erase(it);
        return old;
    }

    // Removes the entry when it still holds `handle`, and notes `reason` as
    // what a use of the key answers until a pool is stored under it again.
    std::optional<Handle> retire(const std::string& key, const Handle& handle, std::string reason) {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second != handle) return std::nullopt;
        Handle old = std::move(it->second);
        entries_.erase(it);
        retired_[key] = std::move(reason);
        return old;
    }

    // The failure of a use of a key without a pool: the reason it was
    // retired with, else "Not connected".
    std::string missing_text(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = retired_.find(key);
        return it == retired_.end() ? std::string("Not connected") : it->second;
    }

    // A snapshot of the keys that begin with `prefix`, byte for byte.
    std::vector<std::string> keys_with_prefix(std::string_view prefix) const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (auto it = entries_.lower_bound(std::string(prefix)); it != entries_.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0) break;
            out.push_back(it->first);
        }
        return out;
    }

private:
    mutable std::mutex mu_;  // guards entries_
    std::map<std::string, Handle> entries_;
    std::map<std::string, std::string> retired_;  // key -> why its pool went
};

}  // namespace zolvet::db_common
