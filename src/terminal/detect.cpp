/*
 * Looks up each given program name with resolve_program_path and reports the results as JSON in
 * the order given, so a repeated name gets an entry each time. Names beyond the limit are left out
 * without an error.
 */
#include "terminal/detect.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/utf8.h"

namespace zolvet::terminal {

Json detect_programs(const std::vector<std::string>& names, const ProgramSearch& search) {
    Json out = Json::array();
    std::size_t count = std::min(names.size(), kMaxDetectedNames);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = names[i];
        Json entry = Json::object();
        entry["name"] = name;
        if (auto found = resolve_program_path(name, search)) {
            entry["path"] = utf8_lossy(found->path);
            entry["via"] = found->via;
        } else {
            entry["path"] = nullptr;
            entry["via"] = nullptr;
            // A bare name is not tested, since stat would look for it in the working directory.
            if (name.find('/') != std::string::npos) {
                // Without its trailing slashes "/opt/Tool.app//" ends in ".app" and is reported as
                // "app"; a name of slashes alone becomes empty and gets no "problem".
                std::string trimmed = name;
                while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
                struct stat st {};
                if (!trimmed.empty() && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    std::string lower = trimmed;
                    std::transform(lower.begin(), lower.end(), lower.begin(),
                                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
                    entry["problem"] = lower.ends_with(".app") ? "app" : "folder";
                }
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace zolvet::terminal
