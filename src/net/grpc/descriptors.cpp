#include "net/grpc/descriptors.h"

#include <algorithm>
#include <filesystem>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "core/bounded_read.h"
#include "core/error.h"
#include "fs_guard/nul_path.h"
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

// How deep brackets may nest in a .proto file: messages in messages, option
// values in braces, lists. libprotobuf's parser recurses once per level and
// sets no bound of its own, so a file nested thousands of levels deep would
// end the process; no file written by hand comes near this.
constexpr int kMaxNesting = 100;

class CompileErrors : public pb::compiler::MultiFileErrorCollector {
public:
    void AddError(const std::string& file, int line, int column, const std::string& message) override {
        // The compiler's own note on a file we refused to open says nothing new.
        if (line < 0 && file == refused_) return;
        if (!text.empty()) text += "\n";
        text += file;
        if (line >= 0) text += ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1);
        text += ": " + message;
    }
    void refuse(const std::string& file, int line, int column, const std::string& message) {
        AddError(file, line, column, message);
        refused_ = file;
    }
    std::string text;

private:
    std::string refused_;
};

class QuietTokenErrors : public pb::io::ErrorCollector {
public:
    // The parser proper reports these; the nesting scan only counts brackets.
    void AddError(int, int, const std::string&) override {}
};

// Where a file's brackets first nest deeper than kMaxNesting, found with the
// compiler's own tokenizer, so that brackets in strings and comments do not
// count. One pass, nothing kept.
std::optional<std::pair<int, int>> too_deep_at(pb::io::ZeroCopyInputStream& input) {
    QuietTokenErrors quiet;
    pb::io::Tokenizer tokenizer(&input, &quiet);
    int depth = 0;
    while (tokenizer.Next()) {
        const auto& token = tokenizer.current();
        if (token.type != pb::io::Tokenizer::TYPE_SYMBOL || token.text.size() != 1) continue;
        switch (token.text[0]) {
        case '{':
        case '<':
        case '[':
            if (++depth > kMaxNesting) return std::pair{token.line, token.column};
            break;
        case '}':
        case '>':
        case ']':
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return std::nullopt;
}

// Imports are looked up in the picked file's folder first; the well-known
// types that the compiler ships are served from the definitions compiled
// into libprotobuf, so they need no file on disk. Every file from disk is
// scanned for its nesting before the parser sees it.
// The user's .proto files and their imports below one folder. Each file is
// read by our bounded opener and handed to the compiler as bytes: a FIFO or
// a device among them is refused at once instead of holding the call.
class ImportTree : public pb::compiler::SourceTree {
public:
    ImportTree(const std::string& root, CompileErrors& errors) : root_(root), errors_(errors) {}

    pb::io::ZeroCopyInputStream* Open(const std::string& name) override {
        if (const std::string* text = read_source(name)) {
            pb::io::ArrayInputStream scan(text->data(), static_cast<int>(text->size()));
            if (auto at = too_deep_at(scan)) {
                errors_.refuse(name, at->first, at->second,
                               "nesting deeper than " + std::to_string(kMaxNesting) + " levels");
                last_error_ = "refused";
                return nullptr;
            }
            return new pb::io::ArrayInputStream(text->data(), static_cast<int>(text->size()));
        }
        if (std::find(kWellKnownFiles.begin(), kWellKnownFiles.end(), name) == kWellKnownFiles.end()) return nullptr;
        const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
        if (!file) return nullptr;
        const std::string& text = texts_.emplace(name, file->DebugString()).first->second;
        return new pb::io::ArrayInputStream(text.data(), static_cast<int>(text.size()));
    }

    std::string GetLastErrorMessage() override { return last_error_; }

private:
    // A proto file is source text; none is near this size.
    static constexpr std::size_t kSourceLimit = 16 * 1024 * 1024;

    // The file's bytes, kept for the compiler's streams; nullptr with
    // last_error_ set when it is not there or is refused. Names are the
    // compiler's own: relative, "/"-separated, no "." or ".." components.
    const std::string* read_source(const std::string& name) {
        last_error_ = "File not found.";
        if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return nullptr;
        for (const auto& part : std::filesystem::path(name)) {
            if (part == "." || part == ".." || part.empty()) return nullptr;
        }
        if (auto kept = texts_.find(name); kept != texts_.end()) return &kept->second;
        const std::string path = root_.empty() ? name : (root_ == "/" ? "/" + name : root_ + "/" + name);
        try {
            std::string bytes = read_bounded_file(path, kSourceLimit, FileLinks::Follow);
            return &(texts_[name] = std::move(bytes));
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::no_such_file_or_directory) last_error_ = e.code().message();
            return nullptr;
        } catch (const Error& e) {
            last_error_ = e.text();
            return nullptr;
        }
    }

    std::string root_;
    CompileErrors& errors_;
    std::map<std::string, std::string> texts_;  // files served; streams point into them
    std::string last_error_;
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

// Dependencies before the files that import them, each file once. A loop of
// its own rather than recursion: an import chain is as long as the user's
// files make it.
std::vector<const pb::FileDescriptor*> in_dependency_order(const pb::FileDescriptor* root) {
    std::vector<const pb::FileDescriptor*> out;
    std::set<const pb::FileDescriptor*> seen{root};
    std::vector<std::pair<const pb::FileDescriptor*, int>> stack{{root, 0}};  // file, next dependency
    while (!stack.empty()) {
        auto& [file, next] = stack.back();
        if (next < file->dependency_count()) {
            const pb::FileDescriptor* dependency = file->dependency(next++);
            if (seen.insert(dependency).second) stack.emplace_back(dependency, 0);
        } else {
            out.push_back(file);
            stack.pop_back();
        }
    }
    return out;
}

}  // namespace

bool ProtoPool::add(const pb::FileDescriptorProto& file, std::string* problem) {
    BuildErrors errors;
    const bool known = pool->FindFileByName(file.name()) != nullptr;
    const pb::FileDescriptor* built = pool->BuildFileCollectingErrors(file, &errors);
    if (!built) {
        if (problem) *problem = errors.text;
        return false;
    }
    if (!known) files.push_back(built->name());
    return true;
}

const pb::ServiceDescriptor* ProtoPool::find_service(std::string_view full_name) const {
    return pool->FindServiceByName(std::string(full_name));
}

ProtoPool compile_proto_file(std::string_view path) {
    std::string text(path);
    std::string root;
    std::string name = text;
    if (auto slash = text.rfind('/'); slash != std::string::npos) {
        root = slash == 0 ? "/" : text.substr(0, slash);
        name = text.substr(slash + 1);
    }
    CompileErrors errors;
    ImportTree tree(root, errors);
    pb::compiler::Importer importer(&tree, &errors);
    const pb::FileDescriptor* file = importer.Import(name);
    if (!file) {
        std::string message = errors.text.empty() ? name + ": File not found." : errors.text;
        throw Error("Failed to compile .proto file: " + message);
    }

    ProtoPool result;
    for (const auto* f : in_dependency_order(file)) {
        pb::FileDescriptorProto proto;
        f->CopyTo(&proto);
        std::string problem;
        if (!result.add(proto, &problem)) throw Error("Failed to build descriptor pool: " + problem);
    }
    return result;
}

ProtoPool compile_user_proto_file(std::string_view path, const std::vector<std::filesystem::path>& own_dirs) {
    fs_guard::refuse_nul_in_path(path);
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (!ec) {
        for (const auto& root : own_dirs) {
            if (fs_guard::path_is_within(canonical, root))
                throw Error("app_owned: Zolvet's own data files cannot be opened or edited from here");
        }
    }
    return compile_proto_file(path);
}

}  // namespace zolvet::grpc_client
