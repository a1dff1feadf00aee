// A recursive watch on one folder: every change below it (links are not
// followed) is reported by its path relative to the folder, "" for the
// folder itself (also when changes were lost: look at the whole tree).
// Reports arrive on the io_context's threads, one at a time. The pace of
// changes is set by other programs: with a reader of the reports given, the
// watch reads no further changes while that reader has no room; the kernel
// keeps them meanwhile (repeats of a change folded into one), and past its
// queue the reader gets one report of the whole tree.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/emitter.h"

namespace zolvet::platform {

class DirWatchError : public std::runtime_error {
public:
    enum class Kind { create, watch };
    DirWatchError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class DirWatcher {
public:
    using Report = std::function<void(const std::string& relative)>;

    // Watches `root` and every folder below it. Throws DirWatchError when
    // the facility cannot be created or a folder cannot be watched (the
    // text names the folder and the reason); nothing stays watched then.
    static std::unique_ptr<DirWatcher> start(boost::asio::io_context& io, const std::string& root, Report report,
                                             Emitter* reader = nullptr);

    // Stops the reading task and waits until it has closed its descriptor;
    // no report arrives after that.
    virtual ~DirWatcher() = default;

protected:
    DirWatcher() = default;
};

}  // namespace zolvet::platform
