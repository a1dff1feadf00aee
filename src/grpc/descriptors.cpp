/*
 * Turns .proto sources or ready-made descriptor messages into a ProtoPool. For a source file,
 * ImportTree feeds the protobuf importer, CompileErrors gathers its complaints, and the resulting
 * descriptors are copied one by one, imports first, through ProtoPool::add. The copies are needed
 * because the importer's own descriptors die with it when compile_proto_file returns.
 */
#include "grpc/descriptors.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "core/error.h"
#include "fs_guard/path_compare.h"

namespace zolvet::grpc_client {
namespace {

namespace pb = google::protobuf;

constexpr std::array<std::string_view, 11> kWellKnownFiles = {
    "google/protobuf/any.proto",         "google/protobuf/api.proto",        "google/protobuf/descriptor.proto",
    "google/protobuf/duration.proto",    "google/protobuf/empty.proto",      "google/protobuf/field_mask.proto",
    "google/protobuf/source_context.proto", "google/protobuf/struct.proto",  "google/protobuf/timestamp.proto",
    "google/protobuf/type.proto",        "google/protobuf/wrappers.proto",
};

// Imports are looked up in the picked file's folder first; the well-known
// types that the compiler ships are served from the definitions compiled
// into libprotobuf, so they need no file on disk.
class ImportTree : public pb::compiler::SourceTree {
public:
    // The empty virtual prefix maps every import onto the root, so "common/id.proto" is opened as
    // root/common/id.proto.
    explicit ImportTree(const std::string& root) { disk_.MapPath("", root); }

    pb::io::ZeroCopyInputStream* Open(const std::string& name) override {
        // The disk is asked first, so a copy of a well-known file beside the picked one takes
        // precedence over the built-in definition.
        if (auto* stream = disk_.Open(name)) return stream;
        last_error_ = disk_.GetLastErrorMessage();
        if (std::find(kWellKnownFiles.begin(), kWellKnownFiles.end(), name) == kWellKnownFiles.end()) return nullptr;
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
        if (!file) return nullptr;
        // The stream reads this text without copying it. Map entries keep their address as others
        // are added, and a second open of the same name reuses the stored text, so earlier streams
        // stay valid while the tree lives.
        const std::string& text = texts_.emplace(name, file->DebugString()).first->second;
        return new pb::io::ArrayInputStream(text.data(), static_cast<int>(text.size()));
    }

    std::string GetLastErrorMessage() override { return last_error_; }

private:
    pb::compiler::DiskSourceTree disk_;
    std::map<std::string, std::string> texts_;  // served well-known files; streams point into them
    std::string last_error_;
};

class CompileErrors : public pb::compiler::MultiFileErrorCollector {
public:
    void AddError(const std::string& file, int line, int column, const std::string& message) override {
        if (!text.empty()) text += "\n";
        text += file;
        if (line >= 0) text += ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1);
        text += ": " + message;
    }
    std::string text;
};

class BuildErrors : public pb::DescriptorPool::ErrorCollector {
public:
    void AddError(const std::string& file, const std::string& element, const pb::Message*, ErrorLocation,
                  const std::string& message) override {
        if (!text.empty()) text += "\n";
        text += file + ": " + (element.empty() ? "" : element + ": ") + message;
    }
    std::string text;
};

// Dependencies before the files that import them.
void collect_in_dependency_order(const pb::FileDescriptor* file, std::set<std::string>& seen,
                                 std::vector<const pb::FileDescriptor*>& out) {
    // Marking the name before descending lists a file once however many others import it: if a
    // imports b and c, and both import d, the order is d, b, c, a.
    if (!seen.insert(file->name()).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) collect_in_dependency_order(file->dependency(i), seen, out);
    out.push_back(file);
}

}  // namespace

// Gives false when the file cannot be built, for instance because an import is not in the pool
// yet, and the caller may try again later. The reason is written only if `problem` is not null.
bool ProtoPool::add(const pb::FileDescriptorProto& file, std::string* problem) {
    BuildErrors errors;
    const pb::FileDescriptor* built = pool->BuildFileCollectingErrors(file, &errors);
    if (!built) {
        if (problem) *problem = errors.text;
        return false;
    }
    // Building an identical file again succeeds and returns the descriptor already there, so the
    // name must be checked to keep `files` free of duplicates.
    if (std::find(files.begin(), files.end(), built->name()) == files.end()) files.push_back(built->name());
    return true;
}

const pb::ServiceDescriptor* ProtoPool::find_service(std::string_view full_name) const {
    return pool->FindServiceByName(std::string(full_name));
}

ProtoPool compile_proto_file(std::string_view path) {
    std::string text(path);
    std::string root;
    std::string name = text;
    // "/srv/api/pet.proto" splits into root "/srv/api" and name "pet.proto"; "/pet.proto" keeps
    // "/" as its root, and a bare name leaves the root empty, which means the current directory.
    if (auto slash = text.rfind('/'); slash != std::string::npos) {
        root = slash == 0 ? "/" : text.substr(0, slash);
        name = text.substr(slash + 1);
    }
    ImportTree tree(root);
    CompileErrors errors;
    pb::compiler::Importer importer(&tree, &errors);
    const pb::FileDescriptor* file = importer.Import(name);
    if (!file) {
        std::string message = errors.text.empty() ? name + ": File not found." : errors.text;
        throw Error("Failed to compile .proto file: " + message);
    }

    std::set<std::string> seen;
    std::vector<const pb::FileDescriptor*> ordered;
    collect_in_dependency_order(file, seen, ordered);
    ProtoPool result;
    for (const auto* f : ordered) {
        pb::FileDescriptorProto proto;
        f->CopyTo(&proto);
        std::string problem;
        if (!result.add(proto, &problem)) throw Error("Failed to build descriptor pool: " + problem);
    }
    return result;
}

ProtoPool compile_user_proto_file(std::string_view path, const std::vector<std::filesystem::path>& own_dirs) {
    std::error_code ec;
    // Own folders are compared with the resolved path, so a symlink or ".." leading into one
    // counts as being inside it.
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (!ec) {
        for (const auto& root : own_dirs) {
            if (fs_guard::path_is_within(canonical, root))
                throw Error("app_owned: Zolvet's own data files cannot be opened or edited from here");
        }
    }
    // The path goes on as given, not resolved, so the imports of a symlinked file are looked up
    // beside the link.
    return compile_proto_file(path);
}

}  // namespace zolvet::grpc_client
