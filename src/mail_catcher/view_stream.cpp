#include "mail_catcher/view_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

// The GObject type sits outside the namespace: G_DEFINE_TYPE declares
// file-level functions by the type's name.
extern "C" {

struct ZolvetViewStream {
    GMimeStream parent;
    const char* data;  // borrowed
    gint64 size;
    gboolean closed;
};

struct ZolvetViewStreamClass {
    GMimeStreamClass parent_class;
};

struct ZolvetStringSink {
    GMimeStream parent;
    std::string* out;  // borrowed
};

struct ZolvetStringSinkClass {
    GMimeStreamClass parent_class;
};

}  // extern "C"

G_DEFINE_TYPE(ZolvetViewStream, zolvet_view_stream, GMIME_TYPE_STREAM)
G_DEFINE_TYPE(ZolvetStringSink, zolvet_string_sink, GMIME_TYPE_STREAM)

namespace {

ZolvetViewStream* view_of(GMimeStream* stream) { return reinterpret_cast<ZolvetViewStream*>(stream); }

// Where reading stops: the stream's bound, never past the bytes (a
// substream may have been asked for more than there is).
gint64 end_of(GMimeStream* stream) {
    gint64 size = view_of(stream)->size;
    return stream->bound_end < 0 ? size : std::min(stream->bound_end, size);
}

ssize_t view_read(GMimeStream* stream, char* buf, size_t len) {
    ZolvetViewStream* view = view_of(stream);
    if (view->closed) {
        errno = EBADF;
        return -1;
    }
    gint64 end = end_of(stream);
    if (stream->position < 0 || stream->position >= end) return 0;
    auto n = static_cast<size_t>(std::min<gint64>(end - stream->position, static_cast<gint64>(len)));
    std::memcpy(buf, view->data + stream->position, n);
    stream->position += static_cast<gint64>(n);
    return static_cast<ssize_t>(n);
}

ssize_t view_write(GMimeStream*, const char*, size_t) {
    errno = EBADF;
    return -1;
}

int view_flush(GMimeStream*) { return 0; }

int view_close(GMimeStream* stream) {
    view_of(stream)->closed = TRUE;
    return 0;
}

gboolean view_eos(GMimeStream* stream) { return view_of(stream)->closed || stream->position >= end_of(stream); }

int view_reset(GMimeStream* stream) {
    if (view_of(stream)->closed) {
        errno = EBADF;
        return -1;
    }
    return 0;  // the caller moves the position back to the bound's start
}

gint64 view_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
    if (view_of(stream)->closed) {
        errno = EBADF;
        return -1;
    }
    gint64 end = end_of(stream);
    gint64 real = stream->position;
    switch (whence) {
        case GMIME_STREAM_SEEK_SET: real = offset; break;
        case GMIME_STREAM_SEEK_CUR: real = stream->position + offset; break;
        case GMIME_STREAM_SEEK_END: real = end + offset; break;
    }
    // Nothing to grow into: a read-only view ends where its bytes end.
    if (real < stream->bound_start || real > end) {
        errno = EINVAL;
        return -1;
    }
    stream->position = real;
    return real;
}

gint64 view_tell(GMimeStream* stream) { return stream->position; }

gint64 view_length(GMimeStream* stream) { return std::max<gint64>(end_of(stream) - stream->bound_start, 0); }

GMimeStream* view_substream(GMimeStream* stream, gint64 start, gint64 end) {
    auto* sub = static_cast<ZolvetViewStream*>(g_object_new(zolvet_view_stream_get_type(), nullptr));
    sub->data = view_of(stream)->data;
    // A part of a part never reaches past the outer part's end.
    sub->size = end_of(stream);
    // The caller (g_mime_stream_substream) makes the new stream hold a
    // reference to this one.
    g_mime_stream_construct(GMIME_STREAM(sub), start, end);
    return GMIME_STREAM(sub);
}

// The sink: writes append, nothing can be read back, and its length is
// what was written.
std::string& sink_of(GMimeStream* stream) { return *reinterpret_cast<ZolvetStringSink*>(stream)->out; }

ssize_t sink_read(GMimeStream*, char*, size_t) {
    errno = EBADF;
    return -1;
}

ssize_t sink_write(GMimeStream* stream, const char* buf, size_t len) {
    // No exception may cross GMime's C frames: a failed append is a failed write.
    try {
        sink_of(stream).append(buf, len);
    } catch (const std::exception&) {
        errno = ENOMEM;
        return -1;
    }
    stream->position += static_cast<gint64>(len);
    return static_cast<ssize_t>(len);
}

int sink_flush(GMimeStream*) { return 0; }
int sink_close(GMimeStream*) { return 0; }
gboolean sink_eos(GMimeStream*) { return TRUE; }
int sink_reset(GMimeStream*) { return 0; }

gint64 sink_seek(GMimeStream*, gint64, GMimeSeekWhence) {
    errno = ESPIPE;
    return -1;
}

gint64 sink_tell(GMimeStream* stream) { return stream->position; }
gint64 sink_length(GMimeStream* stream) { return static_cast<gint64>(sink_of(stream).size()); }
GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

}  // namespace

static void zolvet_string_sink_class_init(ZolvetStringSinkClass* klass) {
    GMimeStreamClass* stream_class = GMIME_STREAM_CLASS(klass);
    stream_class->read = sink_read;
    stream_class->write = sink_write;
    stream_class->flush = sink_flush;
    stream_class->close = sink_close;
    stream_class->eos = sink_eos;
    stream_class->reset = sink_reset;
    stream_class->seek = sink_seek;
    stream_class->tell = sink_tell;
    stream_class->length = sink_length;
    stream_class->substream = sink_substream;
}

static void zolvet_string_sink_init(ZolvetStringSink* sink) { sink->out = nullptr; }

static void zolvet_view_stream_class_init(ZolvetViewStreamClass* klass) {
    GMimeStreamClass* stream_class = GMIME_STREAM_CLASS(klass);
    stream_class->read = view_read;
    stream_class->write = view_write;
    stream_class->flush = view_flush;
    stream_class->close = view_close;
    stream_class->eos = view_eos;
    stream_class->reset = view_reset;
    stream_class->seek = view_seek;
    stream_class->tell = view_tell;
    stream_class->length = view_length;
    stream_class->substream = view_substream;
}

static void zolvet_view_stream_init(ZolvetViewStream* view) {
    view->data = "";
    view->size = 0;
    view->closed = FALSE;
}

namespace zolvet::mail_catcher {

GMimeStream* new_view_stream(std::string_view bytes) {
    auto* view = static_cast<ZolvetViewStream*>(g_object_new(zolvet_view_stream_get_type(), nullptr));
    view->data = bytes.data() ? bytes.data() : "";
    view->size = static_cast<gint64>(bytes.size());
    g_mime_stream_construct(GMIME_STREAM(view), 0, -1);
    return GMIME_STREAM(view);
}

}  // namespace zolvet::mail_catcher

namespace zolvet::mail_catcher {

std::optional<std::string_view> view_stream_bytes(GMimeStream* stream) {
    if (!stream || !G_TYPE_CHECK_INSTANCE_TYPE(stream, zolvet_view_stream_get_type())) return std::nullopt;
    if (view_of(stream)->closed) return std::nullopt;  // reading it would fail
    // What a read from the start gives: from the bound's start (clamped to
    // the bytes) to end_of.
    const gint64 end = end_of(stream);
    const gint64 start = std::clamp<gint64>(stream->bound_start, 0, end);
    return std::string_view(view_of(stream)->data + start, static_cast<std::size_t>(end - start));
}

GMimeStream* new_string_sink(std::string& out) {
    auto* sink = static_cast<ZolvetStringSink*>(g_object_new(zolvet_string_sink_get_type(), nullptr));
    sink->out = &out;
    g_mime_stream_construct(GMIME_STREAM(sink), 0, -1);
    return GMIME_STREAM(sink);
}

}  // namespace zolvet::mail_catcher
